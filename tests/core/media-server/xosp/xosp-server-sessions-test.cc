// The stream server with several devices at once, driven by the reference client over loopback:
// the open session, the devices that wait to be let in, and the application's side (opening,
// refusing, pushing and telling by session number) meanwhile.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

  // A device at 127.0.0.2 whose session is open, so that the others wait.
  std::unique_ptr<XoSPClient> OpenDevice(uint64_t* session) {
    auto client = Device("127.0.0.2", session);
    EXPECT_TRUE(Open(*session));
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
// (both are sent while the loop thread is held in another departure's report: a third device the
// application refused). Once its bye has been read the waiting device is never opened, neither by
// the application's own call nor by the callback that lets in the longest waiter on the open
// device's departure; it gets its bye reply, its place is kept away for its return, and its
// departure is reported once when that time has passed.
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

    server_->CloseSession(holder_session, Departure::kClosed);
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    ASSERT_TRUE(leaving->SendRequest(kBye));
    open->CloseCommand();
    release->set_value();

    // The bye reply is read only after the open device's departure, whose report looks for it.
    expected_departures_ += 2;
    ASSERT_TRUE(WaitFor([&] { return callback_.departures >= expected_departures_; }));
    EXPECT_EQ(ReadText(*leaving), kOkNullReply);
    EXPECT_EQ(server_->OpenSession(leaving_session, nullptr), OpenResult::kAway);
    EXPECT_TRUE(leaving->WaitCommandClosed(kWaitMs));
    EXPECT_FALSE(Contains(callback_.Opened(), leaving_session));
    EXPECT_EQ(DeparturesOf(leaving_session), 0);
    Later(XoSPServer::kReturnMs);
    ++expected_departures_;
    ASSERT_TRUE(WaitFor([&] { return DeparturesOf(leaving_session) == 1; }));
    holder.reset();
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

// The line's times as the issue of the line states them, written here rather than read from the
// server's constants.
constexpr int64_t kReturnWindowMs = 10000;
constexpr int64_t kBackoffWindowMs = 60000;
constexpr int64_t kRecentWindowMs = 60000;

// The open device and the first in line go at the same moment, while the application opens the
// next present device on every report (as it does with the question off): whichever of the two
// the server reads first, the device behind them is let in and gets its picture, every round.
TEST_F(XoSPServerSessionsTest, TheNextPresentDeviceOpensWhenTheFirstTwoLeaveTogether) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    callback_.auto_open = false;
    uint64_t open_session = 0, first_session = 0, next_session = 0;
    auto open = Device("127.0.0.2", &open_session);
    ASSERT_TRUE(Open(open_session));
    auto first = Device("127.0.0.3", &first_session);
    auto next = Device("127.0.0.4", &next_session);
    callback_.auto_open = true;
    open.reset();
    first.reset();
    ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() == next_session; }))
        << "open: " << server_->OpenSessionId();
    server_->PushH264Packet(next_session, "picture", 7);
    StreamPacket packet;
    ASSERT_EQ(next->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, "picture");
    // The first one's place, kept for its return, goes once that time has passed.
    Later(kReturnWindowMs);
    ASSERT_TRUE(WaitFor([&] { return DeparturesOf(first_session) == 1; }));
    expected_departures_ += 2;
    Leave(std::move(next));
  }
}

// A newer hello from the address of a waiting device, whether the older connection is still
// open or dropped a moment ago, is another occupant of that place: a session number of its own,
// announced like any newcomer with its own name, while the older one departs as replaced (and,
// still connected, gets the close notice). The place keeps its turn; the older session number
// opens nothing any more, the new one lets the newcomer in.
TEST_F(XoSPServerSessionsTest, ANewerHelloFromAWaitingDevicesAddressIsANewOccupant) {
  struct Case {
    const char* what;
    bool dropped;  // the older connection went before the newer hello
  };
  const Case cases[] = {{"with the older connection open", false},
                        {"0.3 s after the older connection dropped", true}};
  callback_.auto_open = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t open_session = 0, before = 0, session = 0, after = 0;
    auto open = OpenDevice(&open_session);
    auto first = Device("127.0.0.5", &before);
    auto device = Device("127.0.0.3", &session);
    auto last = Device("127.0.0.4", &after);
    ASSERT_EQ(server_->WaitingLine().size(), 3u);
    const WaitingDevice was = PlaceOf(session);
    if (c.dropped) {
      device.reset();
      ASSERT_TRUE(WaitFor([&] { return !PlaceOf(session).present; }));
      Later(300);
    }
    uint64_t newcomer = 0;
    HelloReply reply;
    auto again = Device("127.0.0.3", &newcomer, &reply, /*stream=*/false);
    EXPECT_EQ(reply.status, kStatusOk);
    EXPECT_NE(newcomer, session);
    EXPECT_EQ(callback_.Hellos().back().name, "device " + std::to_string(devices_) +
                                                  " at 127.0.0.3");
    if (!c.dropped) {
      EXPECT_EQ(ReadText(*device), kCloseNoticeText);
      EXPECT_TRUE(device->WaitCommandClosed(kWaitMs));
    }
    ASSERT_TRUE(WaitFor([&] { return DeparturesOf(session) == 1; }));
    ++expected_departures_;
    EXPECT_EQ(callback_.Departures().back().why, Departure::kReplaced);
    const auto now = server_->WaitingLine();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0].session, before);
    EXPECT_EQ(now[1].session, newcomer);
    EXPECT_EQ(now[1].waiting_since_ms, was.waiting_since_ms);
    EXPECT_TRUE(now[1].present);
    EXPECT_EQ(now[2].session, after);
    EXPECT_EQ(ReadText(*again, kQuietMs), "<timed out>");

    Leave(std::move(open));
    EXPECT_EQ(server_->OpenSession(session, nullptr), OpenResult::kNotWaiting);
    EXPECT_EQ(server_->SessionAddress(session), "");
    ASSERT_TRUE(Open(newcomer));
    ExpectFrameStreamed(*again, reply, "frame");
    for (auto* client : {&again, &first, &last}) Leave(std::move(*client));
  }
}

