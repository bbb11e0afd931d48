// The host program's application object (XESApp) as a device on the LAN drives it: one client
// session per input over loopback TCP against the object's own stream server, so that the hello's
// size on its way to the monitor, the rotate command and the input reach the real handlers. The
// display and input layers run as in the tests: a display registry under a private platform root
// with one virtual monitor published, a fake driver on the driver's pipe (a fresh one per input),
// the recording input backend (there is no X display), and a stand-in DNS-SD library. One
// application object serves the whole run; the question before a session is off, so an accepted
// hello starts its session at once.
//
// The input is a sequence of tagged chunks:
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
// Checks, besides the sanitizers: while the command stream holds whole frames only, every frame is
// answered or the connection closed; a hello the application takes (not a query, at least 1x1)
// starts its session, and the first monitor of an input is asked of the driver at the hello's size
// rounded down to multiples of 8 and at its fps; when the client leaves, every place in the line
// the application took departs once (none it never had), and the session ends (no monitor, no
// audio source, the driver's pipe closed).

#include <json/value.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "UI/xes-app-names.h"
#include "UI/xes-app.h"
#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "driver/link/driver-link.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "fuzz/xosp-fuzz-client.h"
#include "platform/display/display-config.h"
#include "platform/kx/interface.h"
#include "tests/support/fake-dnssd/fake-dns-sd.h"
#include "tests/support/fake-driver/fake-driver.h"
#include "tests/support/qt-pump/qt-pump.h"
#include "tests/support/virtual-monitor/virtual-monitor.h"
#include "tests/support/xes-app/xes-app-harness.h"

namespace {

using std::chrono::milliseconds;

constexpr auto kReplyWait = milliseconds(200);
// Bounds for what must happen; far beyond what a loaded machine needs.
constexpr auto kAnswerDeadline = milliseconds(5000);
constexpr int kSessionDeadlineMs = 10000;
constexpr int kDriverDeadlineMs = 5000;
// The virtual monitor's mode at the start of every input.
constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1080;

struct Fixture {
  std::unique_ptr<xes_app_test::XesAppHarness> harness;
  XESApp* app = nullptr;
};

Fixture* fixture = nullptr;
// The line's clock: moved on once a client has left, so a place kept for its return goes at once.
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

// One input's session.
class Session final {
 public:
  Session(XESApp* app, xo_test::FakeDriver* driver)
      : app_(app), driver_(driver), client_(app->server_port()) {
    if (!client_.ok()) {
      const std::string why = std::string("the application's server takes no connection: ") +
                              std::strerror(client_.connect_error());
      xo_fuzz::Fail(why.c_str());
    }
  }

  void Run(const xo_fuzz::Chunk& chunk) {
    const std::string bytes(reinterpret_cast<const char*>(chunk.data), chunk.size);
    switch (chunk.tag) {
      case 'H':
        Hello(chunk);
        return;
      case 'R':
        client_.SendCmd(Frame("{\"type\":" + std::to_string(media_server::kRotate) +
                              ",\"data\":{\"angle\":" + bytes + "}}"));
        Settle();
        // The rotation changed the registry's mode: the display layer tells the application.
        DeliverDisplayChange(app_);
        return;
      case 'I':
        client_.SendCmd(Frame(InputText(bytes)));
        Settle();
        return;
      case 'F':
        client_.SendCmd(Frame(bytes));
        Settle();
        return;
      case 'S':
        client_.SendStream(bytes);
        Settle();
        return;
      default:
        client_.SendCmd(bytes);
        // The server may now be inside a frame: an echo could be swallowed by it.
        whole_frames_ = false;
        Settle();
        return;
    }
  }

  void Leave() { client_.Leave(); }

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

