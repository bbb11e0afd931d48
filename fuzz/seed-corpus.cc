// Writes the seed corpus of every fuzz target, made of the cases the ordinary tests use:
//   xo_fuzz_seeds <folder>   creates <folder>/<target>/seed-<n> for each target.

#include <json/value.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "driver/link/byte-order.h"
#include "driver/link/driver-link.h"
#include "fuzz/app-session-input.h"
#include "fuzz/fuzz-input.h"
#include "platform/display/display-registry.h"

namespace {

using media_server::EncodeCommandFrame;
using media_server::EncodeStreamPacket;
using media_server::WriteMessageText;
using xo_fuzz::AppendChunk;
using xo_fuzz::AppendTaggedChunk;

std::string Message(int type, const Json::Value& data = Json::Value()) {
  Json::Value m(Json::objectValue);
  m["type"] = type;
  if (!data.isNull()) m["data"] = data;
  return WriteMessageText(m);
}

std::string Request(int type, const Json::Value& data = Json::Value()) {
  return EncodeCommandFrame(Message(type, data));
}

Json::Value Hello(const char* name, int width, int height, int fps) {
  Json::Value d(Json::objectValue);
  d["name"] = name;
  d["width"] = width;
  d["height"] = height;
  d["fps"] = fps;
  return d;
}

Json::Value Input(const char* action, double x, double y) {
  Json::Value d(Json::objectValue);
  d["action"] = action;
  d["x"] = x;
  d["y"] = y;
  return d;
}

std::string Prefix(uint32_t n) {
  std::string s(4, '\0');
  xo::StoreBe32(reinterpret_cast<uint8_t*>(s.data()), n);
  return s;
}

// The message texts of the tests, valid and not.
std::vector<std::string> MessageTexts() {
  Json::Value wheel(Json::objectValue);
  wheel["action"] = "mouse_wheel";
  wheel["wheel"] = -120;
  Json::Value draw(Json::objectValue);
  draw["action"] = "draw_begin";
  draw["color"] = 0xFF00FFu;
  draw["width"] = 3;
  Json::Value rotate(Json::objectValue);
  rotate["angle"] = 90;
  return {
      Message(media_server::kHello, Hello("Pixel", 1080, 2400, 60)),
      Message(media_server::kHelloQuery, Hello("q", 0, 0, 0)),
      Message(media_server::kEcho),
      Message(media_server::kBye),
      Message(media_server::kInput, Input("mouse_move", 3, -2.5)),
      Message(media_server::kInput, Input("mouse_left_press", 0.5, 0.25)),
      Message(media_server::kInput, wheel),
      Message(media_server::kInput, draw),
      Message(media_server::kInput, Input("juggle", 0, 0)),
      Message(media_server::kRotate, rotate),
      Message(5),
      "{\"type\":3,\"data\":{\"action\":\"mouse_move\",\"x\":\"left\",\"y\":1}}\n",
      "{\"data\":{\"name\":\"q\"}}",
      "{\"type\":1, /* a comment */ \"data\":{\"name\":\"c\"}} // trailing\n",
      "{\"type\":",
      "[1,2]",
      "{\"type\":-2}",
      std::string(64, '[') + std::string(64, ']'),
  };
}

class Writer final {
 public:
  explicit Writer(std::string root) : root_(std::move(root)) { ::mkdir(root_.c_str(), 0755); }