// A device that left while it waited keeps its place, away, for 10 s: back within them it takes
// the place again as its new occupant (a new session, announced; the one that left departs as
// replaced; the same waiting time, present); not back, its place goes once they have passed,
// reported once as its leaving, and its next hello is a newcomer's.
TEST_F(XoSPServerSessionsTest, ADeviceThatLeftHasItsPlaceKeptForItsReturn) {
  struct Case {
    const char* what;
    int64_t back_after_ms;  // < 0: never
  };
  const Case cases[] = {{"back after 1 s", 1000},
                        {"back just before the 10 s end", kReturnWindowMs - 50},
                        {"not back", -1}};
  callback_.auto_open = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t open_session = 0, session = 0;
    auto open = OpenDevice(&open_session);
    auto device = Device("127.0.0.3", &session);
    const WaitingDevice was = PlaceOf(session);
    ASSERT_TRUE(device->SendRequest(kBye));
    EXPECT_EQ(ReadText(*device), kOkNullReply);
    ASSERT_TRUE(
        WaitFor([&] { return PlaceOf(session).session == session && !PlaceOf(session).present; }));
    EXPECT_EQ(server_->OpenSession(session, nullptr), OpenResult::kAway);
    const size_t hellos = callback_.Hellos().size();
    if (c.back_after_ms >= 0) {
      Later(c.back_after_ms);
      uint64_t back = 0;
      device = Device("127.0.0.3", &back);
      EXPECT_NE(back, session);
      ASSERT_TRUE(WaitFor([&] { return DeparturesOf(session) == 1; }));
      ++expected_departures_;
      EXPECT_EQ(callback_.Departures().back().why, Departure::kReplaced);
      EXPECT_TRUE(PlaceOf(back).present);
      EXPECT_EQ(PlaceOf(back).waiting_since_ms, was.waiting_since_ms);
      // Well past the end it would have had away.
      Later(kReturnWindowMs);
      EXPECT_EQ(ReadText(*device, kQuietMs), "<timed out>");
      EXPECT_EQ(DeparturesOf(back), 0);
      EXPECT_EQ(callback_.Hellos().size(), hellos + 1);
    } else {
      Later(kReturnWindowMs - 50);
      EXPECT_FALSE(WaitFor([&] { return DeparturesOf(session) != 0; }, kQuietMs));
      Later(50);
      ASSERT_TRUE(WaitFor([&] { return DeparturesOf(session) == 1; }));
      ++expected_departures_;
      EXPECT_EQ(callback_.Departures().back().why, Departure::kLeft);
      EXPECT_EQ(PlaceOf(session).session, 0u);
      uint64_t newcomer = 0;
      device = Device("127.0.0.3", &newcomer);
      EXPECT_NE(newcomer, session);
      EXPECT_EQ(callback_.Hellos().size(), hellos + 1);
    }
    EXPECT_FALSE(WaitFor([&] { return callback_.departures != expected_departures_; }, kQuietMs));
    Leave(std::move(device));
    Leave(std::move(open));
  }
}

// The application refusing a device, or its question running out, keeps that address out of the
// line for 60 s: a hello from it meanwhile is answered as any hello and then given the close
// notice, and the application never hears of it; after the 60 s it gets a place again. A device
// closed for the host's own reasons, or one that left, is not kept out.
TEST_F(XoSPServerSessionsTest, ARefusedAddressIsKeptOutForAMinute) {
  struct Case {
    const char* what;
    Departure why;  // CloseSession's, or kLeft for a device that left and did not come back
    bool by_close;
    bool kept_out;
  };
  const Case cases[] = {
      {"refused", Departure::kRefused, true, true},
      {"timed out", Departure::kTimedOut, true, true},
      {"closed by the host", Departure::kClosed, true, false},
      {"left and not back", Departure::kLeft, false, false},
  };
  callback_.auto_open = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t open_session = 0, session = 0;
    auto open = OpenDevice(&open_session);
    auto device = Device("127.0.0.3", &session);
    if (c.by_close) {
      server_->CloseSession(session, c.why);
      // Gone from the line before the call returned.
      EXPECT_EQ(PlaceOf(session).session, 0u);
      EXPECT_EQ(ReadText(*device), kCloseNoticeText);
      EXPECT_TRUE(device->WaitCommandClosed(kWaitMs));
    } else {
      device.reset();
      ASSERT_TRUE(WaitFor([&] { return !PlaceOf(session).present; }));
      Later(kReturnWindowMs);
    }
    ASSERT_TRUE(WaitFor([&] { return DeparturesOf(session) == 1; }));
    ++expected_departures_;
    EXPECT_EQ(callback_.Departures().back().why, c.why);

    // Just before the minute is over, and just after.
    Later(kBackoffWindowMs - 1000);
    const size_t hellos = callback_.Hellos().size();
    auto again = ConnectFrom("127.0.0.3");
    const auto reply = again->Hello("again", 640, 480, 30);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, kStatusOk);
    EXPECT_EQ(reply->key.size(), kKeyLength);
    if (c.kept_out) {
      EXPECT_EQ(ReadText(*again), kCloseNoticeText);
      EXPECT_TRUE(again->WaitCommandClosed(kWaitMs));
      EXPECT_TRUE(server_->WaitingLine().empty());
      EXPECT_EQ(callback_.Hellos().size(), hellos);
      Leave(std::move(again), false);
      Later(1000);
      uint64_t later_session = 0;
      again = Device("127.0.0.3", &later_session);
    } else {
      EXPECT_EQ(ReadText(*again, kQuietMs), "<timed out>");
    }
    ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == hellos + 1; }));
    EXPECT_EQ(server_->WaitingLine().size(), 1u);
    Leave(std::move(again));
    Leave(std::move(open));
  }
  EXPECT_NE(LogText().find("was refused a moment ago"), std::string::npos);
}

