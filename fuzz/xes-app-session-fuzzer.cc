// The host program's application object (XESApp) as devices on the LAN drive it: up to
// app_session::kDevices devices per input, each from an address of its own, talk over loopback TCP
// to the object's own stream server, so that the line of waiting devices, the hello's size on its
// way to the monitor, the rotate command and the input reach the real handlers. The process has a
// network of its own whose one interface is loopback, so the server is reachable from nowhere else.
// The display and input layers run as in the tests: a display registry under a private platform
// root with one virtual monitor published, a fake driver on the driver's pipe (a fresh one per
// input), the recording input backend (there is no X display), and a stand-in DNS-SD library. One
// application object serves the whole run; every input starts with the question before a session
// off (an accepted hello starts its session at once) and the rows' default time.
//
// The input is a sequence of tagged chunks:
//   'D' [index]   the device the next chunks come from (index modulo the devices); device 0 at
//       first. A device whose connection was closed (by either side) connects again for its next
//       chunk.
//   'N'   the device connects again from its address; its older connection stays open
//   'X'   the device's connection closes without a word
//   'P' [act]   the person at the PC: asking on or off, 拒绝全部, the open session disconnected,
//       rows that run out at once, or the line's time moved past a place's return window
//   'W' [ms]   the GUI thread runs on for up to kLongestWaitMs (rows run out meanwhile)
//   'H' [flags][width][height][fps][name]   a hello (the query form when bit 0 of flags is set);
//       the numbers are 32-bit big-endian, signed; the reply's key goes on a new stream connection
//   'R' text   a rotate command whose "angle" member is the text as it stands (any JSON, or junk)
//   'I' [action] text   an input command: the action the byte names (modulo the table) and the
//       text as the rest of its "data" members
//   'F' text   one command frame holding the text
//   'S' bytes  sent on the stream connection (when one is open)
// anything else sends the bytes on the command connection as they stand. After each chunk the
// application's queued handlers run; after a rotate, the display layer's change notice is
// delivered as the display-change subscription delivers it.
//
// Checks, besides the sanitizers: while the command streams hold whole frames only, every frame is
// answered or the connection closed; a hello the application takes while nobody is asked and no
// session is open starts a session, and the first monitor of an input is asked of the driver at
// the hello's size rounded down to multiples of 8 and at its fps. Every place the server gives the
// application (a hello it took) departs exactly once: a departure for a place it never had, or a
// second one, is a finding at once, and once every device has left and the line's time has passed
// every window, each place must have departed. Then the session has ended (no monitor, no audio
// source, the driver's pipe closed).

#include <json/value.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "driver/link/driver-link.h"
#include "fuzz/app-session-input.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "fuzz/xosp-fuzz-client.h"
#include "fuzz/xosp-fuzz-server.h"
#include "platform/display/display-config.h"
#include "platform/kx/interface.h"
#include "tests/support/fake-dnssd/fake-dns-sd.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/qt-pump/qt-pump.h"
#include "tests/support/virtual-monitor/virtual-monitor.h"
#include "tests/support/xes-app/xes-app-harness.h"

