// The host program's entry: network start-up, the application object, hand-over of a repeated
// start to the running instance, the bridge library and the web client, the "--uninstall"
// switch, application information, the service module, the instance mutex and the event loop.
#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "UI/about/about-names.h"
#include "UI/app-info.h"
#include "UI/catalog/catalog-resources.h"
#include "UI/main-window-resources/main-window-resources.h"
#include "UI/qt-message-log.h"
#include "UI/resources/ui-resources.h"
#include "UI/settings/settings-resources.h"
#include "UI/termination-signals.h"
#include "UI/widgets/widgets-resources.h"
#include "UI/winsock-guard.h"
#include "UI/xes-app.h"
#include "core/system/devcon.h"
#include "platform/kx/kx.h"
#include "platform/kxnet/xo-client.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/win32/named-mutex.h"

namespace {

constexpr int kShowMessageTimeoutMs = 3000;

// Held until the process ends: a running primary instance owns the name.
win32::HANDLE g_instance_mutex = nullptr;

// Replies and signals of the bridge library run on the GUI thread.
void PostToGuiThread(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;  // the program is ending; nobody waits for the reply
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

// The pictures of each window library: a static library's resources are left out of the program
// unless they are registered.
void InitComponentResources() {
  InitWidgetsResources();
  InitMainWindowResources();
  InitAboutResources();
  InitCatalogResources();
  InitSettingsResources();
}

// Whether this run only removes the device (the program's first argument is the switch).
bool IsUninstallRun(int argc, char** argv) {
  return argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String(kUninstallSwitch);
}

int RunPrimary(XESApp& app, TerminationSignals& termination, int argc, char** argv) {
  kx::InitBridge(argc, argv);
  std::atexit(kx::UninitBridge);
  if (CD != nullptr) CD->setPoster(PostToGuiThread);
  // SIGTERM, SIGINT and SIGHUP end the program as closing its window does: the phone is told, the
  // settings are saved and the loop below ends.
  termination.Attach([&app] { app.CloseProgram(); },
                     [] { return CD != nullptr && CD->config->flush(); },
                     [&app] { app.TellEveryDevice(); });

  Xo_Client::Init(WebHost());

  if (IsUninstallRun(argc, argv)) return DevconRemoveDevice() ? 0 : 1;

  if (CD != nullptr) RegisterApplicationInfo(CD->appInfo);

  const char* modules[] = {kxportal::kPortalModuleName};
  kx::LoadModules(modules, 1, true);

  g_instance_mutex = win32::CreateMutex(false, kInstanceMutexName);

  const int exit_code = app.exec();
  // What follows may wait on the display server or the driver host: bounded from here.
  termination.LoopEnded();
  // From here on nothing runs the GUI thread's queue: late replies are dropped.
  if (CD != nullptr) CD->setPoster([](std::function<void()>) {});
  return exit_code;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The removal shows no window, and works where no display can be reached (a terminal over ssh,
  // a machine being cleaned up): its application object needs no window system.
  if (IsUninstallRun(argc, argv)) qputenv("QT_QPA_PLATFORM", "offscreen");
  // What the program says on standard output goes out a whole line at a time, in order with what
  // other threads write, also into a file or a pipe (which would otherwise hold it in a block).
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  RouteQtMessagesToLog();
  // First: a stop asked for during the start is kept, and the way out is bounded to the end.
  TerminationSignals termination;
  auto winsock = std::make_unique<WinsockGuard>();
  auto app = std::make_unique<XESApp>(argc, argv);
  // Style sheets, pictures and the font for the Chinese texts, before any window is made.
  InitUiResources();
  InitComponentResources();
  int exit_code = 0;
  if (app->isSecondary() && IsUninstallRun(argc, argv)) {
    // The running program holds the device (a phone's monitor, the driver link): it is removed
    // only once the program has ended.
    std::fprintf(stderr,
                 "XoExtendScreen: cannot remove the virtual display while the program runs; end "
                 "it first\n");
    exit_code = 1;
  } else if (app->isSecondary()) {
    // Nothing else of the program starts in a second instance. Whoever started it is told where
    // the program went, and the start still counts as done: the user's program runs.
    if (app->sendMessage("show", kShowMessageTimeoutMs)) {
      std::printf("XoExtendScreen: already running; its window was brought to the front\n");
    } else {
      std::fprintf(stderr, "XoExtendScreen: already running, but it did not answer within %d ms\n",
                   kShowMessageTimeoutMs);
    }
  } else {
    exit_code = RunPrimary(*app, termination, argc, argv);
  }
  app.reset();
  winsock.reset();
  // kx::UninitBridge runs at process exit, after the application object is gone.
  return exit_code;
}
