// The stream server with several devices at once, driven by the reference client over loopback:
// the open session, the devices that wait to be let in, and the application's side (opening,
// refusing, pushing and telling by session number) meanwhile.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/media-server/impl/command-connection.h"
#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "tests/core/media-server/xosp/xosp-server-fixture.h"
#include "tools/xosp-client/xosp-client.h"

namespace media_server {
namespace {

using xosp_client::HelloReply;
using xosp_client::ReadStatus;
using xosp_client::StreamPacket;
using xosp_client::XoSPClient;

// A frame that says which session it was pushed for.
std::string Stamp(uint64_t session, uint64_t serial) {
  return "session " + std::to_string(session) + " frame " + std::to_string(serial);
}
uint64_t StampedSession(const std::string& payload) {
  uint64_t session = 0;
  return std::sscanf(payload.c_str(), "session %" SCNu64, &session) == 1 ? session : 0;
}

// Joins a helper thread when the test leaves, whichever way it leaves.
class StopAndJoin final {
 public:
  StopAndJoin(std::atomic<bool>* stop, std::thread* thread) : stop_(stop), thread_(thread) {}
  ~StopAndJoin() { Now(); }
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;
  void Now() {
    *stop_ = true;
    if (thread_->joinable()) thread_->join();
  }

 private:
  std::atomic<bool>* stop_;
  std::thread* thread_;
};

class XoSPServerSessionsTest : public XoSPServerTest {
 protected:
  // A device at `address` whose hello was answered and named to the application as `*session`;
  // with `stream` its stream connection is made and its key presented. It waits unless the
  // callback lets it in.
  std::unique_ptr<XoSPClient> Device(const std::string& address, uint64_t* session,
                                     HelloReply* reply = nullptr, bool stream = true) {
    auto client = ConnectFrom(address);
    const std::string name = "device " + std::to_string(++devices_) + " at " + address;
    const auto hello = client->Hello(name, 640, 480, 30);
    EXPECT_TRUE(hello.has_value()) << name;
    *session = 0;
    if (!hello) return client;
    if (reply != nullptr) *reply = *hello;
    if (stream) {
      EXPECT_TRUE(client->ConnectStream("127.0.0.1", hello->port));
      EXPECT_TRUE(client->PresentKey(hello->key));
    }
    EXPECT_TRUE(WaitFor([&] {
      for (const Hello& h : callback_.Hellos()) {
        if (h.name == name) *session = h.session;
      }
      return *session != 0;
    }));
    return client;
  }

  // Reports of that session's departure so far.
  long DeparturesOf(uint64_t session) {
    const auto departed = callback_.Departed();
    return std::count(departed.begin(), departed.end(), session);
  }

  static bool Contains(const std::vector<uint64_t>& sessions, uint64_t session) {
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
  }

  int devices_ = 0;
};

// A producer pushes frames as fast as the queue takes them, for the open session and for the one
// that ended last, while the open device leaves and the next one waits with its stream connected
// and its key presented. Over many such hand-overs the waiting device receives nothing before the
// application opens its session (a while after the departure), and then only frames pushed for
// it, the first with the first-packet flag.
TEST_F(XoSPServerSessionsTest, FramesReachOnlyTheSessionTheyWerePushedFor) {
  constexpr int kRounds = 50;
  constexpr int kBeforeOpenMs = 30;
  callback_.auto_open = false;
  std::atomic<uint64_t> ended{0};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    uint64_t serial = 0;
    while (!stop) {
      for (const uint64_t session : {server_->OpenSessionId(), ended.load()}) {
        if (server_->IsVideoQueueBusy()) {
          std::this_thread::yield();
          continue;
        }
        const std::string frame = Stamp(session, ++serial);
        server_->PushH264Packet(session, frame.data(), static_cast<int>(frame.size()));
      }
    }
  });
  StopAndJoin join(&stop, &producer);

  uint64_t open_session = 0;
  auto open = Device("127.0.0.2", &open_session);
  ASSERT_TRUE(Open(open_session));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint64_t next_session = 0;
    auto next = Device(round % 2 == 0 ? "127.0.0.3" : "127.0.0.2", &next_session);
    StreamPacket packet;
    EXPECT_EQ(next->ReadPacket(kBeforeOpenMs, &packet), ReadStatus::kTimeout) << packet.payload;
    Leave(std::move(open));
    ended = open_session;
    EXPECT_EQ(next->ReadPacket(kBeforeOpenMs, &packet), ReadStatus::kTimeout) << packet.payload;
    ASSERT_TRUE(Open(next_session));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(next->ReadPacket(kWaitMs, &packet), ReadStatus::kOk) << i;
      ASSERT_EQ(packet.type, kPacketVideo);
      EXPECT_EQ(StampedSession(packet.payload), next_session) << packet.payload;
      EXPECT_EQ(packet.Expand(1), i == 0 ? 1u : 0u) << packet.payload;
    }
    open = std::move(next);
    open_session = next_session;
  }
  join.Now();
  Leave(std::move(open));
}

