/*
 * Builds the fixture that the server's tests share. A global environment starts the bridge library
 * in a throwaway temp folder for the whole run. RecordingCallback records every server report
 * under one mutex, which the test thread reads through copying getters. XoSPServerTest starts a
 * server on a random loopback port, with a packet pool and a line clock that only the test moves.
 * Client helpers (Connect, Opened, Streaming, Pictured) wait for the server's open session, and
 * Leave keeps the expected departure count in step with the callback's.
 */
#include "tests/core/media-server/xosp/xosp-server-fixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "core/media-server/impl/xosp-server-impl.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/kx.h"
#include "platform/kx/packet-pool.h"

namespace media_server {

using xosp_client::HelloReply;
using xosp_client::ReadStatus;
using xosp_client::StreamPacket;
using xosp_client::XoSPClient;

namespace {

// The bridge library with a private configuration and log folder, for the application version
// of the hello reply and for the server's log lines.
class BridgeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/xosp-server-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("XO_CONFIG_DIR", (dir_ + "/config").c_str(), 1);
    setenv("XO_DATA_DIR", dir_.c_str(), 1);
    setenv("XO_LOG_STDERR_LEVEL", "2", 1);
    kx::InitBridge(0, nullptr);
    CD->appInfo->setVersion("1.1.0");
  }
  void TearDown() override {
    kx::UninitBridge();
    std::string cmd = "rm -rf '" + dir_ + "'";
    // A folder that cannot be removed only prints a line; it does not fail the run.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }

 private:
  std::string dir_;
};
// Registered during static initialization; gtest owns the environment and runs its SetUp before
// the first test.
const auto* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

}  // namespace

std::string LogText() {
  // Reads the whole file again on each call, so lines written since the last call are included.
  std::ifstream in(CD->logger->logFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // done is checked before the deadline, so a condition already true returns at once, even with a
  // timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// --- RecordingCallback ------------------------------------------------------------------------

bool RecordingCallback::On_Device_ClientConnected(uint64_t session, const char* name,
                                                  bool hello_query, int width, int height,
                                                  int fps) {
  // A query hello is always refused, as is a width or height below 1; for example 640x0 is refused
  // and 640x480 is accepted. fps is not checked.
  const bool accept = !hello_query && width >= 1 && height >= 1;
  {
    // The lock is released before on_hello runs, so a hook can read Hellos() or block without
    // holding mutex_.
    std::lock_guard<std::mutex> hold(mutex_);
    hellos_.push_back({session, name, hello_query, width, height, fps});
  }
  if (on_hello) on_hello(session);
  // Before the device's next frame is read, as the test's clients expect of a server with the
  // question off.
  if (accept && auto_open) OpenNext();
  return accept;
}

void RecordingCallback::On_Device_LineChanged() {
  ++line_changes;
  if (auto_open) OpenNext();
}

void RecordingCallback::On_Device_ClientDisconnected(uint64_t session, Departure why) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The record is pushed before departures is incremented, so a waiter that sees the count
    // reached also finds the session in Departed().
    departed_.push_back({session, why});
  }
  ++departures;
  if (on_departure) on_departure(session);
  if (auto_open) OpenNext();
}

void RecordingCallback::OpenNext() {
  // The fixture's own lock is held across the call into the server, as an application's would
  // be: a report made under the server's lock would invert the order.
  std::lock_guard<std::mutex> hold(mutex_);
  XoSPServer* const opener = server.load();
  // The pointer is null before StartServer sets it and after TearDown clears it, so reports at
  // those times open nothing.
  if (opener == nullptr) return;
  WaitingDevice opened;
  // Only a kOpened result is recorded; any other result leaves Opened() unchanged.
  if (opener->OpenNext(&opened) == OpenResult::kOpened) opened_.push_back(opened.session);
}

bool RecordingCallback::On_Device_Command(int type, const Json::Value& data,
                                          Json::Value& response) {
  std::lock_guard<std::mutex> hold(mutex_);
  commands_.push_back({type, data});
  // A non-numeric angle makes asInt throw, and the command is refused. A missing angle is null and
  // reads as 0, so it is accepted.
  if (type == 1000) {
    // As the application reads it: an angle it cannot read refuses the command.
    try {
      data["angle"].asInt();
    } catch (const std::exception&) {
      return false;
    }
  }
  // Type 5 answers 42 and type 8 answers a 3000-byte blob. Type 7 is refused, and every other type
  // is accepted with an empty response.
  if (type == 5) response["answer"] = 42;
  if (type == 8) response["blob"] = std::string(3000, 'b');
  return type != 7;
}