// With all 32 places taken, the device whose session ended within the last minute gets a place
// all the same: the one that has waited longest gives way (the close notice, reported as such).
// A stranger, or a device whose session ended longer ago, is still turned away.
TEST_F(XoSPServerSessionsTest, ADeviceWhoseSessionJustEndedFindsAPlaceInAFullLine) {
  constexpr size_t kPlaces = 32;
  callback_.auto_open = false;
  // A session from 127.0.0.40 that ended more than a minute before the line is full.
  uint64_t session = 0;
  auto old = Device("127.0.0.40", &session);
  ASSERT_TRUE(Open(session));
  Leave(std::move(old));
  Later(kRecentWindowMs);

  uint64_t phone_session = 0;
  auto phone = Device("127.0.0.2", &phone_session);
  ASSERT_TRUE(Open(phone_session));
  std::vector<std::unique_ptr<XoSPClient>> waiting;
  std::vector<uint64_t> sessions;
  for (size_t i = 0; i < kPlaces; ++i) {
    waiting.push_back(Device("127.0.0." + std::to_string(3 + i), &session, nullptr, false));
    sessions.push_back(session);
  }
  ASSERT_EQ(server_->WaitingLine().size(), kPlaces);
  Leave(std::move(phone));
  Later(kRecentWindowMs - 1000);

  const auto turned_away = [&](const std::string& address) {
    auto client = ConnectFrom(address);
    Json::Value data(Json::objectValue);
    data["name"] = "newcomer";
    data["width"] = 640;
    data["height"] = 480;
    EXPECT_TRUE(client->SendRequest(kHello, data));
    EXPECT_EQ(ReadText(*client), kFailedReply) << address;
    EXPECT_TRUE(client->WaitCommandClosed(kWaitMs)) << address;
  };
  turned_away("127.0.0.99");
  turned_away("127.0.0.40");

  auto back = Device("127.0.0.2", &phone_session, nullptr, false);
  EXPECT_EQ(ReadText(*waiting[0]), kCloseNoticeText);
  EXPECT_TRUE(waiting[0]->WaitCommandClosed(kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return DeparturesOf(sessions[0]) == 1; }));
  ++expected_departures_;
  EXPECT_EQ(callback_.Departures().back().why, Departure::kGaveWay);
  const auto line = server_->WaitingLine();
  ASSERT_EQ(line.size(), kPlaces);
  EXPECT_EQ(line.front().session, sessions[1]);
  EXPECT_EQ(line.back().session, phone_session);
  for (size_t i = 1; i < kPlaces; ++i) {
    ASSERT_TRUE(waiting[i]->SendRequest(kEcho));
    EXPECT_EQ(ReadText(*waiting[i]), kEchoReply) << i;
  }
  waiting[0].reset();
  for (auto& device : waiting) {
    if (device) Leave(std::move(device));
  }
  Leave(std::move(back));
}

// Every report comes on the loop thread while the server holds no lock: a departure callback that
// takes a lock of its own (as an application's does) while another thread, holding that lock,
// pushes, opens and reads the line, never inverts the order. The departures are those of a device
// that resets its stream in the middle of its session while frames are pushed for it, so some of
// them come from a send that failed. Inside each report another thread must get into the server
// at once.
TEST_F(XoSPServerSessionsTest, ReportsComeWithoutTheServersLock) {
  constexpr int kRounds = 150;
  std::mutex app_lock;
  std::atomic<bool> report_waits{false};
  std::atomic<int> blocked{0};
  std::mutex stuck_mutex;
  std::vector<std::future<size_t>> stuck;
  callback_.on_departure = [&](uint64_t) {
    // Tried until a deadline, so that an inversion fails the test rather than hanging it.
    std::unique_lock<std::mutex> hold(app_lock, std::defer_lock);
    report_waits = true;
    WaitFor([&] { return hold.try_lock(); });
    report_waits = false;
    auto entered = std::async(std::launch::async, [this] {
      XoSPServer* const server = callback_.server.load();
      return server != nullptr ? server->WaitingLine().size() : 0;
    });
    if (!hold.owns_lock() ||
        entered.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
      ++blocked;
      // Finishes once the report returns and the lock is let go.
      std::lock_guard<std::mutex> keep(stuck_mutex);
      stuck.push_back(std::move(entered));
    }
  };
  // The report above uses this test's locals: the server goes first, whichever way the test ends.
  struct DeleteFirst {
    RecordingCallback* callback;
    std::unique_ptr<XoSPServer>* server;
    ~DeleteFirst() {
      callback->server = nullptr;
      server->reset();
    }
  } delete_first{&callback_, &server_};
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    const std::string frame(2000, 'f');
    while (!stop) {
      // A report that waits for the lock gets it: its tries are not queued.
      if (report_waits) {
        std::this_thread::yield();
        continue;
      }
      std::lock_guard<std::mutex> hold(app_lock);
      const uint64_t open = server_->OpenSessionId();
      server_->PushH264Packet(open, frame.data(), static_cast<int>(frame.size()));
      server_->OpenSession(open + 1, nullptr);
      server_->WaitingLine();
    }
  });
  StopAndJoin join(&stop, &caller);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HelloReply hello;
    auto device = Streaming(&hello);
    StreamPacket packet;
    ASSERT_EQ(device->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(device->stream_fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    device->CloseStream();
    ++expected_departures_;
    ASSERT_TRUE(WaitFor([&] { return callback_.departures >= expected_departures_; }));
    ASSERT_EQ(blocked, 0);
    device.reset();
  }
  join.Now();
  EXPECT_EQ(callback_.departures, expected_departures_);
}

