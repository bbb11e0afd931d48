/*
 * Tests the Bonjour publisher against a fake DNS-SD library whose entry points are lambdas that
 * log each call as text in the global `fake` and return results the test chose beforehand. Each
 * test resets `fake` in SetUp, builds a publisher through CreateBonjourServer with that library,
 * then compares the logged call sequence or the recorded registration arguments. The fake's
 * process_result reads one byte from a socket and calls the stored register callback with a
 * renamed name, so a test drives the daemon's answer by writing that byte. The last tests check
 * ToServiceName and AlternativeServiceName, which cut names to one DNS label without splitting
 * UTF-8 characters.
 */
#include "core/discovery/bonjour-server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/discovery/bonjour-server-impl.h"
#include "platform/dnssd/dns-sd-library.h"

namespace {

// The static locals make one QCoreApplication for the whole process on the first call; argc and
// argv are static too because Qt requires them to outlive the application object.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "xo_discovery_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// What the fake library was asked; plain globals because the entry points are C functions.
struct Registration {
  DNSServiceFlags flags = 0;
  uint32_t interface_index = 0;
  std::string name;
  // Separates a null name from an empty one, since `name` alone reads "" for both.
  bool name_null = false;
  std::string regtype;
  std::string domain;
  bool host_null = false;
  // The port argument's bytes as they sit in memory, so a test checks network byte order whatever
  // the host order is.
  uint8_t port_bytes[2] = {};
  uint16_t txt_length = 0;
  const void* txt = nullptr;
  DNSServiceRegisterReply callback = nullptr;
  void* context = nullptr;
};

struct FakeState {
  // By default the shared connection fails, and the call logs show the publisher still registering
  // on its own; tests that want a connection set kDNSServiceErr_NoError.
  DNSServiceErrorType connection_result = kDNSServiceErr_Unsupported;
  DNSServiceErrorType register_result = kDNSServiceErr_NoError;
  int conflicts = 0;  // names refused as taken before one is accepted
  // -1 means no socket: process_result's read then fails and returns kDNSServiceErr_Unknown.
  int sock_fd = -1;
  std::vector<std::string> calls;
  std::vector<Registration> registrations;
  // Starts at 1 so every ref is non-null and numbered in creation order: a connection made first
  // is "1", the registration after it "2".
  intptr_t next_ref = 1;
} fake;

// Refs are counters cast to pointers and are never dereferenced; RefText turns them back into the
// numbers seen in the call logs.
DNSServiceRef NewRef() { return reinterpret_cast<DNSServiceRef>(fake.next_ref++); }
std::string RefText(DNSServiceRef ref) { return std::to_string(reinterpret_cast<intptr_t>(ref)); }

std::unique_ptr<dnssd::DnsSdLibrary> FakeLibrary() {
  dnssd::EntryPoints table;
  table.create_connection = [](DNSServiceRef* ref) -> DNSServiceErrorType {
    // On failure *ref is not written, and the log entry below reads it only on success.
    if (fake.connection_result == kDNSServiceErr_NoError) *ref = NewRef();
    fake.calls.push_back(fake.connection_result == kDNSServiceErr_NoError
                             ? "connect " + RefText(*ref)
                             : "connect failed");
    return fake.connection_result;
  };
  table.register_service = [](DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interface_index,
                              const char* name, const char* regtype, const char* domain,
                              const char* host, uint16_t port, uint16_t txt_length, const void* txt,
                              DNSServiceRegisterReply callback,
                              void* context) -> DNSServiceErrorType {
    Registration r;
    r.flags = flags;
    r.interface_index = interface_index;
    r.name_null = name == nullptr;
    r.name = name != nullptr ? name : "";
    r.regtype = regtype;
    // "(null)" marks a null domain so it cannot be mistaken for an empty one.
    r.domain = domain != nullptr ? domain : "(null)";
    r.host_null = host == nullptr;
    std::memcpy(r.port_bytes, &port, 2);
    r.txt_length = txt_length;
    r.txt = txt;
    r.callback = callback;
    r.context = context;
    fake.registrations.push_back(r);
    // Conflicts are used up one per call before register_result is checked, so a test gets exactly
    // N refusals and then the normal result.
    if (fake.conflicts > 0) {
      --fake.conflicts;
      fake.calls.push_back("register taken " + r.name);
      return kDNSServiceErr_NameConflict;
    }
    if (fake.register_result != kDNSServiceErr_NoError) {
      fake.calls.push_back("register failed " + r.name);
      return fake.register_result;
    }
    *ref = NewRef();
    fake.calls.push_back("register " + r.name + " " + RefText(*ref));
    return kDNSServiceErr_NoError;
  };
  table.ref_sock_fd = [](DNSServiceRef) { return fake.sock_fd; };
  table.process_result = [](DNSServiceRef ref) -> DNSServiceErrorType {
    char byte = 0;
    if (read(fake.sock_fd, &byte, 1) != 1) return kDNSServiceErr_Unknown;
    fake.calls.push_back("process " + RefText(ref));
    // Answers for the most recent registration, whatever ref was passed; the callback receives "
    // #2" appended, e.g. "PC #2".
    const Registration& r = fake.registrations.back();
    // The daemon renamed the service after a conflict.
    const std::string renamed = r.name + " #2";
    r.callback(ref, 0, kDNSServiceErr_NoError, renamed.c_str(), r.regtype.c_str(), "local.",
               r.context);
    return kDNSServiceErr_NoError;
  };
  // Deallocation only logs, which lets tests check which refs are released and in what order.
  table.ref_deallocate = [](DNSServiceRef ref) { fake.calls.push_back("release " + RefText(ref)); };
  return dnssd::DnsSdLibrary::FromEntryPoints(table);
}

class BonjourServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // Resets every global field so no counter, socket or log carries over from an earlier test.
    fake = FakeState{};
    library_ = FakeLibrary();
  }
  void TearDown() override {
    if (fake.sock_fd >= 0) close(fake.sock_fd);
    if (peer_fd_ >= 0) close(peer_fd_);
  }

  std::unique_ptr<dnssd::DnsSdLibrary> library_;
  int peer_fd_ = -1;
};