void RecordingCallback::On_Device_MouseEvent(int action, double x, double y) {
  std::lock_guard<std::mutex> hold(mutex_);
  mouse_.push_back({action, x, y});
}

void RecordingCallback::On_Device_MouseWheel(int delta) {
  std::lock_guard<std::mutex> hold(mutex_);
  wheels_.push_back(delta);
}

void RecordingCallback::On_Device_VideoPacket(const char* data, int len, int flag) {
  std::lock_guard<std::mutex> hold(mutex_);
  client_video_.emplace_back(std::string(data, static_cast<size_t>(len)), flag);
}

std::vector<uint64_t> RecordingCallback::Departed() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<uint64_t> sessions;
  // Order and repeats are kept, so tests can count how often one session departed.
  for (const media_server::Departed& d : departed_) sessions.push_back(d.session);
  return sessions;
}
std::vector<Departed> RecordingCallback::Departures() {
  std::lock_guard<std::mutex> hold(mutex_);
  return departed_;
}
std::vector<uint64_t> RecordingCallback::Opened() {
  std::lock_guard<std::mutex> hold(mutex_);
  return opened_;
}
std::vector<Hello> RecordingCallback::Hellos() {
  std::lock_guard<std::mutex> hold(mutex_);
  return hellos_;
}
std::vector<Command> RecordingCallback::Commands() {
  std::lock_guard<std::mutex> hold(mutex_);
  return commands_;
}
std::vector<RecordingCallback::Mouse> RecordingCallback::MouseEvents() {
  std::lock_guard<std::mutex> hold(mutex_);
  return mouse_;
}
std::vector<int> RecordingCallback::Wheels() {
  std::lock_guard<std::mutex> hold(mutex_);
  return wheels_;
}
std::vector<std::pair<std::string, int>> RecordingCallback::ClientVideo() {
  std::lock_guard<std::mutex> hold(mutex_);
  return client_video_;
}

// --- XoSPServerTest ---------------------------------------------------------------------------

void XoSPServerTest::SetUp() {
  pool_ = pp::create_pktpool(64u << 20);
  // The ASSERT returns from SetUp, so StartServer never runs with a null pool.
  ASSERT_NE(pool_, nullptr);
  StartServer();
}

void XoSPServerTest::TearDown() {
  server_.reset();
  callback_.server = nullptr;
  if (pool_ != nullptr) {
    // Once the server is deleted, no packet taken from the pool may remain in use.
    EXPECT_EQ(pool_->nodesInUse(), 0u);
  }
  pp::destroy_pktpool(&pool_);
}

void XoSPServerTest::StartServer(XoSPServerCallback* callback, int hello_timeout_ms,
                                 int key_timeout_ms) {
  if (callback == nullptr) callback = &callback_;
  // The seed mixes the pid with the time, so binaries started together try different ports.
  std::mt19937 rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Gives ports 20000 to 59999; for example, rng() % 40000 == 12345 gives port 32345.
    const auto port = static_cast<uint16_t>(20000 + rng() % 40000);
    // The pointer is cleared before the old server is deleted, so a report made during its
    // deletion does not call into it.
    callback_.server = nullptr;
    server_.reset();
    // The timeout setters are called on XoSPServerImpl; with both timeouts 0 the factory builds
    // the server instead.
    if (hello_timeout_ms != 0 || key_timeout_ms != 0) {
      auto server = std::make_unique<XoSPServerImpl>(pool_, callback);
      if (hello_timeout_ms != 0) server->SetHelloTimeoutMs(hello_timeout_ms);
      if (key_timeout_ms != 0) server->SetKeyTimeoutMs(key_timeout_ms);
      server_ = std::move(server);
    } else {
      server_ = CreateXoSPServer(pool_, callback);
    }
    // The server reads clock_ms_, which starts at 1000000 and changes only through Later.
    server_->SetClock([this] { return LineNow(); });
    if (server_->Start(port)) {
      port_ = port;
      // Only the fixture's own callback gets the pointer; a test's own callback opens nothing
      // through OpenNext.
      if (callback == &callback_) callback_.server = server_.get();
      return;
    }
  }
  // Reached only after 100 ports in a row failed to Start.
  FAIL() << "no free command port";
}

std::unique_ptr<XoSPClient> XoSPServerTest::Connect() {
  auto client = std::make_unique<XoSPClient>();
  // EXPECT rather than ASSERT: the client is returned even if the connection failed.
  EXPECT_TRUE(client->ConnectCommand("127.0.0.1", port_));
  return client;
}