// A command frame of `total` bytes on the wire (length word included): an application command
// numbered `n`, padded.
std::string PaddedCommand(int n, size_t total) {
  Json::Value data(Json::objectValue);
  data["n"] = n;
  Json::Value message(Json::objectValue);
  message["type"] = 6;
  message["data"] = data;
  std::string text = WriteMessageText(message);
  text.resize(total - kCmdLengthSize, ' ');
  return EncodeCommandFrame(text);
}

// What a waiting device sends beyond echoes, hellos and input is held until its session opens, in
// order with everything behind it (an echo behind a held command is answered after the command's
// reply, once opened), up to CommandConnection::kMaxHeldBytes; one byte more ends the device,
// whose held commands never reach the application. Its input is dropped unanswered wherever it
// stands, and never acts, not even once the device is let in.
TEST_F(XoSPServerSessionsTest, AWaitingDeviceHoldsItsFramesInOrderWithinTheBound) {
  constexpr size_t kBound = CommandConnection::kMaxHeldBytes;
  // Three quarters of the bound in three commands; the fourth fills it, or one byte more.
  const std::string three_quarters =
      PaddedCommand(1, kBound / 4) + PaddedCommand(2, kBound / 4) + PaddedCommand(3, kBound / 4);
  const size_t rest = kBound - three_quarters.size();
  const std::string move = Request(kInput, Input("mouse_move", 9, 9));
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::string> before;  // replies while it waits
    std::vector<std::string> after;   // replies once it is open
    int commands;                     // commands handled once it is open
    bool ended;
  };
  const Case cases[] = {
      {"echo, then a command",
       Request(kEcho) + PaddedCommand(1, 64),
       {kEchoReply},
       {kOkReply},
       1,
       false},
      {"command, echo, command",
       PaddedCommand(1, 64) + Request(kEcho) + PaddedCommand(2, 64),
       {},
       {kOkReply, kEchoReply, kOkReply},
       2,
       false},
      {"input, echo, command, input, echo",
       move + Request(kEcho) + PaddedCommand(1, 64) + move + Request(kEcho),
       {kEchoReply},
       {kOkReply, kEchoReply},
       1,
       false},
      {"a press, moves and a release",
       Request(kInput, Input("mouse_left_press", 1, 1)) + move + move +
           Request(kInput, Input("mouse_left_release", 1, 1)),
       {},
       {},
       0,
       false},
      {"commands filling the bound",
       three_quarters + PaddedCommand(4, rest),
       {},
       {kOkReply, kOkReply, kOkReply, kOkReply},
       4,
       false},
      {"one byte beyond the bound", three_quarters + PaddedCommand(4, rest + 1), {}, {}, 0, true},
  };
  callback_.auto_open = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t commands = callback_.Commands().size();
    uint64_t session = 0;
    auto device = Device("127.0.0.3", &session);
    ASSERT_TRUE(device->SendCommandBytes(c.wire));
    for (const std::string& reply : c.before) EXPECT_EQ(ReadText(*device), reply);
    if (c.ended) {
      EXPECT_TRUE(device->WaitCommandClosed(kWaitMs));
      Leave(std::move(device));
      EXPECT_FALSE(Open(session));
    } else {
      EXPECT_EQ(ReadText(*device, kQuietMs), "<timed out>");
      ASSERT_TRUE(Open(session));
      for (const std::string& reply : c.after) EXPECT_EQ(ReadText(*device), reply);
      // Its own input acts once it is open and shows the PC.
      server_->PushH264Packet(session, "picture", 7);
      StreamPacket packet;
      ASSERT_EQ(device->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
      ASSERT_TRUE(device->SendCommandBytes(Request(kInput, Input("mouse_move", 5, 6))));
      EXPECT_EQ(ReadText(*device), kOkNullReply);
      Leave(std::move(device));
    }
    const auto events = callback_.MouseEvents();
    if (!c.ended) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().x, 5);
    }
    for (const auto& event : events) EXPECT_EQ(event.x, 5) << "input sent while it waited acted";
    const auto handled = callback_.Commands();
    ASSERT_EQ(handled.size(), commands + static_cast<size_t>(c.commands));
    for (int i = 0; i < c.commands; ++i) {
      EXPECT_EQ(handled[commands + static_cast<size_t>(i)].data["n"].asInt(), i + 1);
    }
  }
}

