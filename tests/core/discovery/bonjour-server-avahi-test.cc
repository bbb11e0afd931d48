// The publisher against a real avahi-daemon and a real browser. ctest runs this program through
// tests/support/netns/avahi-netns.sh, which gives it a private network namespace with its own
// dbus-daemon and avahi-daemon on loop-back only.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/discovery/bonjour-server-impl.h"
#include "core/discovery/bonjour-server.h"
#include "platform/dnssd/dns-sd-service.h"

namespace {

constexpr int kDeadlineMs = 8000;

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "xo_discovery_avahi_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

struct Announced {
  std::string name;
  std::string type;
  int port = 0;
};

// avahi-browse escapes bytes outside [A-Za-z0-9 -] in names as \DDD (decimal).
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// What a real browser in this namespace resolves for the host's service type.
std::vector<Announced> Browse() {
  QProcess browser;
  browser.start("avahi-browse", {"-rpt", kBonjourServiceType});
  if (!browser.waitForFinished(kDeadlineMs)) {
    browser.kill();
    browser.waitForFinished();
    ADD_FAILURE() << "avahi-browse did not finish";
    return {};
  }
  std::vector<Announced> found;
  for (const QByteArray& line : browser.readAllStandardOutput().split('\n')) {
    const QList<QByteArray> fields = line.split(';');
    // =;lo;IPv4;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT
    if (fields.size() < 9 || fields[0] != "=") continue;
    found.push_back(
        {Unescape(fields[3].toStdString()), fields[4].toStdString(), fields[8].toInt()});
  }
  return found;
}

bool Has(const std::vector<Announced>& found, const std::string& name, int port) {
  for (const Announced& a : found) {
    if (a.name == name && a.type == kBonjourServiceType && a.port == port) return true;
  }
  return false;
}

bool HasName(const std::vector<Announced>& found, const std::string& name) {
  for (const Announced& a : found) {
    if (a.name == name) return true;
  }
  return false;
}

// Browses until `done` holds or the deadline passes; returns the last result.
template <typename Done>
std::vector<Announced> BrowseUntil(Done done) {
  QDeadlineTimer deadline(kDeadlineMs);
  std::vector<Announced> found = Browse();
  while (!done(found) && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    found = Browse();
  }
  return found;
}

// Runs the event loop until the publisher has the daemon's answer.
std::string AwaitRegisteredName(const BonjourServer& server) {
  const auto& impl = static_cast<const BonjourServerImpl&>(server);
  QDeadlineTimer deadline(kDeadlineMs);
  while (impl.registered_name().empty() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return impl.registered_name();
}

// The next line that a publisher process prints, or empty at the deadline.
std::string AwaitLine(QProcess& process) {
  QDeadlineTimer deadline(kDeadlineMs);
  while (!process.canReadLine() && !deadline.hasExpired()) process.waitForReadyRead(100);
  return process.readLine().trimmed().toStdString();
}

class BonjourAvahiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* reason = std::getenv("XO_AVAHI_SKIP")) {
      GTEST_SKIP() << "no private avahi-daemon: " << reason;
    }
    if (std::getenv("XO_AVAHI_NETNS") == nullptr) {
      GTEST_SKIP() << "run through tests/support/netns/avahi-netns.sh (ctest does), which makes "
                      "the network namespace with its own avahi-daemon";
    }
    App();
  }
};

TEST_F(BonjourAvahiTest, BrowserSeesTheServiceUntilItIsReleased) {
  const std::string name = "XOES[Test PC] \xE4\xB8\xAD";
  auto server = CreateBonjourServer(name, kBonjourServiceType, 11022);
  EXPECT_EQ(AwaitRegisteredName(*server), name);

  auto found = BrowseUntil([&](const auto& f) { return Has(f, name, 11022); });
  EXPECT_TRUE(Has(found, name, 11022));

  server.reset();
  found = BrowseUntil([&](const auto& f) { return !HasName(f, name); });
  EXPECT_FALSE(HasName(found, name));
}

// Another program on this PC (same daemon) holding the name: Avahi's library refuses instead of
// renaming, so the publisher picks the alternative itself.
TEST_F(BonjourAvahiTest, SecondProgramWithTheSameNameIsRenamedNotLost) {
  const std::string name = "XOES[Twin]";
  QProcess other;
  other.start(XO_BONJOUR_PUBLISHER, {QString::fromStdString(name), kBonjourServiceType, "11020"});
  ASSERT_TRUE(other.waitForStarted(kDeadlineMs));
  EXPECT_EQ(AwaitLine(other), "announced " + name);

  auto server = CreateBonjourServer(name, kBonjourServiceType, 11021);
  const std::string renamed = AwaitRegisteredName(*server);
  EXPECT_NE(renamed, name);
  EXPECT_EQ(renamed.rfind(name, 0), 0u) << renamed;  // the daemon's alternative keeps the name

  const auto found =
      BrowseUntil([&](const auto& f) { return Has(f, name, 11020) && Has(f, renamed, 11021); });
  EXPECT_TRUE(Has(found, name, 11020));
  EXPECT_TRUE(Has(found, renamed, 11021));

  other.closeWriteChannel();
  EXPECT_TRUE(other.waitForFinished(kDeadlineMs));
  EXPECT_EQ(other.exitCode(), 0);
}