namespace {

namespace app_session = xo_fuzz::app_session;
using media_server::Departure;
using media_server::XoSPServer;
using std::chrono::milliseconds;

constexpr auto kReplyWait = milliseconds(200);
// Bounds for what must happen; far beyond what a loaded machine needs.
constexpr auto kAnswerDeadline = milliseconds(5000);
constexpr int kSessionDeadlineMs = 10000;
constexpr int kDriverDeadlineMs = 5000;
// A row's time when the person lets rows run out: well past the making of the row, well within
// a 'W' chunk's longest wait.
constexpr int kShortRowMs = 50;
// The virtual monitor's mode at the start of every input.
constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1080;
// How far the line's clock moves at the end of an input: past every window the line keeps
// (a return, a back-off, a recent session), so that no input inherits one from another.
constexpr int64_t kPastEveryWindowMs =
    std::max({XoSPServer::kReturnMs, XoSPServer::kBackoffMs, XoSPServer::kRecentSessionMs}) + 1000;

// Every place the application's server gave it (a hello it took), and whether it has departed.
// The server's loop thread reports; the input's thread asks.
class PlaceLedger final {
 public:
  void Took(uint64_t session) {
    std::lock_guard<std::mutex> hold(lock_);
    if (previous_.count(session) != 0 || !current_.emplace(session, false).second) {
      xo_fuzz::Fail("a place number given twice");
    }
  }
  void Departed(uint64_t session) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto place = current_.find(session);
    if (place == current_.end()) {
      xo_fuzz::Fail(previous_.count(session) != 0
                        ? "a place departed again after its input had ended"
                        : "a departure reported for a place the application never had");
    }
    if (place->second) xo_fuzz::Fail("a place departed twice");
    place->second = true;
  }
  // Whether every place given so far has departed.
  bool AllDeparted() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::all_of(current_.begin(), current_.end(), [](const auto& p) { return p.second; });
  }
  // Once every place has departed, at the end of an input: a late report about one of them is
  // still recognised during the next input (the run is too long to keep them all).
  void Retire() {
    std::lock_guard<std::mutex> hold(lock_);
    previous_.clear();
    for (const auto& place : current_) previous_.insert(place.first);
    current_.clear();
  }

 private:
  std::mutex lock_;
  std::map<uint64_t, bool> current_;  // this input's places -> departed
  std::set<uint64_t> previous_;       // the places of the input before
};

// The application object with its server's place calls watched: what it gets is what it handles.
class WatchedApp final : public XESApp {
 public:
  WatchedApp(int& argc, char** argv, PlaceLedger* ledger) : XESApp(argc, argv), ledger_(ledger) {}

  bool On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query, int width,
                                 int height, int fps) override {
    const bool taken =
        XESApp::On_Device_ClientConnected(session, name, hello_query, width, height, fps);
    if (taken) ledger_->Took(session);
    return taken;
  }
  void On_Device_ClientDisconnected(uint64_t session, Departure why) override {
    ledger_->Departed(session);
    XESApp::On_Device_ClientDisconnected(session, why);
  }

 private:
  PlaceLedger* const ledger_;  // the fixture's; it outlives the application
};

struct Fixture {
  PlaceLedger ledger;
  std::unique_ptr<xes_app_test::XesAppHarness> harness;
  XESApp* app = nullptr;
};

Fixture* fixture = nullptr;
// The line's clock: moved on by the person's kTimePasses and at the end of an input.
std::atomic<int64_t> line_now_ms{0};
int app_argc = 1;
char app_name[] = "fuzz-app-session";
char* app_argv[] = {app_name, nullptr};

// Runs what the handlers queued to the GUI thread so far.
void RunQueued() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void DeliverDisplayChange(XESApp* app) {
  DisplayChangeMessage message{win32::WM_DISPLAYCHANGE};
  app->nativeEventFilter(QByteArray(xes_app_names::kWindowsGenericMsg), &message, nullptr);
}

std::string Frame(const std::string& text) { return media_server::EncodeCommandFrame(text); }

// One command connection of a device, and whether the server can still tell where its frames
// begin.
struct Connection {
  std::unique_ptr<xo_fuzz::XoSPFuzzClient> client;
  bool whole_frames = true;
  bool dropped = false;  // closed by the device ('X')
};

// One input's devices.
class Devices final {
 public:
  Devices(XESApp* app, xo_test::FakeDriver* driver) : app_(app), driver_(driver) {}