// Opening and refusing act on the session they name and on no other: with one device open and
// two waiting, each with its stream, the one named is let in or ended (with the close notice) and
// every other one stays as it was; video and audio pushed for a session that is not open reach
// nobody.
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
  // What is pushed for each session: 8 bytes, a frame or two stereo PCM frames.
  struct Media {
    const char* what;
    uint32_t type;
    const char* payload;
  };
  const Media kMedia[] = {{"video", kPacketVideo, "frame-01"}, {"audio", kPacketAudio, "pcm-0102"}};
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
      for (const Media& media : kMedia) {
        SCOPED_TRACE(media.what);
        if (media.type == kPacketVideo) {
          server_->PushH264Packet(sessions[i], media.payload, 8);
        } else {
          server_->PushAudioPacket(sessions[i], media.payload, 2);
        }
        StreamPacket packet;
        if (i == open) {
          ASSERT_EQ(devices[i]->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
          EXPECT_EQ(packet.type, media.type);
          EXPECT_EQ(packet.payload, media.payload);
        } else {
          EXPECT_EQ(devices[i]->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
        }
      }
    }
    for (auto& device : devices) {
      if (device) Leave(std::move(device));
    }
  }
}

// Whether bytes wait unread on the socket now.
bool Arrived(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// A hello query from the address of a waiting device is answered and closed, and nothing else:
// the device keeps its place, its connection and its session, and the application hears nothing.
TEST_F(XoSPServerSessionsTest, AHelloQueryLeavesTheWaitingDeviceInPlace) {
  callback_.auto_open = false;
  uint64_t open_session = 0, session = 0;
  auto open = OpenDevice(&open_session);
  auto device = Device("127.0.0.3", &session);
  const auto line = server_->WaitingLine();
  const size_t hellos = callback_.Hellos().size();
  const int changes = callback_.line_changes;

  auto query = ConnectFrom("127.0.0.3");
  const auto reply = query->Hello("query", 640, 480, 30, /*query=*/true);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, kStatusOk);
  EXPECT_TRUE(query->WaitCommandClosed(kWaitMs));

  EXPECT_EQ(ReadText(*device, kQuietMs), "<timed out>");
  ASSERT_TRUE(device->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*device), kEchoReply);
  const auto now = server_->WaitingLine();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].session, line[0].session);
  EXPECT_EQ(now[0].name, line[0].name);
  EXPECT_TRUE(now[0].present);
  EXPECT_EQ(callback_.Hellos().size(), hellos);
  EXPECT_EQ(callback_.line_changes, changes);
  EXPECT_EQ(callback_.departures, expected_departures_);
  Leave(std::move(open));
  ASSERT_TRUE(Open(session));
  Leave(std::move(device));
}

// Pointer moves that reached the host before the device's first picture went out never act,
// however many and wherever they wait unread: 3000 written while it waits, the last of them read
// only once it is open (the loop thread is held meanwhile); or written once it is open and still
// unread when its first picture is about to go. Its input acts from the picture on. The log says
// how many were dropped, in a line or two, not what each was.
TEST_F(XoSPServerSessionsTest, MovesWrittenBeforeThePictureMoveNothing) {
  constexpr int kMoves = 3000;
  // More than one pass of the loop reads, few enough to wait in the sockets while the loop thread
  // is held.
  constexpr int kUnread = 1500;
  struct Case {
    const char* what;
    std::string address;
    bool open_first;  // opened and its key read before the moves
  };
  const Case cases[] = {{"written while it waits", "127.0.0.33", false},
                        {"written once open, before the picture", "127.0.0.34", true}};
  callback_.auto_open = false;
  std::mutex gate_mutex;
  std::shared_future<void> gate;
  std::atomic<uint64_t> holder_session{0};
  std::atomic<bool> holding{false};
  callback_.on_departure = [&](uint64_t session) {
    if (session != holder_session) return;
    std::shared_future<void> wait;
    {
      std::lock_guard<std::mutex> hold(gate_mutex);
      wait = gate;
    }
    holding = true;
    wait.wait();
  };
  const auto moves = [&](int count) {
    std::string wire;
    for (int i = 0; i < count; ++i) wire += Request(kInput, Input("mouse_move", 77, i));
    return wire;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t events_before = callback_.MouseEvents().size();
    uint64_t open_session = 0, session = 0, holder = 0;
    auto open = OpenDevice(&open_session);
    auto device = Device(c.address, &session);
    auto holding_device = Device("127.0.0.44", &holder, nullptr, false);
    holder_session = holder;
    int written = 0;
    // Nothing else is open: the device is let in once the test says so.
    Leave(std::move(open));
    if (c.open_first) {
      ASSERT_TRUE(Open(session));
      // Sound is no picture; it shows the key was taken.
      const char pcm[16] = {};
      server_->PushAudioPacket(session, pcm, 4);
      StreamPacket sound;
      ASSERT_EQ(device->ReadPacket(kWaitMs, &sound), ReadStatus::kOk);
      EXPECT_EQ(sound.type, kPacketAudio);
    } else {
      ASSERT_TRUE(device->SendCommandBytes(moves(kMoves - kUnread) + Request(kEcho)));
      written = kMoves - kUnread;
      // Read while it waits: the echo behind them is answered.
      EXPECT_EQ(ReadText(*device), kEchoReply);
    }
    // The loop thread is held while the last moves come.
    std::promise<void> release;
    {
      std::lock_guard<std::mutex> hold(gate_mutex);
      gate = release.get_future().share();
    }
    holding = false;
    server_->CloseSession(holder, Departure::kClosed);
    ++expected_departures_;
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    ASSERT_TRUE(device->SendCommandBytes(moves(kUnread)));
    written += kUnread;
    ASSERT_TRUE(WaitFor([&] {
      int unsent = -1;
      return ::ioctl(device->command_fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
    }));
    if (c.open_first) {
      server_->PushH264Packet(session, "picture", 7);
    } else {
      ASSERT_TRUE(Open(session));
    }
    release.set_value();
    if (!c.open_first) server_->PushH264Packet(session, "picture", 7);
    StreamPacket packet;
    ASSERT_EQ(device->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
    EXPECT_EQ(packet.payload, "picture");
    ASSERT_TRUE(device->SendRequest(kInput, Input("mouse_move", 5, 6)));
    ASSERT_TRUE(device->SendRequest(kEcho));
    // The open session's input is answered, whether it acted or not; the echo comes last.
    std::string text;
    while ((text = ReadText(*device)) == kOkNullReply) {
    }
    EXPECT_EQ(text, kEchoReply);
    const auto events = callback_.MouseEvents();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().x, 5);
    Leave(std::move(device));
    holding_device.reset();

    const std::string log = LogText();
    EXPECT_EQ(log.find("\"x\":77"), std::string::npos);
    const std::string prefix = "device at " + c.address + ": ";
    unsigned long long dropped = 0;
    int lines = 0;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
      unsigned long long n = 0;
      if (std::sscanf(log.c_str() + at + prefix.size(), "%llu input frames dropped", &n) == 1) {
        dropped += n;
        ++lines;
      }
    }
    EXPECT_EQ(dropped, static_cast<unsigned long long>(written));
    EXPECT_LE(lines, 2);
  }
}