// Another PC on the network announcing the same name: the daemons detect the conflict while
// probing, and the loser's library renames it, which it only does when its owner hands it the
// daemon's messages.
TEST_F(BonjourAvahiTest, SameNameOnAnotherPcIsRenamedNotLost) {
  const char* peer_pid = std::getenv("XO_AVAHI_PEER_PID");
  const char* peer_bus = std::getenv("XO_AVAHI_PEER_BUS");
  if (peer_pid == nullptr || peer_bus == nullptr) {
    GTEST_SKIP() << "needs the second PC of avahi-netns.sh --peer (ctest runs it so)";
  }
  const std::string name = "XOES[Office]";
  auto server = CreateBonjourServer(name, kBonjourServiceType, 11020);
  ASSERT_EQ(AwaitRegisteredName(*server), name);

  QProcess peer;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DBUS_SYSTEM_BUS_ADDRESS", peer_bus);
  peer.setProcessEnvironment(environment);
  peer.start("nsenter", {"-t", peer_pid, "-n", "-m", "--", XO_BONJOUR_PUBLISHER,
                         QString::fromStdString(name), kBonjourServiceType, "11021"});
  ASSERT_TRUE(peer.waitForStarted(kDeadlineMs));
  const std::string renamed = name + " #2";
  EXPECT_EQ(AwaitLine(peer), "announced " + renamed);

  const auto found =
      BrowseUntil([&](const auto& f) { return Has(f, name, 11020) && Has(f, renamed, 11021); });
  EXPECT_TRUE(Has(found, name, 11020));
  EXPECT_TRUE(Has(found, renamed, 11021));
  EXPECT_EQ(static_cast<const BonjourServerImpl&>(*server).registered_name(), name);

  peer.closeWriteChannel();
  EXPECT_TRUE(peer.waitForFinished(kDeadlineMs));
  EXPECT_EQ(peer.exitCode(), 0);
}

TEST_F(BonjourAvahiTest, RestartedPublisherKeepsTheName) {
  const std::string name = "XOES[Restart]";
  auto old_one = CreateBonjourServer(name, kBonjourServiceType, 11020);
  EXPECT_EQ(AwaitRegisteredName(*old_one), name);

  // As the application object restarts its server: the new publisher exists before the old one
  // is deleted, and still owns the name afterwards.
  auto new_one = CreateBonjourServer(name, kBonjourServiceType, 11021);
  old_one.reset();
  EXPECT_EQ(AwaitRegisteredName(*new_one), name);

  const auto found = BrowseUntil([&](const auto& f) { return Has(f, name, 11021); });
  EXPECT_TRUE(Has(found, name, 11021));
  EXPECT_FALSE(Has(found, name, 11020));
  for (const Announced& a : found) EXPECT_EQ(a.name.rfind(name + " #", 0), std::string::npos);
}

// Runs last: it stops the namespace's daemon and starts it again.
TEST_F(BonjourAvahiTest, ServiceIsSeenRunningAndStartedWhenStopped) {
  const char* config = std::getenv("XO_AVAHI_CONF");
  ASSERT_NE(config, nullptr);
  dnssd::ServiceControl control;
  control.start_command = {"avahi-daemon", "-D",  "--no-drop-root", "--no-chroot", "--no-rlimits",
                           "-f",           config};
  EXPECT_EQ(dnssd::QueryService(control), dnssd::ServiceState::kRunning);

  ASSERT_EQ(dnssd::RunProgram({"avahi-daemon", "--kill"}, kDeadlineMs), 0);
  QDeadlineTimer deadline(kDeadlineMs);
  while (dnssd::QueryService(control) != dnssd::ServiceState::kStopped && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_EQ(dnssd::QueryService(control), dnssd::ServiceState::kStopped);

  ASSERT_TRUE(dnssd::StartService(control));
  EXPECT_EQ(dnssd::QueryService(control), dnssd::ServiceState::kRunning);
  const std::string name = "XOES[Started]";
  auto server = CreateBonjourServer(name, kBonjourServiceType, 11023);
  EXPECT_EQ(AwaitRegisteredName(*server), name);
  const auto found = BrowseUntil([&](const auto& f) { return Has(f, name, 11023); });
  EXPECT_TRUE(Has(found, name, 11023));
}

}  // namespace