// The open device closes while a waiting one says bye, and the server reads both in one pass
// (both are sent while the loop thread is held in another departure's report). Once its bye has
// been read the waiting device is never opened, neither by the application's own call nor by the
// callback that lets in the longest waiter on the open device's departure; it gets its bye reply
// and its departure is reported once.
TEST_F(XoSPServerSessionsTest, ADeviceWhoseByeWasReadIsNeverOpened) {
  constexpr int kRounds = 10;
  callback_.auto_open = false;
  std::atomic<uint64_t> open_session{0}, leaving_session{0}, holder_session{0};
  std::atomic<int> leaving_fd{-1};
  std::atomic<bool> holding{false};
  std::atomic<int> read_in_one_pass{0};
  std::atomic<int> opened_after_bye{0};
  std::shared_ptr<std::promise<void>> release;
  std::shared_future<void> released;
  std::mutex release_mutex;
  callback_.on_departure = [&](uint64_t session) {
    if (session == holder_session) {
      std::shared_future<void> wait;
      {
        std::lock_guard<std::mutex> hold(release_mutex);
        wait = released;
      }
      holding = true;
      wait.wait();
      return;
    }
    if (session != open_session) return;
    // Its bye was read once the reply is in its socket; it was read in this very pass while the
    // server still knows the device (its end comes once the pass is over).
    char byte;
    const bool bye_read = ::recv(leaving_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    if (!bye_read) return;
    if (!server_->SessionAddress(leaving_session).empty()) ++read_in_one_pass;
    if (Open(leaving_session)) ++opened_after_bye;
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    callback_.auto_open = false;
    {
      std::lock_guard<std::mutex> hold(release_mutex);
      release = std::make_shared<std::promise<void>>();
      released = release->get_future().share();
    }
    holding = false;
    // The leaving device comes first: in one pass its connection is read before the open one's.
    uint64_t session = 0;
    auto leaving = Device("127.0.0.3", &session, nullptr, false);
    leaving_session = session;
    leaving_fd = leaving->command_fd();
    auto open = Device("127.0.0.2", &session, nullptr, false);
    open_session = session;
    ASSERT_TRUE(Open(open_session));
    auto holder = Device("127.0.0.4", &session, nullptr, false);
    holder_session = session;
    callback_.auto_open = true;

    holder.reset();
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    ASSERT_TRUE(leaving->SendRequest(kBye));
    open->CloseCommand();
    release->set_value();

    // The bye reply is read only after the open device's departure, whose report looks for it.
    expected_departures_ += 3;
    ASSERT_TRUE(WaitFor([&] { return callback_.departures >= expected_departures_; }));
    EXPECT_EQ(ReadText(*leaving), kOkNullReply);
    EXPECT_FALSE(Open(leaving_session));
    EXPECT_TRUE(leaving->WaitCommandClosed(kWaitMs));
    EXPECT_FALSE(Contains(callback_.Opened(), leaving_session));
    EXPECT_EQ(DeparturesOf(leaving_session), 1);
    EXPECT_EQ(server_->OpenSessionId(), 0u);
  }
  EXPECT_EQ(opened_after_bye, 0);
  // Not a test of nothing: the two were read in one pass at least once.
  EXPECT_GE(read_in_one_pass, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
  EXPECT_EQ(callback_.departures, expected_departures_);
}

// A waiting device that repeats its hello is answered at once as its first hello was (same port,
// same key) and keeps the stream connection it made meanwhile: once let in, frames reach it on
// that connection. The application was told of it once.
TEST_F(XoSPServerSessionsTest, ARepeatedHelloWhileWaitingKeepsTheStream) {
  auto open = Streaming();
  uint64_t session = 0;
  HelloReply first;
  auto device = Device("127.0.0.3", &session, &first);
  for (int i = 0; i < 3; ++i) {
    const auto again = device->Hello("again", 800, 600, 30, false, kWaitMs);
    ASSERT_TRUE(again.has_value()) << i;
    EXPECT_EQ(again->port, first.port);
    EXPECT_EQ(again->key, first.key);
  }
  EXPECT_NE(server_->OpenSessionId(), session);
  Leave(std::move(open));
  ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() == session; }));
  server_->PushH264Packet(session, "frame", 5);
  StreamPacket packet;
  ASSERT_EQ(device->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "frame");
  EXPECT_EQ(packet.Expand(1), 1u);
  const auto hellos = callback_.Hellos();
  EXPECT_EQ(std::count_if(hellos.begin(), hellos.end(),
                          [&](const Hello& h) { return h.session == session; }),
            1);
  Leave(std::move(device));
}