// 32 addresses that say hello and close at once, over and over, while the line's clock stands
// still (no place kept for a return ever runs out): a phone from a fresh address still gets a
// place within 10 s, and keeps it.
TEST_F(XoSPServerSessionsTest, HelloAndCloseCyclingLeavesAPlaceForANewDevice) {
  constexpr int kCyclers = 32;
  constexpr auto kTarget = std::chrono::seconds(10);
  callback_.auto_open = false;
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread cyclers([&] {
    Json::Value data(Json::objectValue);
    data["name"] = "cycler";
    data["width"] = 640;
    data["height"] = 480;
    while (!stop) {
      for (int i = 0; i < kCyclers && !stop; ++i) {
        XoSPClient client;
        client.SetLocalAddress("127.0.0." + std::to_string(100 + i));
        if (client.ConnectCommand("127.0.0.1", port_)) client.SendRequest(kHello, data);
        ++cycles;
      }
    }
  });
  StopAndJoin join(&stop, &cyclers);
  // The line is full of them before the phone comes.
  ASSERT_TRUE(WaitFor([&] { return server_->WaitingLine().size() == XoSPServer::kMaxWaiting; }));
  const auto start = std::chrono::steady_clock::now();
  bool placed = false;
  std::unique_ptr<XoSPClient> phone;
  while (!placed && std::chrono::steady_clock::now() - start < kTarget) {
    phone = ConnectFrom("127.0.0.200");
    const auto reply = phone->Hello("phone", 1080, 2400, 60);
    placed = reply.has_value() && reply->status == kStatusOk;
  }
  ASSERT_TRUE(placed) << "after " << cycles << " hello-and-close cycles";
  const auto phone_present = [&] {
    for (const WaitingDevice& device : server_->WaitingLine()) {
      if (device.address == "127.0.0.200") return device.present;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(phone_present));
  const int more = cycles + 2 * kCyclers;
  ASSERT_TRUE(WaitFor([&] { return cycles >= more; }));
  join.Now();
  EXPECT_TRUE(phone_present());
  ASSERT_TRUE(phone->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*phone), kEchoReply);
}

// A device that leaves its place and says hello again, over and over, has its place kept for its
// return only twice: the third time it leaves, the place goes at once (reported as its leaving)
// and its next hello takes a new place behind a device that came after it.
TEST_F(XoSPServerSessionsTest, AnAddressThatKeepsLeavingLosesItsPlace) {
  callback_.auto_open = false;
  uint64_t open_session = 0, session = 0, later_session = 0;
  auto open = OpenDevice(&open_session);
  auto device = Device("127.0.0.3", &session, nullptr, false);
  auto later = Device("127.0.0.4", &later_session, nullptr, false);
  for (int leave = 1; leave <= 3; ++leave) {
    SCOPED_TRACE("leave " + std::to_string(leave));
    const uint64_t was = session;
    device.reset();
    if (leave < 3) {
      ASSERT_TRUE(WaitFor([&] { return PlaceOf(was).session == was && !PlaceOf(was).present; }));
      device = Device("127.0.0.3", &session, nullptr, false);
      ASSERT_TRUE(WaitFor([&] { return DeparturesOf(was) == 1; }));
      ++expected_departures_;
      EXPECT_EQ(callback_.Departures().back().why, Departure::kReplaced);
      EXPECT_EQ(server_->WaitingLine().front().session, session);
    } else {
      ASSERT_TRUE(WaitFor([&] { return DeparturesOf(was) == 1; }));
      ++expected_departures_;
      EXPECT_EQ(callback_.Departures().back().why, Departure::kLeft);
      EXPECT_EQ(PlaceOf(was).session, 0u);
    }
  }
  device = Device("127.0.0.3", &session, nullptr, false);
  const auto line = server_->WaitingLine();
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].session, later_session);
  EXPECT_EQ(line[1].session, session);
  for (auto* client : {&device, &later, &open}) Leave(std::move(*client));
}

