// The XoSP stream server as a stranger on the LAN sees it: one session per input over loopback
// TCP against a server that lives for the whole run. The input is a sequence of tagged chunks:
//   'C' bytes   sent on the command connection as one send
//   'H' name    a well-formed hello with that name; the reply's key is then presented on a new
//               stream connection, so the fuzzer reaches the authorised states
//   'S' bytes   sent on the stream connection (when one is open)
//   'V' / 'A'   the bytes pushed as an encoded frame / as PCM by the producers
// anything else sends the chunk on the command connection too. At the end the client closes its
// side; the server must close the command connection and report exactly one departure when a
// hello took a place (the client read a hello reply and the application did not refuse it), none
// otherwise; the line's clock is then moved past the time a place is kept for its device's return.
// The departures are counted at the end of each input, so a finding is saved against the input
// that caused it.
//
// The fake callback lets every accepted hello in at once and checks what the server lets through:
// input and application commands only for the open session, mouse actions 0 to 4, client media
// within the receive bound.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/xosp-fuzz-client.h"
#include "fuzz/xosp-fuzz-server.h"
#include "platform/kx/packet-pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSessionDeadline = std::chrono::seconds(10);
constexpr auto kReplyWait = std::chrono::milliseconds(200);
constexpr auto kAnswerDeadline = std::chrono::milliseconds(5000);
// How long a departure is waited for before the line's clock moves on again.
constexpr auto kClockStep = std::chrono::milliseconds(50);

class FakeCallback final : public media_server::XoSPServerCallback {
 public:
  bool On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query,
                                 int /*width*/, int /*height*/, int /*fps*/) override {
    const bool accept = std::string(name).rfind("refuse", 0) != 0;
    std::lock_guard<std::mutex> hold(mutex_);
    if (hello_query) xo_fuzz::Fail("a hello query took a place");
    ++places_;
    if (!accept) ++refused_;
    // Let in at once, as the application does with the question off.
    if (accept && !hello_query && server != nullptr &&
        server->OpenSession(session, nullptr) == media_server::OpenResult::kOpened) {
      session_ = session;
    }
    return accept;
  }
  void On_Device_LineChanged() override {}
  void On_Device_ClientDisconnected(uint64_t session, media_server::Departure /*why*/) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (session == session_) session_ = 0;
    ++departures_;
    changed_.notify_all();
  }
  bool On_Device_Command(int type, const Json::Value& data, Json::Value& response) override {
    RequireSession("application command before an accepted hello");
    if (type < media_server::kFirstAppCommand) xo_fuzz::Fail("command of a reserved type");
    if (type == 5) response["echo"] = data;
    return type != 7;  // 7 is refused, as an application may
  }
  void On_Device_VideoPacket(const char* data, int len, int /*flag*/) override {
    CheckMedia(data, len);
  }
  void On_Device_AudioPacket(const char* data, int len, int /*rate*/, int /*channels*/,
                             int /*bits*/) override {
    CheckMedia(data, len);
  }
  void On_Device_MouseEvent(int action, double /*x*/, double /*y*/) override {
    RequireSession("mouse input before an accepted hello");
    if (action < media_server::kMouseLeftPress || action > media_server::kMouseRightRelease) {
      xo_fuzz::Fail("mouse event with an action outside 0..4");
    }
  }
  void On_Device_MouseWheel(int /*delta*/) override {
    RequireSession("wheel input before an accepted hello");
  }

  // Departures, and hellos the application refused, which have none.
  long departures() {
    std::lock_guard<std::mutex> hold(mutex_);
    return departures_ + refused_;
  }
  // Places the server told of: each departs once (or was refused). A reply does not tell a
  // hello's from a query's, which takes no place.
  long places() {
    std::lock_guard<std::mutex> hold(mutex_);
    return places_;
  }
  // Set once the server exists.
  media_server::XoSPServer* server = nullptr;

  bool WaitDepartures(long count, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] { return departures_ + refused_ >= count; });
  }

 private:
  void RequireSession(const char* what) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (session_ == 0) xo_fuzz::Fail(what);
  }
  static void CheckMedia(const char* data, int len) {
    if (len < 0 || static_cast<size_t>(len) > media_server::kStreamBufferSize) {
      xo_fuzz::Fail("client media beyond the receive bound");
    }
    if (len > 0 && data == nullptr) xo_fuzz::Fail("client media without bytes");
    volatile char touch = 0;
    for (int i = 0; i < len; ++i) touch = static_cast<char>(touch ^ data[i]);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t session_ = 0;  // the session let in, until its departure
  long departures_ = 0;
  long refused_ = 0;
  long places_ = 0;
};

