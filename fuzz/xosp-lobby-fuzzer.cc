// The XoSP stream server with many devices at once, over loopback TCP from 127.0.0.2 to 127.0.0.9,
// against a server that lives for the whole run, with the application's side played as well. The
// input is a sequence of tagged chunks; a chunk's first byte names the device slot it acts on, its
// second byte is the step's parameter, the rest its bytes:
//   'c'  the slot connects anew (its old connection goes with a reset), from 127.0.0.(2 + p % 8);
//        bit 3 of p: the application refuses its hello
//   'h'  a hello (bit 0 of p: the query form), its reply waited for (again: a repeated hello); a
//        hello from an address with a place in the line takes that place
//   'b'  a bye
//   'x'  the slot's command connection goes (bit 0 of p: half-closed, else reset)
//   's'  a stream connection to the port of the slot's hello: bit 0 of p from another address, bit
//        1 with a wrong key, bit 2 without a key; the right key from the slot's own address is the
//        only one that may carry media
//   'S'  the bytes on one of this input's stream connections (p picks it)
//   'o'  the application opens the slot's session; 'O' it opens the next one (OpenNext)
//   'f'  the application ends (CloseSession) the slot's session: refused, timed out or closed
//        (p % 3); the first two keep its address out for a minute
//   't'  the line's clock moves on (p % 4) * 5 s: places kept for a return run out, back-offs end
//   'p'  the producer pushes for the slot's session too, besides the open one
//   'w'  a pause of p % 8 ms (within the input's waiting budget)
// anything else sends the bytes on the slot's command connection. A producer thread pushes frames
// and audio meanwhile, each stamped with the session it was pushed for.
//
// A slot's session is known only for a hello the fuzzer formed itself on a connection that carried
// nothing else, answered within the wait: the new place named to the application, or the place of
// its address it took over or back. Bytes of the input may form a hello too (a message without
// "type" is a hello query): their key is never credited to the slot, and its stream connections
// are not judged.
//
// Checks: every media packet on a stream connection carries the stamp of the session that
// connection was made for, and one that is not the device's own (another address, a wrong or no
// key) gets none; a device whose bye reply was read is never opened (unless a later hello from its
// address took its place back), nor one whose departure was reported; the application is told of
// each place once and each departure is reported once, only for a place it was told of; at the end
// of each input, once every connection is closed and the clock has moved past every kept place and
// back-off, every place it was told of has departed or was refused, once (after a barrier, so a
// late report is saved against the input that caused it); input and commands reach the
// application only while a session is open.

#include <json/value.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/xosp-fuzz-client.h"
#include "fuzz/xosp-fuzz-server.h"
#include "platform/kx/packet-pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using media_server::XoSPServer;

constexpr media_server::Departure kCloseReasons[] = {media_server::Departure::kRefused,
                                                     media_server::Departure::kTimedOut,
                                                     media_server::Departure::kClosed};

constexpr size_t kSlots = 12;
constexpr int kAddresses = 8;  // 127.0.0.2 .. 127.0.0.9
constexpr size_t kMaxSteps = 40;
constexpr size_t kMaxStreams = 16;
// What one input may spend waiting for replies, in all; later waits are cut short.
constexpr auto kWaitBudget = std::chrono::milliseconds(250);
constexpr auto kReplyWait = std::chrono::milliseconds(30);
// Only a faulty server takes this long to end what the input left.
constexpr auto kEndDeadline = std::chrono::seconds(5);
// How long the end waits for departures before it moves the line's clock on again.
constexpr auto kClockStep = std::chrono::milliseconds(50);
constexpr char kStampMagic[4] = {'X', 'o', 'L', 'S'};
constexpr size_t kStampSize = sizeof kStampMagic + 8;

std::string Address(int index) { return "127.0.0." + std::to_string(2 + index % kAddresses); }

std::string Stamp(uint64_t session, size_t size) {
  std::string payload(std::max(size, kStampSize), '\x5a');
  std::memcpy(&payload[0], kStampMagic, sizeof kStampMagic);
  media_server::WriteBe32(&payload[4], static_cast<uint32_t>(session >> 32));
  media_server::WriteBe32(&payload[8], static_cast<uint32_t>(session));
  return payload;
}

std::string Request(int type, const Json::Value& data = Json::Value()) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  if (!data.isNull()) message["data"] = data;
  return media_server::EncodeCommandFrame(media_server::WriteMessageText(message));
}