  void Run(const xo_fuzz::Chunk& chunk) {
    const std::string bytes(reinterpret_cast<const char*>(chunk.data), chunk.size);
    const uint8_t first = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
    switch (chunk.tag) {
      case app_session::kDeviceTag:
        device_ = first % app_session::kDevices;
        return;
      case app_session::kReconnectTag:
        Connect();
        Settle(connections_[device_].back());
        return;
      case app_session::kDropTag:
        if (!connections_[device_].empty() && !connections_[device_].back().dropped) {
          connections_[device_].back().dropped = true;
          connections_[device_].back().client->Leave();
        }
        RunQueued();
        return;
      case app_session::kPersonTag:
        Person(static_cast<app_session::PersonAct>(
            first % static_cast<uint8_t>(app_session::PersonAct::kCount)));
        return;
      case app_session::kWaitTag:
        qt_pump::PumpFor(first % app_session::kLongestWaitMs);
        return;
      default:
        break;
    }
    Connection& c = Current();
    switch (chunk.tag) {
      case 'H':
        Hello(c, chunk);
        return;
      case 'R':
        c.client->SendCmd(Frame("{\"type\":" + std::to_string(media_server::kRotate) +
                                ",\"data\":{\"angle\":" + bytes + "}}"));
        Settle(c);
        // The rotation changed the registry's mode: the display layer tells the application.
        DeliverDisplayChange(app_);
        return;
      case 'I':
        c.client->SendCmd(Frame(InputText(bytes)));
        Settle(c);
        return;
      case 'F':
        c.client->SendCmd(Frame(bytes));
        Settle(c);
        return;
      case 'S':
        c.client->SendStream(bytes);
        Settle(c);
        return;
      default:
        c.client->SendCmd(bytes);
        // The server may now be inside a frame: an echo could be swallowed by it.
        c.whole_frames = false;
        Settle(c);
        return;
    }
  }

  // Every connection still open is ended from the device's side.
  void Leave() {
    for (std::vector<Connection>& device : connections_) {
      for (Connection& c : device) {
        if (!c.dropped) c.client->Leave();
      }
    }
  }

 private:
  static std::string InputText(const std::string& bytes) {
    const size_t index = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
    const auto count = static_cast<size_t>(media_server::kInputActionCount);
    std::string text = "{\"type\":" + std::to_string(media_server::kInput) +
                       ",\"data\":{\"action\":\"" + media_server::kInputActionNames[index % count] +
                       "\"";
    if (bytes.size() > 1) text += "," + bytes.substr(1);
    return text + "}}";
  }

  static std::string Address(int device) { return "127.0.0." + std::to_string(1 + device); }

  void Connect() {
    Connection c;
    c.client = std::make_unique<xo_fuzz::XoSPFuzzClient>(app_->server_port(), Address(device_));
    if (!c.client->ok()) {
      const std::string why = std::string("the application's server takes no connection: ") +
                              std::strerror(c.client->connect_error());
      xo_fuzz::Fail(why.c_str());
    }
    connections_[device_].push_back(std::move(c));
  }

  // The device's connection, a new one when it has none that is open.
  Connection& Current() {
    std::vector<Connection>& device = connections_[device_];
    if (device.empty() || device.back().dropped || device.back().client->Closed()) Connect();
    return device.back();
  }

  // Only while every connection holds whole frames is it known that nothing sent is still on
  // its way: no hello is half-read, and every one sent has been answered.
  bool AllWhole() const {
    for (const std::vector<Connection>& device : connections_) {
      for (const Connection& c : device) {
        if (!c.whole_frames) return false;
      }
    }
    return true;
  }

  void Person(app_session::PersonAct act) {
    switch (act) {
      case app_session::PersonAct::kAskOn:
        app_->SetAskBeforeConnect(true);
        break;
      case app_session::PersonAct::kAskOff:
        app_->SetAskBeforeConnect(false);
        break;
      case app_session::PersonAct::kRefuseAll:
        app_->RefuseWaiting();
        break;
      case app_session::PersonAct::kDisconnect:
        app_->CloseClient(0);
        break;
      case app_session::PersonAct::kRowsRunOutSoon:
        app_->set_approval_timeout_ms(kShortRowMs);
        break;
      case app_session::PersonAct::kTimePasses:
        line_now_ms += XoSPServer::kReturnMs + 1000;
        break;
      case app_session::PersonAct::kCount:
        break;
    }
    RunQueued();
  }