// A stop tells every device whose hello was answered before it: the open session, the devices
// that wait, and one whose hello is being answered at that very moment (the application is still
// being asked about it); a place kept for a device that left goes too. Each departs as closed by
// the host, nothing opens from then on (not even through the callback that lets devices in), and
// a later hello is turned away.
TEST_F(XoSPServerSessionsTest, AStopTellsEveryAnsweredDeviceAndOpensNothing) {
  std::mutex gate_mutex;
  std::shared_future<void> gate;
  std::atomic<bool> asked{false};
  callback_.on_hello = [&](uint64_t) {
    std::shared_future<void> wait;
    {
      std::lock_guard<std::mutex> hold(gate_mutex);
      wait = gate;
    }
    if (!wait.valid()) return;
    asked = true;
    wait.wait();
  };
  uint64_t open_session = 0, waiting_session = 0, away_session = 0;
  auto open = Device("127.0.0.2", &open_session);
  ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() == open_session; }));
  auto waiting = Device("127.0.0.3", &waiting_session);
  auto away = Device("127.0.0.4", &away_session, nullptr, false);
  away.reset();
  ASSERT_TRUE(WaitFor([&] { return !PlaceOf(away_session).present; }));

  std::promise<void> stopped;
  {
    std::lock_guard<std::mutex> hold(gate_mutex);
    gate = stopped.get_future().share();
  }
  auto answered = ConnectFrom("127.0.0.5");
  const auto reply = answered->Hello("answered", 640, 480, 30);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, kStatusOk);
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
  const uint64_t answered_session = callback_.Hellos().back().session;
  const size_t opened = callback_.Opened().size();
  server_->StopServing();
  stopped.set_value();
  EXPECT_TRUE(server_->Flush(kWaitMs));

  for (XoSPClient* client : {open.get(), waiting.get(), answered.get()}) {
    EXPECT_EQ(ReadText(*client), kCloseNoticeText);
    EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
  }
  for (const uint64_t session : {open_session, waiting_session, away_session, answered_session}) {
    ASSERT_TRUE(WaitFor([&] { return DeparturesOf(session) == 1; })) << session;
  }
  for (const Departed& departed : callback_.Departures()) {
    EXPECT_EQ(departed.why, Departure::kClosed) << departed.session;
  }
  EXPECT_EQ(callback_.Opened().size(), opened);
  EXPECT_EQ(server_->OpenSessionId(), 0u);
  EXPECT_TRUE(server_->WaitingLine().empty());

  auto late = ConnectFrom("127.0.0.6");
  Json::Value data(Json::objectValue);
  data["name"] = "late";
  data["width"] = 640;
  data["height"] = 480;
  ASSERT_TRUE(late->SendRequest(kHello, data));
  EXPECT_EQ(ReadText(*late), kFailedReply);
  EXPECT_TRUE(late->WaitCommandClosed(kWaitMs));
  EXPECT_EQ(server_->OpenNext(nullptr), OpenResult::kStopping);
  EXPECT_EQ(server_->OpenSession(answered_session, nullptr), OpenResult::kStopping);
  EXPECT_EQ(server_->TurnedAwayCount(), 0u);
}