// The application's side: told of sessions and their departures on the loop thread, asked by the
// input's thread. Everything under mutex_.
class LobbyCallback final : public media_server::XoSPServerCallback {
 public:
  bool On_Device_ClientConnected(uint64_t session, const char* name, bool /*hello_query*/,
                                 int /*width*/, int /*height*/, int /*fps*/) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!told_.emplace(session, name).second)
      xo_fuzz::Fail("the application told of a session twice");
    by_name_[name] = session;
    const bool accept = std::string(name).rfind("refuse", 0) != 0;
    if (!accept) refused_.insert(session);
    changed_.notify_all();
    return accept;
  }
  void On_Device_LineChanged() override {}
  void On_Device_ClientDisconnected(uint64_t session, media_server::Departure /*why*/) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (told_.count(session) == 0) {
      xo_fuzz::Fail("a departure reported for a session the application was never told of");
    }
    if (!departed_.insert(session).second) xo_fuzz::Fail("a departure reported twice");
    changed_.notify_all();
  }
  bool On_Device_Command(int /*type*/, const Json::Value& /*data*/,
                         Json::Value& /*response*/) override {
    RequireOpen("an application command while no session is open");
    return true;
  }
  void On_Device_MouseEvent(int /*action*/, double /*x*/, double /*y*/) override {
    RequireOpen("mouse input while no session is open");
  }
  void On_Device_MouseWheel(int /*delta*/) override {
    RequireOpen("wheel input while no session is open");
  }

  // The place whose hello carried `name` (0 while the application was not told of it).
  uint64_t SessionNamed(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? 0 : it->second;
  }
  // Whether the application was told of that place and let it wait.
  bool Accepted(uint64_t session) {
    std::lock_guard<std::mutex> hold(mutex_);
    return told_.count(session) != 0 && refused_.count(session) == 0;
  }
  std::set<uint64_t> DepartedSet() {
    std::lock_guard<std::mutex> hold(mutex_);
    return departed_;
  }
  // Whether every place told of and not refused has departed, waiting up to the deadline.
  bool WaitAllDeparted(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [&] { return Gone() == told_.size(); });
  }
  size_t told() {
    std::lock_guard<std::mutex> hold(mutex_);
    return told_.size();
  }
  // Places departed or refused (a refused one has no departure, unless it was opened before the
  // refusal came: then its session's end is one).
  size_t departed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return Gone();
  }

  // Set once the server exists.
  std::atomic<XoSPServer*> server{nullptr};

 private:
  void RequireOpen(const char* what) {
    XoSPServer* const s = server.load();
    if (s != nullptr && s->OpenSessionId() == 0) xo_fuzz::Fail(what);
  }

  size_t Gone() const {
    size_t gone = departed_.size();
    for (const uint64_t session : refused_) gone += departed_.count(session) == 0 ? 1 : 0;
    return gone;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, std::string> told_;
  std::map<std::string, uint64_t> by_name_;
  std::set<uint64_t> refused_;
  std::set<uint64_t> departed_;
};