  void Hello(Connection& c, const xo_fuzz::Chunk& chunk) {
    uint8_t head[13] = {};
    std::memcpy(head, chunk.data, chunk.size < sizeof head ? chunk.size : sizeof head);
    const bool query = (head[0] & 1) != 0;
    const int width = media_server::ReadBe32Signed(head + 1);
    const int height = media_server::ReadBe32Signed(head + 5);
    const int fps = media_server::ReadBe32Signed(head + 9);
    const std::string name =
        chunk.size > sizeof head
            ? std::string(reinterpret_cast<const char*>(chunk.data) + sizeof head,
                          chunk.size - sizeof head)
            : std::string();
    // Known only while every frame so far was answered: no earlier hello is still on its way.
    // With nobody asked, nothing open and nobody else waiting, a hello the application takes
    // opens its own session; and before any monitor of this input, its monitor is the first.
    const bool own_session = AllWhole() && !app_->ask_before_connect_ && !app_->connected() &&
                             app_->waiting_devices() == 0;
    const bool first_monitor = own_session && !driver_->connected();
    const bool keyed = c.client->Hello(name, width, height, fps, query,
                                       c.whole_frames ? kAnswerDeadline : kReplyWait);
    if (!keyed && c.whole_frames && !c.client->Closed()) {
      xo_fuzz::Fail("a hello on whole frames got no reply and the connection stayed");
    }
    Settle(c);
    if (!keyed || query || width < 1 || height < 1 || !own_session) return;
    // Unless the server ended the client meanwhile (refused, or a stream connection it replaced
    // went, say).
    if (!qt_pump::PumpUntil([&] { return app_->connected() || c.client->Closed(); },
                            kSessionDeadlineMs)) {
      xo_fuzz::Fail("a hello the application takes started no session");
    }
    if (!first_monitor) return;
    // A session the server ended at once may have gone before its monitor reached the driver.
    xo_test::WaitFor([&] { return !driver_->messages().empty() || c.client->Closed(); },
                     kDriverDeadlineMs);
    if (driver_->messages().empty()) {
      if (c.client->Closed()) return;
      xo_fuzz::Fail("the session's monitor never reached the driver");
    }
    const std::optional<xo::MonitorSize> size = xo::MonitorSizeFor(width, height);
    if (!size) xo_fuzz::Fail("the driver was asked for a monitor of a size it does not make");
    const auto expected = xo::EncodeCreateMonitorCommand(
        xo::MakeCreateMonitorCommand(size->width, size->height, static_cast<uint32_t>(fps)));
    if (driver_->messages()[0] != xo_test::Bytes(expected.begin(), expected.end())) {
      xo_fuzz::Fail("the driver was asked for a monitor other than the hello's rounded size");
    }
  }

  // Lets every frame sent so far on `c` be handled, then runs what the handlers queued. Only
  // while the command stream holds whole frames can an echo tell that the server got that far.
  void Settle(Connection& c) {
    if (c.whole_frames && !c.client->Closed() && !c.client->Sync(kAnswerDeadline) &&
        !c.client->Closed()) {
      xo_fuzz::Fail("an echo on whole frames got no answer and the connection stayed");
    }
    RunQueued();
  }

  XESApp* const app_;
  xo_test::FakeDriver* const driver_;
  int device_ = 0;
  // Each device's connections, oldest first.
  std::vector<Connection> connections_[app_session::kDevices];
};

}  // namespace

// Qt's offscreen platform keeps its screen objects until process exit, and fontconfig the fonts
// the first question shown looked up; they would make the end of every run a leak finding. The
// stream server's poller fills a vector that lives in its loop thread's frame for as long as that
// thread runs; every input starts a new server (and thread), and the leak check libFuzzer runs
// after an input once reported that vector's storage (not again in 30000 runs): only a thread the
// check did not stop can hold memory so, not a leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libfontconfig.so\n"
         "leak:media_server::PollPoller::Poll\n";
}