// Notices asked for the session that leaves, and for the waiting device's own session before it
// opens, never reach the waiting device; once it is open the first thing it is told is what is
// asked for it from then on.
TEST_F(XoSPServerSessionsTest, AWaitingDeviceIsToldNothingBeforeItsSessionOpens) {
  auto open = Streaming();
  const uint64_t open_session = server_->OpenSessionId();
  callback_.auto_open = false;
  uint64_t session = 0;
  auto device = Device("127.0.0.3", &session);
  std::atomic<bool> stop{false};
  std::thread teller([&] {
    while (!stop) {
      for (const uint64_t s : {open_session, session}) {
        server_->SendScreenInfo(s, 720, 1280, 90);
        server_->NotifyResolutionChanged(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  StopAndJoin join(&stop, &teller);
  Leave(std::move(open));
  EXPECT_EQ(ReadText(*device, kQuietMs), "<timed out>");
  join.Now();
  // Two round trips: every notice asked before them has been dropped or sent by then.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(device->SendRequest(kEcho));
    ASSERT_EQ(ReadText(*device), kEchoReply);
  }
  ASSERT_TRUE(Open(session));
  server_->NotifyResolutionChanged(open_session);
  server_->SendScreenInfo(open_session, 1, 2, 0);
  server_->SendScreenInfo(session, 1080, 1920, 270);
  EXPECT_EQ(ReadText(*device),
            "{\"data\":{\"angle\":270,\"height\":1920,\"width\":1080},\"type\":1002,"
            "\"version\":\"1.0\"}\n");
  Leave(std::move(device));
}

// The application refuses the open session just as it leaves by itself, and the next device is
// let in by the callback on that departure: the refusal acts on the session it names, which has
// gone, so the next device keeps its session. Asked from the departure's report (before the next
// one is let in) and from the test thread right after the device closed.
TEST_F(XoSPServerSessionsTest, ClosingASessionThatLeftLeavesTheNextOneOpen) {
  constexpr int kRounds = 5;
  std::atomic<uint64_t> close_on_departure{0};
  callback_.on_departure = [&](uint64_t session) {
    if (session == close_on_departure) server_->CloseSession(session, Departure::kClosed);
  };
  for (const bool from_report : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(from_report ? "from the report" : "from the test") + ", round " +
                   std::to_string(round));
      uint64_t open_session = 0;
      auto open = Device("127.0.0.2", &open_session);
      ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() == open_session; }));
      uint64_t session = 0;
      auto device = Device("127.0.0.3", &session);
      if (from_report) close_on_departure = open_session;
      open->CloseStream();
      open->CloseCommand();
      if (!from_report) server_->CloseSession(open_session, Departure::kClosed);
      ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() == session; }));
      ++expected_departures_;
      server_->PushH264Packet(session, "frame", 5);
      StreamPacket packet;
      ASSERT_EQ(device->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
      EXPECT_EQ(packet.payload, "frame");
      EXPECT_EQ(ReadText(*device, kQuietMs), "<timed out>");
      EXPECT_EQ(server_->OpenSessionId(), session);
      EXPECT_EQ(callback_.departures, expected_departures_);
      Leave(std::move(device));
    }
  }
}

// Deleting the server (the program's stop) tells every device whose hello was answered, the open
// one and those that wait, with or without their stream: each reads the close notice before its
// connections close. No departure is reported while the server is being deleted.
TEST_F(XoSPServerSessionsTest, DeletingTheServerTellsEveryDevice) {
  auto open = Streaming();
  uint64_t session = 0;
  auto with_stream = Device("127.0.0.3", &session);
  auto without_stream = Device("127.0.0.4", &session, nullptr, false);
  server_.reset();
  for (XoSPClient* device : {open.get(), with_stream.get(), without_stream.get()}) {
    EXPECT_EQ(ReadText(*device), kCloseNoticeText);
    EXPECT_EQ(ReadText(*device), "<closed by the host>");
  }
  EXPECT_TRUE(open->WaitStreamClosed(kWaitMs));
  EXPECT_TRUE(with_stream->WaitStreamClosed(kWaitMs));
  EXPECT_EQ(callback_.departures, 0);
}