struct Fixture {
  pp::Abstract_PacketPool* pool = nullptr;
  FakeCallback callback;
  std::unique_ptr<media_server::XoSPServer> server;
  uint16_t port = 0;
  std::atomic<int64_t> clock_ms{0};
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fixture = new Fixture;
  fixture->pool = pp::create_pktpool(16u << 20);
  fixture->server = xo_fuzz::StartXoSPServer(fixture->pool, &fixture->callback, &fixture->port);
  fixture->server->SetClock([] { return fixture->clock_ms.load(); });
  fixture->callback.server = fixture->server.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = *fixture;
  if (f.callback.departures() > f.callback.places()) xo_fuzz::Fail("a departure reported twice");
  xo_fuzz::XoSPFuzzClient session(f.port);
  if (!session.ok()) {
    const std::string why = std::string("the server does not accept connections: ") +
                            std::strerror(session.connect_error());
    xo_fuzz::Fail(why.c_str());
  }

  xo_fuzz::ChunkReader reader(data, size, true);
  xo_fuzz::Chunk chunk;
  while (reader.Next(&chunk)) {
    const std::string bytes(reinterpret_cast<const char*>(chunk.data), chunk.size);
    switch (chunk.tag) {
      case 'H':
        session.Hello(bytes, 1280, 720, 30, false, kReplyWait);
        break;
      case 'S':
        session.SendStream(bytes);
        break;
      case 'V':
        f.server->PushH264Packet(f.server->OpenSessionId(), bytes.data(),
                                 static_cast<int>(bytes.size()));
        break;
      case 'A':
        f.server->PushAudioPacket(f.server->OpenSessionId(), bytes.data(),
                                  static_cast<int>(bytes.size() / 4));
        break;
      default:
        session.SendCmd(bytes);
        break;
    }
  }
  session.Leave();
  // The loop thread answers a later connection's echo only after what it was doing when this
  // client left: the place this input's hello took, if any, has been told of by then.
  {
    xo_fuzz::XoSPFuzzClient barrier(f.port);
    if (!barrier.Sync(kAnswerDeadline)) xo_fuzz::Fail("the server does not answer an echo");
  }
  // A connection that took no place (no hello, a hello query) was nobody's: nothing is reported
  // for it.
  const long places = f.callback.places();
  // A device that left while it waited (a hello query is never let in) keeps its place for its
  // return: the clock moves past that until it has gone (the server may see the end after any
  // move).
  const auto deadline = Clock::now() + kSessionDeadline;
  do {
    f.clock_ms += media_server::XoSPServer::kReturnMs;
  } while (!f.callback.WaitDepartures(places, Clock::now() + kClockStep) &&
           Clock::now() < deadline);
  if (!f.callback.WaitDepartures(places, Clock::now())) {
    xo_fuzz::Fail("the departure was never reported");
  }
  // The loop thread answers a later connection's echo only after what it was doing when this
  // client saw its end: a departure still to come for this input has come by then.
  {
    xo_fuzz::XoSPFuzzClient barrier(f.port);
    if (!barrier.Sync(kAnswerDeadline)) xo_fuzz::Fail("the server does not answer an echo");
  }
  if (f.callback.departures() != f.callback.places()) {
    xo_fuzz::Fail("a departure reported for a connection whose hello the application never had");
  }
  return 0;
}