namespace {

// The application ends before the bridge, the bridge before the harness's root goes; once, from
// whichever exit handler runs first.
void EndApplication() {
  if (fixture->harness == nullptr) return;
  fixture->harness->Stop();
  kx::UninitBridge();
  fixture->harness.reset();
}

// The first question shown makes Qt keep a GUI context for the thread in storage whose owner
// goes at exit before a handler registered earlier runs, and the application's end then touches
// it: the end is registered again after it, so that it runs first.
void EndApplicationBeforeTheQuestionsState(XESApp* app) {
  static bool registered = false;
  if (registered || app->approval() == nullptr) return;
  registered = true;
  std::atexit(EndApplication);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Before any thread starts: every thread made from here on shares the loopback-only network.
  xo_fuzz::UseLoopbackOnlyNetwork();
  // The harness's root, and whatever else Qt keeps in the temporary folder, go inside one that
  // goes when the run ends, however it ends.
  const std::string folder = xo_fuzz::TemporaryFolder("app-session");
  if (folder.empty()) xo_fuzz::Fail("no temporary folder");
  setenv("TMPDIR", folder.c_str(), 1);
  fixture = new Fixture;
  xes_app_test::XesAppHarness::Options options;
  options.ui_resources = false;
  fixture->harness = std::make_unique<xes_app_test::XesAppHarness>(options);
  const QString root = fixture->harness->root();
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  setenv("XO_DATA_DIR", (root + "/data").toUtf8().constData(), 1);
  setenv("XO_PRIMARY_DISPLAY_SIZE", "1920x1080", 1);
  if (!fake_dnssd::Install()) xo_fuzz::Fail("the stand-in DNS-SD library does not load");
  if (!virtual_monitor::HoldDriverHostLock()) xo_fuzz::Fail("the driver host's lock is taken");
  fixture->app = fixture->harness->Start(app_argc, app_argv, [](int& argc, char** argv) {
    return std::make_unique<WatchedApp>(argc, argv, &fixture->ledger);
  });
  kx::InitBridge(app_argc, app_argv);
  line_now_ms = QDeadlineTimer::current().deadline();
  fixture->app->set_line_clock([] { return line_now_ms.load(); });
  QMetaObject::invokeMethod(fixture->app, "RestartServer", Qt::DirectConnection);
  if (!fixture->app->has_server()) xo_fuzz::Fail("the application's server does not start");
  std::atexit(EndApplication);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XESApp* app = fixture->app;
  // Every input starts from the same display (the monitor in its first mode, sighted once) and
  // the same person: nobody is asked, and rows get their default time.
  if (!virtual_monitor::PublishVirtualMonitor(kMonitorWidth, kMonitorHeight)) {
    xo_fuzz::Fail("cannot write the display registry");
  }
  DeliverDisplayChange(app);
  app->SetAskBeforeConnect(false);
  app->set_approval_timeout_ms(ConnectApproval::kDefaultTimeoutMs);
  xo_test::FakeDriver driver;
  {
    Devices devices(app, &driver);
    xo_fuzz::ChunkReader reader(data, size, true);
    xo_fuzz::Chunk chunk;
    while (reader.Next(&chunk)) {
      devices.Run(chunk);
      EndApplicationBeforeTheQuestionsState(app);
    }
    devices.Leave();
  }
  // What the server was doing when the devices saw their end is over once a later connection's
  // echo is answered; then the application has heard of every place they took.
  {
    xo_fuzz::XoSPFuzzClient barrier(app->server_port());
    if (!barrier.Sync(kAnswerDeadline)) xo_fuzz::Fail("the server does not answer an echo");
  }
  RunQueued();
  // A place whose device left before it was let in is kept for its return: past that time, and
  // past every other window of the line.
  line_now_ms += kPastEveryWindowMs;
  // Every place departs, and the session and everything it made go with it.
  if (!qt_pump::PumpUntil(
          [&] {
            return fixture->ledger.AllDeparted() && app->has_server() && !app->connected() &&
                   !app->has_monitor() && !app->has_audio_source();
          },
          kSessionDeadlineMs)) {
    if (!fixture->ledger.AllDeparted()) {
      xo_fuzz::Fail("a place the application took never departed");
    }
    xo_fuzz::Fail("the session outlived its client");
  }
  fixture->ledger.Retire();
  if (driver.connected() && !xo_test::WaitFor([&] { return !driver.open(); }, kDriverDeadlineMs)) {
    xo_fuzz::Fail("the monitor's pipe outlived the session");
  }
  return 0;
}