// A hello whose size the application refuses (0, negative, missing) is answered, then given the
// close notice before its connection closes, whether or not the device connected its stream
// meanwhile; it never waited, so no departure is reported.
TEST_F(XoSPServerSessionsTest, ARefusedSizeIsTold) {
  struct Case {
    const char* what;
    Json::Value width, height;  // null: missing
    bool stream_first;          // the stream is connected before the application answers
  };
  const Case cases[] = {
      {"width 0", 0, 480, false},
      {"height negative", 640, -5, false},
      {"width missing", Json::Value(), 480, false},
      {"height 0, stream connected", 640, 0, true},
      {"width negative, stream connected", -640, 480, true},
      {"height missing, stream connected", 640, Json::Value(), true},
  };
  std::mutex gate_mutex;
  std::shared_future<void> gate;
  callback_.on_hello = [&](uint64_t) {
    std::shared_future<void> wait;
    {
      std::lock_guard<std::mutex> hold(gate_mutex);
      wait = gate;
    }
    if (wait.valid()) wait.wait();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> answer;
    {
      std::lock_guard<std::mutex> hold(gate_mutex);
      gate = c.stream_first ? answer.get_future().share() : std::shared_future<void>();
    }
    auto client = Connect();
    Json::Value data(Json::objectValue);
    data["name"] = c.what;
    if (!c.width.isNull()) data["width"] = c.width;
    if (!c.height.isNull()) data["height"] = c.height;
    ASSERT_TRUE(client->SendRequest(kHello, data));
    Json::Value reply;
    ASSERT_EQ(client->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
    EXPECT_EQ(reply["type"].asInt(), kStatusOk);
    if (c.stream_first) {
      const auto port = static_cast<uint16_t>(reply["data"]["port"].asUInt());
      EXPECT_TRUE(client->ConnectStream("127.0.0.1", port));
      answer.set_value();
    }
    EXPECT_EQ(ReadText(*client), kCloseNoticeText);
    EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
    if (c.stream_first) {
      EXPECT_TRUE(client->WaitStreamClosed(kWaitMs));
    }
    Leave(std::move(client), false);
  }
  EXPECT_TRUE(server_->WaitingLine().empty());
  EXPECT_EQ(callback_.Hellos().size(), std::size(cases));
}

// The application slow to take a report holds the loop thread; places closed meanwhile have their
// notices still to write. A stream connection a waiting device makes while its close notice is on
// the way is held (still open while the notices wait) and closed after the notice, never before
// it: a device whose stream ends first would go without reading why. Flush returns once those
// notices are written.
TEST_F(XoSPServerSessionsTest, NoticesOnTheWayAreWrittenBeforeTheStreamEndsAndBeforeFlushReturns) {
  callback_.auto_open = false;
  std::atomic<uint64_t> first_slow{0}, second_slow{0};
  std::atomic<int> holding{0};
  std::promise<void> release_first, release_second;
  std::shared_future<void> first = release_first.get_future().share();
  std::shared_future<void> second = release_second.get_future().share();
  callback_.on_departure = [&](uint64_t session) {
    if (session == first_slow) {
      holding = 1;
      first.wait();
    } else if (session == second_slow) {
      holding = 2;
      second.wait();
    }
  };
  uint64_t session = 0;
  HelloReply reply;
  auto slow = Device("127.0.0.2", &session, nullptr, false);
  first_slow = session;
  std::vector<std::unique_ptr<XoSPClient>> devices;
  std::vector<uint64_t> sessions;
  std::vector<HelloReply> replies;
  for (int i = 0; i < 4; ++i) {
    devices.push_back(Device("127.0.0." + std::to_string(3 + i), &session, &reply, false));
    sessions.push_back(session);
    replies.push_back(reply);
  }
  second_slow = sessions[0];
  server_->CloseSession(first_slow, Departure::kClosed);
  ASSERT_TRUE(WaitFor([&] { return holding == 1; }));
  for (const uint64_t s : sessions) server_->CloseSession(s, Departure::kRefused);
  // Made while the notices wait for the loop thread, which takes them up before it writes the
  // notices (and is held again before that).
  for (size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(devices[i]->ConnectStream("127.0.0.1", replies[i].port));
  }
  release_first.set_value();
  ASSERT_TRUE(WaitFor([&] { return holding == 2; }));
  EXPECT_FALSE(devices[0]->WaitStreamClosed(kQuietMs)) << "closed before its notice was written";
  for (size_t i = 1; i < devices.size(); ++i) EXPECT_FALSE(devices[i]->WaitStreamClosed(1)) << i;

  std::thread releaser([&] {
    // Let go once the flush has had every chance to return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    release_second.set_value();
  });
  const bool flushed = server_->Flush(kWaitMs);
  std::vector<bool> told;
  for (const auto& device : devices) told.push_back(Arrived(device->command_fd()));
  releaser.join();
  EXPECT_TRUE(flushed);
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(told[i]) << "Flush returned before the notice went";
    ASSERT_TRUE(devices[i]->WaitStreamClosed(kWaitMs));
    EXPECT_EQ(ReadText(*devices[i]), kCloseNoticeText);
    EXPECT_TRUE(devices[i]->WaitCommandClosed(kWaitMs));
  }
  EXPECT_EQ(ReadText(*slow), kCloseNoticeText);
}

// With every place taken by devices that left (kept for their return, the line's clock standing
// still), a newcomer that is here takes the place away longest, whose departure says it gave way;
// the places of the others stay.
TEST_F(XoSPServerSessionsTest, APresentNewcomerTakesThePlaceAwayLongest) {
  callback_.auto_open = false;
  std::vector<uint64_t> sessions;
  for (size_t i = 0; i < XoSPServer::kMaxWaiting; ++i) {
    uint64_t session = 0;
    auto device = Device("127.0.0." + std::to_string(100 + i), &session, nullptr, false);
    sessions.push_back(session);
  }
  // Each closed at the end of its turn above; the line's clock stood still, so the first in the
  // line counts as away longest.
  for (const uint64_t session : sessions) {
    ASSERT_TRUE(WaitFor([&] { return !PlaceOf(session).present; }));
  }
  uint64_t newcomer = 0;
  auto device = Device("127.0.0.99", &newcomer, nullptr, false);
  ASSERT_NE(newcomer, 0u);
  ASSERT_TRUE(WaitFor([&] { return DeparturesOf(sessions[0]) == 1; }));
  ++expected_departures_;
  EXPECT_EQ(callback_.Departures().back().why, Departure::kGaveWay);
  const auto line = server_->WaitingLine();
  ASSERT_EQ(line.size(), XoSPServer::kMaxWaiting);
  EXPECT_EQ(line.front().session, sessions[1]);
  EXPECT_EQ(line.back().session, newcomer);
  EXPECT_TRUE(line.back().present);
  EXPECT_EQ(server_->TurnedAwayCount(), 0u);
}

}  // namespace
}  // namespace media_server