TEST_F(BonjourServerTest, RegistersTheServiceAsAsked) {
  auto server = CreateBonjourServer(*library_, "XOES[PC-01]", kBonjourServiceType, 11022);
  ASSERT_EQ(fake.registrations.size(), 1u);
  const Registration& r = fake.registrations[0];
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.interface_index, 0u);
  EXPECT_EQ(r.name, "XOES[PC-01]");
  EXPECT_EQ(r.regtype, "_xoextendscreen._tcp");
  EXPECT_EQ(r.domain, "local");
  EXPECT_TRUE(r.host_null);
  EXPECT_EQ(r.port_bytes[0], 0x2B);  // 11022 in network order
  EXPECT_EQ(r.port_bytes[1], 0x0E);
  EXPECT_EQ(r.txt_length, 0);
  EXPECT_EQ(r.txt, nullptr);
  EXPECT_NE(r.callback, nullptr);  // the daemon's answer is read, not ignored
}

TEST_F(BonjourServerTest, ReleasesTheRegistrationBeforeTheConnection) {
  fake.connection_result = kDNSServiceErr_NoError;
  auto server = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  server.reset();
  // Release goes in reverse order of creation: registration ref 2 before connection ref 1.
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"connect 1", "register PC 2", "release 2", "release 1"}));
}

TEST_F(BonjourServerTest, NoServiceMeansNothingRegisteredAndNothingReleased) {
  // Unlike the default Unsupported result, this error stops the publisher after the connection
  // attempt: no register call is logged at all.
  fake.connection_result = dnssd::kDNSServiceErr_ServiceNotRunning;
  auto server = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  ASSERT_NE(server, nullptr);
  server.reset();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"connect failed"}));

  // No library at all: the publisher exists and calls nothing.
  const auto missing = dnssd::DnsSdLibrary::Load("libdns_sd-not-installed.so.1");
  // Cleared so that only calls made through the missing library would show up.
  fake.calls.clear();
  auto unannounced = CreateBonjourServer(*missing, "PC", kBonjourServiceType, 11020);
  ASSERT_NE(unannounced, nullptr);
  unannounced.reset();
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(BonjourServerTest, RefusedRegistrationHoldsNothing) {
  fake.register_result = kDNSServiceErr_BadParam;
  auto server = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  EXPECT_FALSE(static_cast<BonjourServerImpl&>(*server).registering());
  server.reset();
  // A refused registration logs no release, because the fake returned no ref.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"connect failed", "register failed PC"}));

  fake.calls.clear();
  // Ports outside 1..65535 are rejected before the library is touched, so none of these three adds
  // a call.
  for (int port : {0, -1, 65536}) {
    auto bad_port = CreateBonjourServer(*library_, "PC", kBonjourServiceType, port);
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(BonjourServerTest, NameTakenOnThisPcIsReplacedByAnAlternative) {
  fake.conflicts = 2;
  auto server = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  EXPECT_TRUE(static_cast<BonjourServerImpl&>(*server).registering());
  // Two refusals: "PC", then "PC #2", then "PC #3" is accepted and gets ref 1, since the
  // connection failed and made no ref.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"connect failed", "register taken PC",
                                                  "register taken PC #2", "register PC #3 1"}));

  // A daemon that refuses every name: a bounded number of tries, then nothing is held.
  fake = FakeState{};
  fake.conflicts = 1000;
  auto refused = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  EXPECT_FALSE(static_cast<BonjourServerImpl&>(*refused).registering());
  // With every name refused, the last logged try is "PC #20" and the publisher then holds no
  // registration.
  EXPECT_EQ(fake.calls.back(), "register taken PC #20");
}