  void Add(const std::string& target, const std::string& bytes) {
    const std::string dir = root_ + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed-" + std::to_string(++count_[target]);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ok_ = false;
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string root_;
  std::map<std::string, int> count_;
  bool ok_ = true;
};

void CommandFrameSeeds(Writer* w, const std::vector<std::string>& texts) {
  // Each message whole, then split inside its prefix and inside its text.
  for (const std::string& text : texts) {
    std::string one;
    AppendChunk(&one, EncodeCommandFrame(text));
    w->Add("command-frame", one);
    const std::string frame = EncodeCommandFrame(text);
    std::string split;
    AppendChunk(&split, frame.substr(0, 2));
    AppendChunk(&split, frame.substr(2, 5));
    AppendChunk(&split, frame.substr(7));
    w->Add("command-frame", split);
  }
  // The bounds: the longest text, one byte more, a lone prefix, a burst beyond the buffer.
  std::string longest;
  AppendChunk(&longest, EncodeCommandFrame(std::string(media_server::kMaxCmdTextLength, ' ')));
  w->Add("command-frame", longest);
  std::string too_long;
  AppendChunk(&too_long, Prefix(media_server::kMaxCmdTextLength + 1) + "{}");
  w->Add("command-frame", too_long);
  std::string lone;
  AppendChunk(&lone, Prefix(2));
  w->Add("command-frame", lone);
  std::string burst;
  std::string all;
  for (int i = 0; i < 120; ++i) all += Request(media_server::kEcho);
  AppendChunk(&burst, all);
  w->Add("command-frame", burst);
  std::string stop;
  AppendChunk(&stop, EncodeCommandFrame("!stop") + Request(media_server::kEcho));
  w->Add("command-frame", stop);
}

void StreamPacketSeeds(Writer* w) {
  const std::string key = "{DEADBEEF-ABCD-abcd-0ABC-0123456789EF}";
  const std::string frame(100, '\x42');
  const std::string pcm(64, '\x01');
  const std::vector<std::string> packets = {
      EncodeStreamPacket(media_server::kPacketToken, {}, key.data(), key.size()),
      EncodeStreamPacket(media_server::kPacketVideo, {media_server::kVideoSubType, 1}, frame.data(),
                         frame.size()),
      EncodeStreamPacket(media_server::kPacketAudio, {media_server::kAudioSubType, 48000, 2, 16},
                         pcm.data(), pcm.size()),
      EncodeStreamPacket(media_server::kPacketVideo, {}, frame.data(), frame.size()),
      EncodeStreamPacket(media_server::kPacketSkip, {}, nullptr, 0),
      EncodeStreamPacket(7, {1, 2, 3}, pcm.data(), pcm.size()),
  };
  for (const std::string& p : packets) {
    std::string one;
    AppendChunk(&one, p);
    w->Add("stream-packet", one);
    std::string split;
    AppendChunk(&split, p.substr(0, 6));
    AppendChunk(&split, p.substr(6, 5));
    AppendChunk(&split, p.substr(11));
    w->Add("stream-packet", split);
  }
  std::string big_expand;
  AppendChunk(&big_expand, Prefix(1) + Prefix(4085) + "xxxx");
  w->Add("stream-packet", big_expand);
  std::string big_payload;
  AppendChunk(&big_payload, Prefix(1) + Prefix(0) + Prefix(4085));
  w->Add("stream-packet", big_payload);
  std::string max;
  const std::string fill(media_server::kStreamBufferSize - 12, 'm');
  AppendChunk(&max, EncodeStreamPacket(1, {}, fill.data(), fill.size()));
  w->Add("stream-packet", max);
}

void ServerSeeds(Writer* w, const std::vector<std::string>& texts) {
  // Before a hello: every message on its own.
  for (const std::string& text : texts) {
    std::string s;
    AppendTaggedChunk(&s, 'C', EncodeCommandFrame(text));
    w->Add("server", s);
  }
  // After an accepted hello with the key presented: input, commands, media both ways.
  for (const std::string& text : texts) {
    std::string s;
    AppendTaggedChunk(&s, 'H', "phone");
    AppendTaggedChunk(&s, 'C', EncodeCommandFrame(text));
    w->Add("server", s);
  }
  std::string media;
  AppendTaggedChunk(&media, 'H', "phone");
  AppendTaggedChunk(&media, 'V', std::string(300, '\0'));
  AppendTaggedChunk(&media, 'A', std::string(256, '\x10'));
  const std::string frame(50, 'v');
  AppendTaggedChunk(&media, 'S',
                    EncodeStreamPacket(media_server::kPacketVideo, {media_server::kVideoSubType, 0},
                                       frame.data(), frame.size()));
  AppendTaggedChunk(&media, 'S', EncodeStreamPacket(9, {}, nullptr, 0));
  w->Add("server", media);
  std::string refused;
  AppendTaggedChunk(&refused, 'H', "refuse me");
  AppendTaggedChunk(&refused, 'C', Request(media_server::kInput, Input("mouse_move", 1, 1)));
  w->Add("server", refused);
  std::string burst;
  std::string all;
  for (int i = 0; i < 200; ++i) all += Request(media_server::kEcho);
  AppendTaggedChunk(&burst, 'C', all);
  w->Add("server", burst);
  std::string split;
  const std::string hello = Request(media_server::kHello, Hello("Pixel", 1280, 720, 60));
  AppendTaggedChunk(&split, 'C', hello.substr(0, 3));
  AppendTaggedChunk(&split, 'C', hello.substr(3));
  AppendTaggedChunk(&split, 'C', Prefix(media_server::kMaxCmdTextLength + 1));
  w->Add("server", split);
}

// One step of the lobby target: its tag, the device slot, the parameter and the bytes.
std::string LobbyStep(char tag, int slot, int parameter, const std::string& bytes = "") {
  std::string chunk;
  std::string body(1, static_cast<char>(slot));
  body += static_cast<char>(parameter);
  AppendTaggedChunk(&chunk, tag, body + bytes);
  return chunk;
}

void LobbySeeds(Writer* w) {
  const std::string input = Request(media_server::kInput, Input("mouse_move", 1, 1));
  // Slot 0 at 127.0.0.2 opens; slot 1 at 127.0.0.3 waits with its stream.
  const std::string two = LobbyStep('c', 0, 0) + LobbyStep('h', 0, 0) + LobbyStep('s', 0, 0) +
                          LobbyStep('o', 0, 0) + LobbyStep('c', 1, 1) + LobbyStep('h', 1, 0) +
                          LobbyStep('s', 1, 0);
  const std::vector<std::string> seeds = {
      // The open one leaves while media is pushed for it; the waiting one is let in.
      two + LobbyStep('p', 0, 0) + LobbyStep('x', 0, 0) + LobbyStep('w', 0, 3) +
          LobbyStep('o', 1, 0) + LobbyStep('w', 0, 5),
      // The waiting one says bye as the open one closes; the longest waiter is opened.
      two + LobbyStep('b', 1, 0) + LobbyStep('x', 0, 1) + LobbyStep('O', 0, 0) +
          LobbyStep('o', 1, 0),
      // Repeated hellos while waiting, then the hand-over.
      two + LobbyStep('h', 1, 0) + LobbyStep('h', 1, 1) + LobbyStep('x', 0, 0) +
          LobbyStep('O', 0, 0),
      // Strangers and wrong keys on a waiting device's stream port.
      LobbyStep('c', 0, 0) + LobbyStep('h', 0, 0) + LobbyStep('s', 0, 1) + LobbyStep('s', 0, 2) +
          LobbyStep('s', 0, 4) + LobbyStep('s', 0, 0) + LobbyStep('o', 0, 0) +
          LobbyStep('S', 0, 3, "raw"),
      // Refusals: by the application's answer, of a waiting one, of the open one.
      LobbyStep('c', 2, 8 | 4) + LobbyStep('h', 2, 0) + two + LobbyStep('f', 1, 0) +
          LobbyStep('f', 0, 0) + LobbyStep('f', 0, 0),
      // A newer hello from the same address takes the older one's place.
      LobbyStep('c', 0, 0) + LobbyStep('h', 0, 0) + LobbyStep('c', 1, 0) + LobbyStep('h', 1, 0) +
          LobbyStep('o', 0, 0) + LobbyStep('o', 1, 0),
      // Input held while waiting, answered once opened.
      two + LobbyStep('r', 1, 0, input + Request(media_server::kEcho)) + LobbyStep('x', 0, 0) +
          LobbyStep('o', 1, 0),
  };
  for (const std::string& seed : seeds) w->Add("lobby", seed);
}

// A hello chunk of the app-session target: flags, width, height, fps, name.
std::string AppHello(bool query, int32_t width, int32_t height, int32_t fps, const char* name) {
  std::string bytes(1, query ? '\x01' : '\x00');
  for (int32_t v : {width, height, fps}) bytes += Prefix(static_cast<uint32_t>(v));
  std::string chunk;
  AppendTaggedChunk(&chunk, 'H', bytes + name);
  return chunk;
}

std::string AppInput(media_server::XoSPInputAction action, const std::string& members) {
  std::string chunk;
  AppendTaggedChunk(&chunk, 'I', std::string(1, static_cast<char>(action)) + members);
  return chunk;
}

// The app-session target's device and person chunks.
std::string AppDevice(int index) {
  std::string chunk;
  AppendTaggedChunk(&chunk, xo_fuzz::app_session::kDeviceTag,
                    std::string(1, static_cast<char>(index)));
  return chunk;
}

std::string AppPerson(xo_fuzz::app_session::PersonAct act) {
  std::string chunk;
  AppendTaggedChunk(&chunk, xo_fuzz::app_session::kPersonTag,
                    std::string(1, static_cast<char>(act)));
  return chunk;
}

// The GUI thread runs on for `ms` (below kLongestWaitMs).
std::string AppWait(int ms) {
  std::string chunk;
  AppendTaggedChunk(&chunk, xo_fuzz::app_session::kWaitTag, std::string(1, static_cast<char>(ms)));
  return chunk;
}

std::string AppTagged(char tag, const std::string& bytes = std::string()) {
  std::string chunk;
  AppendTaggedChunk(&chunk, tag, bytes);
  return chunk;
}

// Each way a place ends, for a device that waits and for the open session. The target checks
// that every place departs once; a reason no seed reaches is one whose lost departure it would
// seldom find.
void AppSessionDepartureSeeds(Writer* w) {
  using xo_fuzz::app_session::PersonAct;
  const std::string phone = AppHello(false, 1280, 720, 30, "phone");
  const std::string unservable = AppHello(false, 5, 720, 30, "narrow");
  const std::string bye = AppTagged('F', Message(media_server::kBye));
  const std::string ask = AppPerson(PersonAct::kAskOn);
  const std::string time_passes = AppPerson(PersonAct::kTimePasses);
  // Device 0 in session, device 1 waiting behind it.
  const std::string open_and_waiting = AppDevice(0) + phone + AppDevice(1) + phone;
  // A full line: device 0 had a session a moment ago, devices 1 to 32 wait with the question on.
  std::string full = AppDevice(0) + phone + bye + ask;
  for (int device = 1; device <= 32; ++device) full += AppDevice(device) + phone;
  const std::string seeds[] = {
      // Waiting: left with a bye, and by closing, then not back within the window.
      ask + phone + bye + time_passes,
      ask + phone + AppTagged(xo_fuzz::app_session::kDropTag) + time_passes,
      // Waiting behind a session: left, then the session ends and it is let in.
      open_and_waiting + AppDevice(1) + AppTagged(xo_fuzz::app_session::kDropTag) + time_passes,
      open_and_waiting + AppDevice(0) + bye,
      // Waiting: refused (拒绝全部), with and without a session open.
      ask + phone + AppPerson(PersonAct::kRefuseAll),
      open_and_waiting + AppPerson(PersonAct::kRefuseAll),
      // Waiting: its row ran out.
      ask + AppPerson(PersonAct::kRowsRunOutSoon) + phone + AppWait(200),
      ask + AppPerson(PersonAct::kRowsRunOutSoon) + AppDevice(2) + phone + AppDevice(3) + phone +
          AppWait(200),
      // Waiting: closed by the host (a size the driver makes no monitor for).
      ask + unservable,
      AppDevice(0) + phone + AppDevice(1) + unservable,
      // Waiting: gave way to the device whose session ended a moment ago.
      full + AppDevice(0) + phone,
      // Waiting: replaced by a newer hello from its address.
      ask + phone + AppTagged(xo_fuzz::app_session::kReconnectTag) + phone,
      open_and_waiting + AppTagged(xo_fuzz::app_session::kReconnectTag) + phone,
      // Open: left with a bye, and by closing.
      phone + bye,
      phone + AppTagged(xo_fuzz::app_session::kDropTag),
      // Open: closed by the host.
      phone + AppPerson(PersonAct::kDisconnect),
      open_and_waiting + AppPerson(PersonAct::kDisconnect),
      // Open: a newer hello from its address.
      phone + AppTagged(xo_fuzz::app_session::kReconnectTag) + phone,
  };
  for (const std::string& seed : seeds) w->Add("app-session", seed);
}

void AppSessionSeeds(Writer* w, const std::vector<std::string>& texts) {
  const std::string phone = AppHello(false, 1080, 2340, 60, "Pixel");
  // The sizes of the session tests, the refused ones, and the extremes of the field.
  const int32_t kMax = INT32_MAX;
  const int32_t kMin = INT32_MIN;
  const int32_t sizes[][3] = {{1280, 720, 30}, {1085, 720, 30},     {5, 720, 30},
                              {1, 1, 1},       {0, 720, 30},        {1280, 0, 30},
                              {-8, 720, 30},   {kMax, kMax, kMax},  {kMin, 720, -1},
                              {8, kMax, 0},    {65536, 65536, 1000}};
  for (const auto& size : sizes) {
    w->Add("app-session", AppHello(false, size[0], size[1], size[2], "phone"));
  }
  w->Add("app-session", AppHello(true, 1280, 720, 30, "query"));
  // A session with every handler: rotations, input, then a second hello with another size.
  std::string all = phone;
  for (const char* angle : {"90", "180", "270", "0", "-90"}) AppendTaggedChunk(&all, 'R', angle);
  all += AppInput(media_server::kMouseLeftPress, "\"x\":0.5,\"y\":0.25");
  all += AppInput(media_server::kMouseMove, "\"x\":3,\"y\":-2.5");
  all += AppInput(media_server::kMouseLeftRelease, "\"x\":0,\"y\":0");
  all += AppInput(media_server::kMouseWheel, "\"wheel\":-120");
  all += AppHello(false, 640, 480, 15, "Pixel again");
  w->Add("app-session", all);
  // Angles the command's reader refuses or that name no rotation.
  for (const char* angle :
       {"\"90\"", "1e400", "-2147483649", "4294967296", "1.5", "null", "[90]", "{\"a\":1}", ""}) {
    std::string s = phone;
    AppendTaggedChunk(&s, 'R', angle);
    w->Add("app-session", s);
  }
  // Moves and wheels at the edges of what a number can hold.
  for (const char* members : {"\"x\":1e308,\"y\":-1e308", "\"x\":\"left\",\"y\":1",
                              "\"x\":-2147483648,\"y\":2147483647", "\"x\":1e-320"}) {
    w->Add("app-session", phone + AppInput(media_server::kMouseMove, members));
  }
  for (const char* members : {"\"wheel\":2147483647", "\"wheel\":-2147483648", "\"wheel\":1e30"}) {
    w->Add("app-session", phone + AppInput(media_server::kMouseWheel, members));
  }
  // The message texts of the tests, before and after the hello.
  for (const std::string& text : texts) {
    std::string before;
    AppendTaggedChunk(&before, 'F', text);
    w->Add("app-session", before);
    std::string after = phone;
    AppendTaggedChunk(&after, 'F', text);
    w->Add("app-session", after);
  }
  // A hello split across sends, then stream bytes without a key.
  std::string split;
  const std::string hello = Request(media_server::kHello, Hello("Pixel", 1280, 720, 60));
  AppendTaggedChunk(&split, 'C', hello.substr(0, 3));
  AppendTaggedChunk(&split, 'C', hello.substr(3));
  AppendTaggedChunk(&split, 'S', EncodeStreamPacket(media_server::kPacketSkip, {}, nullptr, 0));
  w->Add("app-session", split);
}

void PipeSeeds(Writer* w) {
  auto frame = [](const std::string& payload) {
    return Prefix(static_cast<uint32_t>(payload.size())) + payload;
  };
  auto bytes = [](const auto& array) { return std::string(array.begin(), array.end()); };
  const std::string create =
      bytes(xo::EncodeCreateMonitorCommand(xo::MakeCreateMonitorCommand(1920, 1080, 60)));
  const std::string consumed = bytes(xo::EncodeFrameConsumedCommand());
  xo::FrameReadyNotice notice;
  notice.frame_size = 123456;
  const std::string ready = bytes(xo::EncodeFrameReadyNotice(notice));
  for (const std::string& payload : {create, consumed, ready}) {
    w->Add("driver-link-records", payload);
    std::string s;
    AppendChunk(&s, frame(payload));
    w->Add("pipe-framing", s);
  }
  w->Add("driver-link-records", bytes(xo::EncodeCreateMonitorCommand(
                                    xo::MakeCreateMonitorCommand(65536, 65536, 0xFFFFFFFFu))));
  std::string three;
  AppendChunk(&three, frame("one") + frame("two") + frame("three"));
  w->Add("pipe-framing", three);
  std::string split;
  const std::string f = frame("abcdef");
  AppendChunk(&split, f.substr(0, 2));
  AppendChunk(&split, f.substr(2, 3));
  AppendChunk(&split, f.substr(5));
  w->Add("pipe-framing", split);
  std::string largest;
  AppendChunk(&largest, frame(std::string(xo::kMaxPayloadSize, 'x')));
  w->Add("pipe-framing", largest);
  std::string zero;
  AppendChunk(&zero, frame("ok") + Prefix(0) + "z");
  w->Add("pipe-framing", zero);
  std::string over;
  AppendChunk(&over, Prefix(xo::kMaxPayloadSize + 1) + "z");
  w->Add("pipe-framing", over);
}

// Payloads a driver sends the host: good notices, then each kind of bad one.
void DeviceLinkSeeds(Writer* w) {
  auto notice = [](uint32_t size) {
    const auto e = xo::EncodeFrameReadyNotice(xo::FrameReadyNotice{size});
    return std::string(e.begin(), e.end());
  };
  const std::vector<std::vector<std::string>> sessions = {
      {notice(8), notice(6)},
      {notice(65536), notice(1)},
      {notice(0)},
      {notice(xo::kFrameSectionSize + 1)},
      {notice(70000)},
      {notice(8), std::string(8, '\0')},
      {std::string(20, '\x01')},
  };
  for (const auto& payloads : sessions) {
    std::string s;
    for (const std::string& p : payloads) AppendChunk(&s, p);
    w->Add("device-link", s);
  }
}

void DisplaySeeds(Writer* w) {
  display::VirtualDisplay attached;
  attached.name = "DISPLAY2";
  attached.instance_id = "ROOT\\DISPLAY\\0000";
  attached.hardware_id = "Root\\XoVirtualMonitor";
  attached.description = "Xo Virtual Monitor Device";
  attached.registry = {1920, 1080, 60, 0};
  attached.attached = true;
  attached.current = {1920, 1080, 60, 0};
  attached.modes = {{1920, 1080, 60, 0}, {1280, 720, 60, 0}};
  display::VirtualDisplay idle = attached;
  idle.name = "DISPLAY3";
  idle.attached = false;
  idle.current = {};
  idle.modes.clear();
  idle.registry = {1080, 1920, 60, 1};
  w->Add("display-registry", display::SerializeRegistry({attached, idle}));
  w->Add("display-registry", display::SerializeRegistry({}));
  for (const char* bad : {
           "display display2\nend\n",
           "display DISPLAY2\n",
           "instance X\n",
           "display DISPLAY2\nregistry 1 2 3\nend\n",
           "display DISPLAY2\nregistry 1 2 3 4\nend\n",
           "display DISPLAY2\ncurrent 99999999999 1 1 0\nend\n",
           "display DISPLAY2\nattached 2\nend\n",
           "display DISPLAY2\nhardware a/b\nend\n",
           "display DISPLAY2\nsurprise 1\nend\n",
           "display ../x\nend\n",
       }) {
    w->Add("display-registry", bad);
  }
}

// Requests a browser sends, split and pipelined, and the malformed and oversized ones of the HTTP
// kit's tests.
void HttpSeeds(Writer* w) {
  std::string many_headers = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 41; ++i) many_headers += "H" + std::to_string(i) + ": v\r\n";
  const std::vector<std::vector<std::string>> sessions = {
      {"GET /?x=1 HTTP/1.1\r\nHost: 192.0.2.1:9701\r\nUser-Agent: phone\r\nAccept: */*\r\n\r\n"},
      {"GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcHEAD /3 "
       "HTTP/1.1\r\n\r\n"},
      {"PO", "ST /s HTTP/1.1\r", "\nContent-Le", "ngth: 5\r\n\r", "\nhel", "lo"},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;e=1\r\npedia\r\n",
       "0\r\nTrailer: t\r\n\r\n"},
      {"PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "data"},
      {"GET / HTTP/1.0\r\n\r\nGET /late HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n"},
      {"GARBAGE\r\n\r\n"},
      {"GET / HTTP/2.0\r\n\r\n"},
      {"GET /\x01 HTTP/1.1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost : x\r\nA: b\r\n c\r\n\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n"},
      {many_headers + "\r\n"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& pieces : sessions) {
    std::string s;
    for (const std::string& p : pieces) AppendChunk(&s, p);
    w->Add("http-server", s);
  }
}

void KxSeeds(Writer* w) {
  for (const char* text : {
           "{\n  \"autoStart\" : \"1\",\n  \"name\" : \"Xo\"\n}\n",
           "{}",
           "{\"a\": 1, \"b\": [\"x\"], \"c\": {\"d\": \"e\"}}",
           "not json",
           "[int]42",
           "[int64]-9000000000",
           "[double]0.5",
           "[bool]1",
           "[str:3]abcdef",
           "[map]{\"a\":\"[int]1\",\"b\":\"[str:2]hi\"}",
           "<variant>free text",
           "<null>",
       }) {
    w->Add("kx-config", text);
  }
}

// The web service's replies as the test web service gives them, and texts each reader refuses.
void WebReplySeeds(Writer* w) {
  for (const char* text : {
           "{\"apps\": [{\"id\": 3, \"order_num\": \"2\", \"app_name\": \"Paint\", "
           "\"app_cname\": \"c\", \"show_ids\": \"1,2,3\", \"icon_url\": \"http://x/i.png\"}]}",
           "{\"configs\": \"b64:eyJhbmRyb2lkX3FyY29kZV91cmwiOiAiaHR0cDovL3gvbS9hbmRyb2lkIn0=\"}",
           "{\"configs\": \"{\\\"ios_qrcode_url\\\": \\\"http://x/m/ios\\\"}\"}",
           "{\"user_id\": 10086, \"name\": \"n\", \"avatar\": \"http://x/a.png\", \"token\": "
           "\"t\"}",
           "{\"user_id\": \"12\", \"name\": 5} // comment",
           "[[[[[[[[[[]]]]]]]]]]",
           "not json",
       }) {
    w->Add("web-replies", text);
  }
}

// Request lines of the driver host's control socket, split, with and without their line feed.
void ControlSeeds(Writer* w) {
  const std::vector<std::vector<std::string>> sessions = {
      {"ping\n"},
      {"list-", "devices\n"},
      {"change-mode \\\\.\\DISPLAY2 1920 1080 60 0 1\n"},
      {"stats \\\\.\\DISPLAY2\n"},
      {"remove-device Root\\XoVirtualMonitor\n"},
      {"add-device Root\\XoVirtualMonitor /opt/xo/driver x.so\n"},
      {"inject-failure map 2\n"},
      {"  ping  \nmore"},
      {"no line feed"},
      {std::string(5000, 'a') + "\n"},
  };
  for (const auto& pieces : sessions) {
    std::string s;
    for (const std::string& p : pieces) AppendChunk(&s, p);
    w->Add("control-request", s);
  }
}

// A driver package's INF as the program ships it, and variations of its sections.
void InfSeeds(Writer* w) {
  const std::string shipped =
      "; the virtual display driver package\n"
      "[Version]\nSignature=\"$Windows NT$\"\nClass=Display\nProvider=%ManufacturerName%\n"
      "[Manufacturer]\n%ManufacturerName%=Standard,NTamd64\n"
      "[Standard.NTamd64]\n%DeviceName%=XoVirtualMonitor_Install, Root\\XoVirtualMonitor\n"
      "[XoVirtualMonitor_Install_UmdfService]\n"
      "ServiceBinary=%12%\\UMDF\\XoVirtualMonitor.so\n"
      "[Strings]\nManufacturerName=\"Xo\"\nDeviceName=\"Xo Virtual Monitor; \"\n";
  w->Add("inf-file", shipped);
  w->Add("inf-file",
         "[Manufacturer]\nM=Models\n[Models]\nName=Install,HW1,HW2\n"
         "[S]\nServiceBinary=\"drv.so\"\n");
  w->Add("inf-file", "[Manufacturer\nbroken");
  w->Add("inf-file",
         "[Manufacturer]\nM=Models\n[Models]\nName=Install,HW\n"
         "[S]\nServiceBinary=..\\..\\evil.so\n");
}

// Frames another instance sends to the primary: start notices and messages, split, and bad
// headers.
void SingleAppSeeds(Writer* w) {
  const auto frame = [](uint8_t kind, uint32_t id, const std::string& message) {
    std::string f(9, '\0');
    f[0] = static_cast<char>(kind);
    for (int i = 0; i < 4; ++i) {
      f[1 + static_cast<size_t>(i)] = static_cast<char>(id >> (24 - 8 * i));
      f[5 + static_cast<size_t>(i)] = static_cast<char>(message.size() >> (24 - 8 * i));
    }
    return f + message;
  };
  const std::string show = frame(2, 4242, "show");
  const std::vector<std::vector<std::string>> sessions = {
      {frame(1, 7, "")},
      {show},
      {frame(1, 7, "") + show, frame(2, 7, "--minimized")},
      {show.substr(0, 4), show.substr(4)},
      {frame(3, 1, "x")},
      {std::string("\x02\0\0\0\x01\x7f\xff\xff\xff")},
  };
  for (const auto& pieces : sessions) {
    std::string s;
    for (const std::string& p : pieces) AppendChunk(&s, p);
    w->Add("singleapp-message", s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  Writer w(argv[1]);
  const std::vector<std::string> texts = MessageTexts();
  for (const std::string& text : texts) w.Add("message", text);
  CommandFrameSeeds(&w, texts);
  StreamPacketSeeds(&w);
  ServerSeeds(&w, texts);
  LobbySeeds(&w);
  AppSessionSeeds(&w, texts);
  AppSessionDepartureSeeds(&w);
  PipeSeeds(&w);
  DeviceLinkSeeds(&w);
  DisplaySeeds(&w);
  KxSeeds(&w);
  HttpSeeds(&w);
  WebReplySeeds(&w);
  ControlSeeds(&w);
  InfSeeds(&w);
  SingleAppSeeds(&w);
  return w.ok() ? 0 : 1;
}