  void Hello(const xo_fuzz::Chunk& chunk) {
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
    // Known only while every frame so far was answered: no earlier hello is still on its way,
    // and none made a monitor yet.
    const bool first_monitor = whole_frames_ && !app_->connected() && !driver_->connected();
    const bool keyed = client_.Hello(name, width, height, fps, query,
                                     whole_frames_ ? kAnswerDeadline : kReplyWait);
    if (!keyed && whole_frames_ && !client_.Closed()) {
      xo_fuzz::Fail("a hello on whole frames got no reply and the connection stayed");
    }
    Settle();
    if (!keyed || query || width < 1 || height < 1) return;
    // Unless the server ended the client meanwhile (a stream connection it replaced went, say).
    if (!qt_pump::PumpUntil([&] { return app_->connected() || client_.Closed(); },
                            kSessionDeadlineMs)) {
      xo_fuzz::Fail("a hello the application takes started no session");
    }
    if (!first_monitor) return;
    // A session the server ended at once may have gone before its monitor reached the driver.
    xo_test::WaitFor([&] { return !driver_->messages().empty() || client_.Closed(); },
                     kDriverDeadlineMs);
    if (driver_->messages().empty()) {
      if (client_.Closed()) return;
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

  // Lets every frame sent so far be handled, then runs what the handlers queued. Only while the
  // command stream holds whole frames can an echo tell that the server got that far.
  void Settle() {
    if (whole_frames_ && !client_.Closed() && !client_.Sync(kAnswerDeadline) && !client_.Closed()) {
      xo_fuzz::Fail("an echo on whole frames got no answer and the connection stayed");
    }
    RunQueued();
  }

  XESApp* const app_;
  xo_test::FakeDriver* const driver_;
  xo_fuzz::XoSPFuzzClient client_;
  bool whole_frames_ = true;
};

}  // namespace

// Qt's offscreen platform keeps its screen objects until process exit; they would make the end of
// every run a leak finding. The stream server's poller fills a vector that lives in its loop
// thread's frame for as long as that thread runs; every input starts a new server (and thread), and
// the leak check libFuzzer runs after an input once reported that vector's storage (not again in
// 30000 runs): only a thread the check did not stop can hold memory so, not a leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:media_server::PollPoller::Poll\n";
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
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
  fixture->app = fixture->harness->Start(app_argc, app_argv);
  kx::InitBridge(app_argc, app_argv);
  line_now_ms = QDeadlineTimer::current().deadline();
  fixture->app->set_line_clock([] { return line_now_ms.load(); });
  QMetaObject::invokeMethod(fixture->app, "RestartServer", Qt::DirectConnection);
  if (!fixture->app->has_server()) xo_fuzz::Fail("the application's server does not start");
  // The application ends before the bridge, the bridge before the harness's root goes.
  std::atexit([] {
    fixture->harness->Stop();
    kx::UninitBridge();
    fixture->harness.reset();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XESApp* app = fixture->app;
  // Every input starts from the same display: the monitor in its first mode, sighted once.
  if (!virtual_monitor::PublishVirtualMonitor(kMonitorWidth, kMonitorHeight)) {
    xo_fuzz::Fail("cannot write the display registry");
  }
  DeliverDisplayChange(app);
  const uint64_t departures = app->departures();
  const uint64_t places = app->places_taken();
  xo_test::FakeDriver driver;
  {
    Session session(app, &driver);
    xo_fuzz::ChunkReader reader(data, size, true);
    xo_fuzz::Chunk chunk;
    while (reader.Next(&chunk)) session.Run(chunk);
    session.Leave();
  }
  // What the server was doing when this client saw its end is over once a later connection's
  // echo is answered; then the application has heard of every place this client took.
  {
    xo_fuzz::XoSPFuzzClient barrier(app->server_port());
    if (!barrier.Sync(kAnswerDeadline)) xo_fuzz::Fail("the server does not answer an echo");
  }
  RunQueued();
  // A place whose device left before it was let in is kept for its return: past that time.
  line_now_ms += media_server::XoSPServer::kReturnMs + 1000;
  // Every place the application took departs once, and none it never had; the session and
  // everything it made go with it.
  if (!qt_pump::PumpUntil(
          [&] {
            return app->departures() - departures == app->places_taken() - places &&
                   app->has_server() && !app->connected() && !app->has_monitor() &&
                   !app->has_audio_source();
          },
          kSessionDeadlineMs)) {
    if (app->departures() - departures > app->places_taken() - places) {
      xo_fuzz::Fail("a departure reported for a place the application never had");
    }
    xo_fuzz::Fail("the session outlived its client");
  }
  if (driver.connected() && !xo_test::WaitFor([&] { return !driver.open(); }, kDriverDeadlineMs)) {
    xo_fuzz::Fail("the monitor's pipe outlived the session");
  }
  return 0;
}