TEST_F(BonjourServerTest, NewPublisherOfTheSameNameTakesItOver) {
  auto old_one = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  auto other = CreateBonjourServer(*library_, "Other", kBonjourServiceType, 11020);
  // As the application object does: the new publisher exists before the old one is deleted.
  auto new_one = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11021);
  old_one.reset();
  // Creating new_one releases old_one's ref 1 before registering "PC" again as ref 3; resetting
  // old_one afterwards logs nothing more, and "Other" keeps its ref 2.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"connect failed", "register PC 1",
                                                  "connect failed", "register Other 2",
                                                  "connect failed", "release 1", "register PC 3"}));
  EXPECT_TRUE(static_cast<BonjourServerImpl&>(*new_one).registering());
  EXPECT_TRUE(static_cast<BonjourServerImpl&>(*other).registering());
}

TEST_F(BonjourServerTest, EventLoopHandsTheDaemonsAnswerOver) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fake.sock_fd = fds[0];
  peer_fd_ = fds[1];
  auto server = CreateBonjourServer(*library_, "PC", kBonjourServiceType, 11020);
  auto& impl = static_cast<BonjourServerImpl&>(*server);
  EXPECT_EQ(impl.registered_name(), "");

  // The socket the publisher got from ref_sock_fd becomes readable; processing events lets the
  // publisher call process_result, which reads this byte and reports "PC #2".
  ASSERT_EQ(write(peer_fd_, "x", 1), 1);
  QDeadlineTimer deadline(5000);
  while (impl.registered_name().empty() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_EQ(impl.registered_name(), "PC #2");
}

TEST(BonjourServerSystemTest, NoDaemonMeansALoggedRefusalNotACrash) {
  App();
  // The real library with no bus to reach a daemon through.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/xo-test-bus", 1);
  ASSERT_TRUE(dnssd::DnsSdLibrary::System().available());
  auto server = CreateBonjourServer("PC", kBonjourServiceType, 11020);
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(static_cast<BonjourServerImpl&>(*server).registering());
}

// Example: 61 'a' plus a 3-byte character is 64 bytes; a cut at 63 would keep 2 bytes of it, so
// the whole character is dropped, leaving 61 bytes.
TEST(ServiceNameTest, CutToOneDnsLabelOnCharacterBoundaries) {
  const std::string a63(63, 'a');
  const std::string han = "\xE4\xB8\xAD";        // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  struct Case {
    std::string name;
    std::string expected;
  };
  std::string twenty_two_han;
  // 22 three-byte characters are 66 bytes; 63 bytes hold exactly 21 of them, so here a plain byte
  // cut is already on a boundary.
  for (int i = 0; i < 22; ++i) twenty_two_han += han;  // 66 bytes
  const Case cases[] = {
      {"", ""},
      {"XOES[PC-01]", "XOES[PC-01]"},
      {a63, a63},
      {a63 + "b", a63},
      {twenty_two_han, twenty_two_han.substr(0, 63)},          // 21 whole characters
      {std::string(61, 'a') + han, std::string(61, 'a')},      // would split after 2 bytes
      {std::string(62, 'a') + e_acute, std::string(62, 'a')},  // would split after 1 byte
      {std::string(60, 'a') + emoji, std::string(60, 'a')},    // would split after 3 bytes
      {std::string(59, 'a') + emoji + "b", std::string(59, 'a') + emoji},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToServiceName(c.name), c.expected) << c.name.size() << " bytes";
    EXPECT_LE(ToServiceName(c.name).size(), kMaxServiceNameBytes);
  }
}

// The " #N" suffix is counted inside the 63-byte label, so the base name is cut first to leave
// room for it.
TEST(ServiceNameTest, AlternativesStayWithinOneLabel) {
  const std::string han = "\xE4\xB8\xAD";
  std::string long_han;
  for (int i = 0; i < 22; ++i) long_han += han;
  EXPECT_EQ(AlternativeServiceName("XOES[PC]", 2), "XOES[PC] #2");
  // " #12" takes 4 bytes, leaving 59 for the name.
  EXPECT_EQ(AlternativeServiceName(std::string(63, 'a'), 12), std::string(59, 'a') + " #12");
  // 63 - 3 = 60 bytes left: exactly 20 whole characters.
  EXPECT_EQ(AlternativeServiceName(long_han, 2), long_han.substr(0, 60) + " #2");
  // 63 - 4 = 59 bytes left: 19 whole characters (57 bytes), not a split one.
  EXPECT_EQ(AlternativeServiceName(long_han, 10), long_han.substr(0, 57) + " #10");
}

}  // namespace