// The close notice goes once, whatever asks for the end again: a second CloseSession, or the
// server's deletion after the first; for the open session and for a waiting one.
TEST_F(XoSPServerSessionsTest, TheCloseNoticeGoesOnce) {
  enum class Then { kCloseAgain, kDelete };
  struct Case {
    const char* what;
    bool open;
    Then then;
  };
  const Case cases[] = {
      {"open, closed twice", true, Then::kCloseAgain},
      {"waiting, closed twice", false, Then::kCloseAgain},
      {"open, closed, then the server deleted", true, Then::kDelete},
      {"waiting, closed, then the server deleted", false, Then::kDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer();
    const int departures = callback_.departures;
    auto open = Streaming();
    uint64_t waiting_session = 0;
    auto waiting = Device("127.0.0.3", &waiting_session);
    XoSPClient& target = c.open ? *open : *waiting;
    const uint64_t session = c.open ? server_->OpenSessionId() : waiting_session;
    server_->CloseSession(session, Departure::kClosed);
    if (c.then == Then::kCloseAgain) {
      server_->CloseSession(session, Departure::kClosed);
    } else {
      ASSERT_TRUE(WaitFor([&] { return callback_.departures == departures + 1; }));
      server_.reset();
    }
    EXPECT_EQ(ReadText(target), kCloseNoticeText);
    EXPECT_EQ(ReadText(target), "<closed by the host>");
    ASSERT_TRUE(WaitFor([&] { return callback_.departures >= departures + 1; }));
    open.reset();
    waiting.reset();
    if (server_) {
      ASSERT_TRUE(WaitFor([&] { return callback_.departures >= departures + 2; }));
    }
    server_.reset();
  }
}

// A stream connection on a waiting device's stream port from another address, with the device's
// key or a wrong one, is closed at once: it does not take the device's place for its stream, and
// the device's own stream connection, made afterwards, carries its frames once it is let in.
TEST_F(XoSPServerSessionsTest, AStrangerCannotTakeAWaitingDevicesStream) {
  callback_.auto_open = false;
  struct Case {
    const char* what;
    bool right_key;
  };
  const Case cases[] = {{"with the device's key", true}, {"with a wrong key", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t session = 0;
    HelloReply hello;
    auto device = Device("127.0.0.3", &session, &hello, false);
    XoSPClient stranger;
    stranger.SetLocalAddress("127.0.0.2");
    ASSERT_TRUE(stranger.ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(stranger.PresentKey(c.right_key ? hello.key : std::string(hello.key.size(), 'A')));
    EXPECT_TRUE(stranger.WaitStreamClosed(kWaitMs));
    ASSERT_TRUE(device->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(device->PresentKey(hello.key));
    ASSERT_TRUE(device->SendRequest(kEcho));
    EXPECT_EQ(ReadText(*device), kEchoReply);
    ASSERT_TRUE(Open(session));
    server_->PushH264Packet(session, "frame", 5);
    StreamPacket packet;
    ASSERT_EQ(device->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, "frame");
    EXPECT_EQ(callback_.departures, expected_departures_);
    Leave(std::move(device));
  }
}

// A command frame of `total` bytes on the wire (length word included): an input, padded.
std::string PaddedInput(double x, size_t total) {
  Json::Value data(Json::objectValue);
  data["action"] = "mouse_move";
  data["x"] = x;
  data["y"] = 0;
  Json::Value message(Json::objectValue);
  message["type"] = kInput;
  message["data"] = data;
  std::string text = WriteMessageText(message);
  text.resize(total - kCmdLengthSize, ' ');
  return EncodeCommandFrame(text);
}

// What a waiting device sends beyond echoes and hellos is held until its session opens, in order
// with everything behind it (an echo behind held input is answered after the input's reply, once
// opened), up to CommandConnection::kMaxHeldBytes; one byte more ends the device, whose held input
// never reaches the application.
TEST_F(XoSPServerSessionsTest, AWaitingDeviceHoldsItsFramesInOrderWithinTheBound) {
  constexpr size_t kBound = CommandConnection::kMaxHeldBytes;
  // Three quarters of the bound in three inputs; the fourth fills it, or one byte more.
  const std::string three_quarters =
      PaddedInput(1, kBound / 4) + PaddedInput(2, kBound / 4) + PaddedInput(3, kBound / 4);
  const size_t rest = kBound - three_quarters.size();
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::string> before;  // replies while it waits
    std::vector<std::string> after;   // replies once it is open
    size_t mouse;                     // input handled once it is open
    bool ended;
  };
  const Case cases[] = {
      {"echo, then input",
       Request(kEcho) + Request(kInput, Input("mouse_move", 1, 0)),
       {kEchoReply},
       {kOkNullReply},
       1,
       false},
      {"input, echo, input",
       Request(kInput, Input("mouse_move", 1, 0)) + Request(kEcho) +
           Request(kInput, Input("mouse_move", 2, 0)),
       {},
       {kOkNullReply, kEchoReply, kOkNullReply},
       2,
       false},
      {"input filling the bound",
       three_quarters + PaddedInput(4, rest),
       {},
       {kOkNullReply, kOkNullReply, kOkNullReply, kOkNullReply},
       4,
       false},
      {"one byte beyond the bound", three_quarters + PaddedInput(4, rest + 1), {}, {}, 0, true},
  };
  callback_.auto_open = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mouse = callback_.MouseEvents().size();
    uint64_t session = 0;
    auto device = Device("127.0.0.3", &session);
    ASSERT_TRUE(device->SendCommandBytes(c.wire));
    for (const std::string& reply : c.before) EXPECT_EQ(ReadText(*device), reply);
    if (c.ended) {
      EXPECT_TRUE(device->WaitCommandClosed(kWaitMs));
      EXPECT_TRUE(WaitFor([&] { return DeparturesOf(session) == 1; }));
      EXPECT_FALSE(Open(session));
      Leave(std::move(device));
    } else {
      EXPECT_EQ(ReadText(*device, kQuietMs), "<timed out>");
      ASSERT_TRUE(Open(session));
      for (const std::string& reply : c.after) EXPECT_EQ(ReadText(*device), reply);
      ASSERT_TRUE(device->SendRequest(kEcho));
      EXPECT_EQ(ReadText(*device), kEchoReply);
      Leave(std::move(device));
    }
    const auto events = callback_.MouseEvents();
    ASSERT_EQ(events.size(), mouse + c.mouse);
    for (size_t i = 0; i < c.mouse; ++i) EXPECT_EQ(events[mouse + i].x, static_cast<double>(i + 1));
  }
}

// Opening and refusing act on the session they name and on no other: with one device open and
// two waiting, each with its stream, the one named is let in or ended (with the close notice) and
// every other one stays as it was.
TEST_F(XoSPServerSessionsTest, OpenAndCloseActOnlyOnTheSessionTheyName) {
  enum Who { kFirst, kSecond, kThird, kNobody };
  struct Case {
    const char* what;
    Who leaves;  // goes by itself first
    Who closed;  // CloseSession
    Who opened;  // OpenSession
  };
  const Case cases[] = {
      {"a waiting one refused", kNobody, kThird, kNobody},
      {"the open one refused", kNobody, kFirst, kNobody},
      {"the later waiting one opened", kFirst, kNobody, kThird},
      {"the earlier waiting one opened", kFirst, kNobody, kSecond},
  };
  callback_.auto_open = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<XoSPClient> devices[3];
    uint64_t sessions[3] = {};
    for (int i = 0; i < 3; ++i) {
      devices[i] = Device("127.0.0." + std::to_string(2 + i), &sessions[i]);
    }
    ASSERT_TRUE(Open(sessions[kFirst]));
    if (c.leaves != kNobody) Leave(std::move(devices[c.leaves]));
    if (c.closed != kNobody) {
      server_->CloseSession(sessions[c.closed], Departure::kClosed);
      EXPECT_EQ(ReadText(*devices[c.closed]), kCloseNoticeText);
      EXPECT_EQ(ReadText(*devices[c.closed]), "<closed by the host>");
      Leave(std::move(devices[c.closed]));
    }
    if (c.opened != kNobody) {
      ASSERT_TRUE(Open(sessions[c.opened]));
    }
    const Who open = c.opened != kNobody                          ? c.opened
                     : (c.leaves == kFirst || c.closed == kFirst) ? kNobody
                                                                  : kFirst;
    EXPECT_EQ(server_->OpenSessionId(), open == kNobody ? 0u : sessions[open]);
    for (int i = 0; i < 3; ++i) {
      if (!devices[i]) continue;
      SCOPED_TRACE("device " + std::to_string(i));
      ASSERT_TRUE(devices[i]->SendRequest(kEcho));
      EXPECT_EQ(ReadText(*devices[i]), kEchoReply);
      server_->PushH264Packet(sessions[i], "frame", 5);
      StreamPacket packet;
      if (i == open) {
        ASSERT_EQ(devices[i]->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
        EXPECT_EQ(packet.payload, "frame");
      } else {
        EXPECT_EQ(devices[i]->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
      }
    }
    for (auto& device : devices) {
      if (device) Leave(std::move(device));
    }
  }
}

}  // namespace
}  // namespace media_server