std::unique_ptr<XoSPClient> XoSPServerTest::Opened(HelloReply* out) {
  auto client = Connect();
  const auto hello = client->Hello("phone", 640, 480, 30);
  EXPECT_TRUE(hello.has_value());
  // out is written through without a null check, unlike in Streaming.
  if (hello) *out = *hello;
  // The session is opened by the callback's auto_open, so this waits until the callback has opened
  // it.
  EXPECT_TRUE(WaitFor([&] { return server_->OpenSessionId() != 0; }));
  return client;
}

std::unique_ptr<XoSPClient> XoSPServerTest::Streaming(HelloReply* out) {
  auto client = Connect();
  const auto hello = client->Hello("phone", 1280, 720, 60);
  EXPECT_TRUE(hello.has_value());
  // Without a reply there is no port or key, so no stream is tried.
  if (!hello) return client;
  EXPECT_TRUE(client->ConnectStream("127.0.0.1", hello->port));
  EXPECT_TRUE(client->PresentKey(hello->key));
  // Opened by the callback right after the reply went out.
  EXPECT_TRUE(WaitFor([&] { return server_->OpenSessionId() != 0; }));
  if (out != nullptr) *out = *hello;
  return client;
}

std::unique_ptr<XoSPClient> XoSPServerTest::Pictured() {
  auto client = Streaming();
  const std::string picture = "picture";
  // Pushed for whatever session is open now, which Streaming has just waited for.
  server_->PushH264Packet(server_->OpenSessionId(), picture.data(),
                          static_cast<int>(picture.size()));
  StreamPacket packet;
  EXPECT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, picture);
  return client;
}

void XoSPServerTest::Leave(std::unique_ptr<XoSPClient> client, bool said_hello) {
  // Only a client that said hello raises the expected count.
  const int expected = said_hello ? ++expected_departures_ : expected_departures_;
  client.reset();
  const auto away = [&] {
    for (const WaitingDevice& device : server_->WaitingLine()) {
      if (!device.present) return true;
    }
    return false;
  };
  // Either the departure was reported, or some device's place is being kept away for its return.
  ASSERT_TRUE(WaitFor([&] { return callback_.departures >= expected || away(); }));
  // Moves the line's clock past the return window so that the kept place goes and its departure is
  // reported.
  if (callback_.departures < expected) Later(XoSPServer::kReturnMs);
  ASSERT_TRUE(WaitFor([&] { return callback_.departures >= expected; }));
  // The count must be exact, so an extra report also fails.
  EXPECT_EQ(callback_.departures, expected);
}

int64_t XoSPServerTest::LineNow() const { return clock_ms_.load(); }

WaitingDevice XoSPServerTest::PlaceOf(uint64_t session) {
  for (const WaitingDevice& device : server_->WaitingLine()) {
    if (device.session == session) return device;
  }
  // A default WaitingDevice is returned when the line has no entry for that session.
  return WaitingDevice();
}

std::unique_ptr<XoSPClient> XoSPServerTest::ConnectFrom(const std::string& address) {
  auto client = std::make_unique<XoSPClient>();
  client->SetLocalAddress(address);
  EXPECT_TRUE(client->ConnectCommand("127.0.0.1", port_));
  return client;
}

void XoSPServerTest::ExpectFrameStreamed(XoSPClient& client, const HelloReply& hello,
                                         const std::string& frame) {
  ASSERT_TRUE(client.ConnectStream("127.0.0.1", hello.port));
  ASSERT_TRUE(client.PresentKey(hello.key));
  ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() != 0; }));
  server_->PushH264Packet(server_->OpenSessionId(), frame.data(), static_cast<int>(frame.size()));
  StreamPacket packet;
  ASSERT_EQ(client.ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, frame);
}

std::string XoSPServerTest::ReadText(XoSPClient& client, int timeout_ms) {
  std::string text;
  const ReadStatus status = client.ReadFrameText(timeout_ms, &text);
  // A failed read becomes its status text in angle brackets, for example "<timed out>", so tests
  // compare it like a reply.
  return status == ReadStatus::kOk ? text
                                   : std::string("<") + xosp_client::ReadStatusText(status) + ">";
}

std::string XoSPServerTest::Frame(const std::string& text) { return EncodeCommandFrame(text); }

std::string XoSPServerTest::Request(int type, const Json::Value& data) {
  // The message is built as {"type": type, "data": data}, then written and framed so it can be
  // sent as raw command bytes.
  Json::Value m(Json::objectValue);
  m["type"] = type;
  m["data"] = data;
  return Frame(WriteMessageText(m));
}

// x and y are Json values, so a test can also send values that are not numbers.
Json::Value XoSPServerTest::Input(const char* action, const Json::Value& x, const Json::Value& y) {
  Json::Value d(Json::objectValue);
  d["action"] = action;
  d["x"] = x;
  d["y"] = y;
  return d;
}

}  // namespace media_server