// Pushes stamped frames and audio for the open session and for the one the input names, as fast
// as the video queue takes them, from its own thread until it goes.
class Producer final {
 public:
  explicit Producer(XoSPServer* server) : server_(server), thread_([this] { Run(); }) {}
  ~Producer() {
    stop_ = true;
    thread_.join();
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  void AlsoFor(uint64_t session) { also_ = session; }

 private:
  void Run() {
    uint32_t round = 0;
    while (!stop_) {
      for (const uint64_t session : {server_->OpenSessionId(), also_.load()}) {
        if (session == 0 || server_->IsVideoQueueBusy()) continue;
        const std::string frame = Stamp(session, kStampSize + round % 64);
        server_->PushH264Packet(session, frame.data(), static_cast<int>(frame.size()));
        if (round % 4 == 0) {
          const std::string pcm = Stamp(session, 4 * (4 + round % 8));
          server_->PushAudioPacket(session, pcm.data(), static_cast<int>(pcm.size() / 4));
        }
      }
      ++round;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  XoSPServer* const server_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> also_{0};
  std::thread thread_;
};

// A stream connection whose media is not judged: its slot's key was not credited to a session.
constexpr uint64_t kUnjudged = ~uint64_t{0};

// One stream connection and the session whose media alone it may carry (0: none at all).
struct StreamLink {
  int fd = -1;
  uint64_t session = 0;
  media_server::StreamPacketReceiver receiver;
};

// One device slot: its current command connection and what it has learnt.
struct Device {
  int fd = -1;
  int address = 0;
  std::string name;
  std::string replies;
  uint64_t session = 0;
  uint16_t port = 0;
  std::string key;
  bool formed_only = true;  // only whole messages of the fuzzer's own went out: replies can be told
  bool credited = false;    // its key answered a hello the fuzzer formed: `session` is its place
  bool unsure = false;      // a hello of the input's own bytes, or one answered late, may have
                            // taken a place of its address
  bool close_notice = false;
  bool superseded = false;  // a later credited hello from its address took its place
  bool bye_sent = false;
  bool bye_read = false;
};

struct Fixture {
  pp::Abstract_PacketPool* pool = nullptr;
  LobbyCallback callback;
  std::unique_ptr<XoSPServer> server;
  uint16_t port = 0;
  uint64_t inputs = 0;
  std::atomic<int64_t> clock_ms{0};
};

Fixture* fixture = nullptr;

// Sends what the socket takes now; a device that does not read is not waited for.
void SendSome(int fd, const std::string& bytes) {
  size_t at = 0;
  while (fd >= 0 && at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

class InputRun final {
 public:
  explicit InputRun(Fixture* f)
      : f_(*f), producer_(f->server.get()), budget_end_(Clock::now() + kWaitBudget) {}
  ~InputRun() {
    for (Device& d : devices_) xo_fuzz::CloseWithReset(&d.fd);
    for (auto& link : links_) xo_fuzz::CloseWithReset(&link->fd);
  }
  InputRun(const InputRun&) = delete;
  InputRun& operator=(const InputRun&) = delete;

  void Step(const xo_fuzz::Chunk& chunk) {
    const uint8_t* bytes = chunk.data;
    size_t size = chunk.size;
    const uint8_t slot = size > 0 ? bytes[0] : 0;
    const uint8_t p = size > 1 ? bytes[1] : 0;
    Device& d = devices_[slot % kSlots];
    const std::string rest =
        size > 2 ? std::string(reinterpret_cast<const char*>(bytes) + 2, size - 2) : std::string();
    switch (chunk.tag) {
      case 'c':
        Connect(&d, p);
        break;
      case 'h':
        Hello(&d, (p & 1) != 0);
        break;
      case 'b':
        if (d.fd >= 0) {
          SendSome(d.fd, Request(media_server::kBye));
          d.bye_sent = true;
        }
        break;
      case 'x':
        if ((p & 1) != 0) {
          ::shutdown(d.fd, SHUT_WR);
        } else {
          xo_fuzz::CloseWithReset(&d.fd);
        }
        producer_.AlsoFor(SessionOf(&d));  // the ended session's media must reach nobody
        break;
      case 's':
        Stream(&d, (p & 1) != 0, (p & 2) != 0, (p & 4) != 0);
        break;
      case 'S':
        if (!links_.empty()) SendSome(links_[p % links_.size()]->fd, rest);
        break;
      case 'o':
        Open(SessionOf(&d));
        break;
      case 'O':
        Open(0);
        break;
      case 'f':
        if (SessionOf(&d) != 0) f_.server->CloseSession(d.session, kCloseReasons[p % 3]);
        break;
      case 't':
        f_.clock_ms += (p % 4) * 5000;
        break;
      case 'p':
        producer_.AlsoFor(SessionOf(&d));
        break;
      case 'w':
        // Within the input's waiting budget too.
        std::this_thread::sleep_until(
            std::min(Clock::now() + std::chrono::milliseconds(p % 8), budget_end_));
        break;
      default:
        if (d.fd >= 0) {
          SendSome(d.fd, rest);
          d.formed_only = false;
        }
        break;
    }
    DrainAll(0);
  }

  // Every connection goes, and the clock moves past every kept place and back-off; every place the
  // application was told of and did not refuse must then depart, once.
  void End() {
    DrainAll(0);
    for (Device& d : devices_) xo_fuzz::CloseWithReset(&d.fd);
    for (auto& link : links_) xo_fuzz::CloseWithReset(&link->fd);
    // What the connections sent before they went (a hello among it) is handled before a later
    // connection's echo is answered: only then has every place this input made been made.
    {
      xo_fuzz::XoSPFuzzClient barrier(f_.port);
      if (!barrier.Sync(kEndDeadline)) xo_fuzz::Fail("the server does not answer an echo");
    }
    // The server may see a connection go after any move of the clock: it moves on until every
    // place has gone.
    const auto deadline = Clock::now() + kEndDeadline;
    const int64_t step =
        std::max({XoSPServer::kReturnMs, XoSPServer::kBackoffMs, XoSPServer::kRecentSessionMs});
    do {
      f_.clock_ms += step;
    } while (!f_.callback.WaitAllDeparted(Clock::now() + kClockStep) && Clock::now() < deadline);
    if (!f_.callback.WaitAllDeparted(Clock::now())) {
      xo_fuzz::Fail("a session the application was told of never departed");
    }
  }

 private:
  void Connect(Device* d, uint8_t p) {
    xo_fuzz::CloseWithReset(&d->fd);
    *d = Device();
    d->address = p % kAddresses;
    d->name = std::string((p & 8) != 0 ? "refuse" : "lobby") + " " + std::to_string(f_.inputs) +
              "." + std::to_string(++connections_);
    d->fd = xo_fuzz::ConnectLoopback(f_.port, Address(d->address).c_str());
    if (d->fd < 0) {
      const std::string why =
          "the server does not accept connections: " + std::string(std::strerror(errno));
      xo_fuzz::Fail(why.c_str());
    }
  }

  void Hello(Device* d, bool query) {
    if (d->fd < 0) return;
    Json::Value data(Json::objectValue);
    data["name"] = d->name;
    data["width"] = 1280;
    data["height"] = 720;
    data["fps"] = 30;
    const bool first = d->key.empty();
    SendSome(d->fd, Request(query ? media_server::kHelloQuery : media_server::kHello, data));
    const auto deadline = std::min(Clock::now() + kReplyWait, budget_end_);
    while (d->key.empty() && d->fd >= 0 && Clock::now() < deadline) Drain(d, 5);
    if (!first || d->session != 0) return;
    if (d->key.empty() || !d->formed_only) {
      // Answered late, if at all: whatever place it takes is not known here.
      d->unsure = true;
      return;
    }
    d->credited = true;
    d->session = PlaceTaken(d);
    if (d->session == 0) return;
    // Its address's place is this slot's now: an older slot's bye no longer keeps it closed.
    for (Device& other : devices_) {
      if (&other != d && other.session == d->session) other.superseded = true;
    }
  }

  // The place a credited hello took: the new one named to the application, or the one of its
  // address it took over or back; 0 when it was kept out (the close notice) or its connection
  // went. The application is told of a new place right after the reply.
  uint64_t PlaceTaken(Device* d) {
    const auto deadline = Clock::now() + kEndDeadline;
    const std::string address = Address(d->address);
    while (Clock::now() < deadline) {
      if (const uint64_t named = f_.callback.SessionNamed(d->name)) return named;
      for (const media_server::WaitingDevice& place : f_.server->WaitingLine()) {
        if (place.address == address && f_.callback.Accepted(place.session)) return place.session;
      }
      if (d->fd < 0 || d->close_notice) return 0;
      Drain(d, 1);
    }
    xo_fuzz::Fail("a hello answered with a key was never named to the application");
    return 0;
  }

  // The slot's place as its credited hello found it; 0 otherwise.
  uint64_t SessionOf(Device* d) { return d->session; }

  void Stream(Device* d, bool stranger, bool wrong_key, bool no_key) {
    if (d->port == 0 || links_.size() >= kMaxStreams) return;
    const uint64_t session = SessionOf(d);
    const int address = stranger ? d->address + 1 : d->address;
    auto link = std::make_unique<StreamLink>();
    link->fd = xo_fuzz::ConnectLoopback(d->port, Address(address).c_str());
    if (link->fd < 0) return;  // its listener has gone with its session
    link->session = stranger || wrong_key || no_key ? 0 : d->credited ? session : kUnjudged;
    if (!no_key) {
      std::string key = d->key;
      if (wrong_key && !key.empty()) key[1] = key[1] == 'A' ? 'B' : 'A';
      SendSome(link->fd, media_server::EncodeStreamPacket(media_server::kPacketToken, {},
                                                          key.data(), key.size()));
    }
    links_.push_back(std::move(link));
  }

  // The application opens `session` (0: the next one), which must never be one whose device's
  // bye was read (and whose place no later hello may have taken back) or whose departure was
  // reported before the call.
  bool Open(uint64_t session) {
    DrainAll(0);
    std::set<uint64_t> closed;
    for (Device& d : devices_) {
      if (d.session == 0 || !d.bye_read || d.superseded) continue;
      bool unsure = false;
      for (const Device& other : devices_) {
        unsure = unsure || (other.address == d.address && (other.unsure || !other.formed_only));
      }
      if (!unsure) closed.insert(d.session);
    }
    const std::set<uint64_t> departed = f_.callback.DepartedSet();
    media_server::WaitingDevice opened;
    const media_server::OpenResult result =
        session != 0 ? f_.server->OpenSession(session, &opened) : f_.server->OpenNext(&opened);
    if (result != media_server::OpenResult::kOpened) return false;
    if (session != 0 && opened.session != session) xo_fuzz::Fail("another session was opened");
    if (closed.count(opened.session) != 0) xo_fuzz::Fail("a device whose bye was read was opened");
    if (departed.count(opened.session) != 0) {
      xo_fuzz::Fail("a session whose departure was reported was opened");
    }
    return true;
  }

  void DrainAll(int ms) {
    for (Device& d : devices_) Drain(&d, ms);
    for (auto& link : links_) ReadStream(link.get());
  }

  void Drain(Device* d, int ms) {
    if (d->fd < 0) return;
    pollfd ready{d->fd, POLLIN, 0};
    if (::poll(&ready, 1, ms) <= 0) return;
    char buffer[65536];
    const ssize_t n = ::recv(d->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) xo_fuzz::CloseWithReset(&d->fd);
      return;
    }
    d->replies.append(buffer, static_cast<size_t>(n));
    xo_fuzz::TakeReplyFrames(&d->replies, [d](const Json::Value& reply) {
      const Json::Value& data = reply["data"];
      if (data.isObject() && data["key"].isString() && data["port"].isUInt()) {
        d->key = data["key"].asString();
        d->port = static_cast<uint16_t>(data["port"].asUInt());
      }
      if (reply["type"].asInt() == media_server::kCloseNotice) d->close_notice = true;
      // Of the fuzzer's own whole messages only the bye is answered with a bare success.
      if (d->formed_only && d->bye_sent && reply["type"].asInt() == media_server::kStatusOk &&
          data.isNull()) {
        d->bye_read = true;
      }
    });
  }

  void ReadStream(StreamLink* link) {
    if (link->fd < 0) return;
    char buffer[65536];
    const ssize_t n = ::recv(link->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) xo_fuzz::CloseWithReset(&link->fd);
      return;
    }
    const auto status = link->receiver.Feed(
        buffer, static_cast<size_t>(n), [link](const media_server::StreamPacketView& packet) {
          if (packet.type != media_server::kPacketVideo &&
              packet.type != media_server::kPacketAudio) {
            xo_fuzz::Fail("the server sent a stream packet that is neither video nor audio");
          }
          if (link->session == 0) {
            xo_fuzz::Fail("media reached a stream connection that is not the device's own");
          }
          if (link->session == kUnjudged) return true;
          if (packet.payload_len < kStampSize ||
              std::memcmp(packet.payload, kStampMagic, sizeof kStampMagic) != 0) {
            xo_fuzz::Fail("media that no producer pushed");
          }
          const uint64_t stamp =
              (static_cast<uint64_t>(media_server::ReadBe32(packet.payload + 4)) << 32) |
              media_server::ReadBe32(packet.payload + 8);
          if (stamp != link->session) {
            xo_fuzz::Fail("media pushed for one session reached another session's connection");
          }
          return true;
        });
    if (status == media_server::StreamPacketReceiver::Status::kPacketTooLong) {
      xo_fuzz::Fail("a media packet longer than any the producer pushed");
    }
  }

  Fixture& f_;
  Device devices_[kSlots];
  std::vector<std::unique_ptr<StreamLink>> links_;
  uint64_t connections_ = 0;
  Producer producer_;
  const Clock::time_point budget_end_;
};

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
  ++f.inputs;
  {
    InputRun run(&f);
    xo_fuzz::ChunkReader reader(data, size, true);
    xo_fuzz::Chunk chunk;
    for (size_t steps = 0; steps < kMaxSteps && reader.Next(&chunk); ++steps) run.Step(chunk);
    run.End();
  }
  // The loop thread answers a later connection's echo only after what it was doing when this
  // input's connections closed: a report still to come for this input has come by then.
  {
    xo_fuzz::XoSPFuzzClient barrier(f.port);
    if (!barrier.Sync(std::chrono::seconds(5))) xo_fuzz::Fail("the server does not answer an echo");
  }
  if (f.callback.departed() != f.callback.told()) {
    xo_fuzz::Fail("the departures differ from the sessions the application was told of");
  }
  return 0;
}
