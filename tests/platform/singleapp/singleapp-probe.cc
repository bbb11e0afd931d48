// A program built on the single-instance kit, for the kit's tests.
//   singleapp-probe [message [timeout_ms [startup_timeout_ms]]]
// Primary: prints "primary", then "message <id> <text>" for each message (and "started" for each
// secondary start) and quits on the message "quit"; with the message "stall" it blocks its event
// loop instead. Secondary: prints "secondary", sends the message (default "hello"; "big" sends
// one byte over the limit), prints "elapsed <ms>" (from before the kit's construction to the
// send's end) and exits 0 when it was delivered, 3 when not.
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "platform/singleapp/single-application.h"

// Qt's offscreen platform keeps its screen objects until process exit; in sanitizer builds that
// would turn the probe's exit status into the leak checker's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\nleak:libQt5Gui.so\n";
}

int main(int argc, char* argv[]) {
  const QByteArray message = argc > 1 ? QByteArray(argv[1]) : QByteArray("hello");
  const int timeout_ms = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int startup_timeout_ms = argc > 3 ? std::atoi(argv[3]) : 1000;
  QElapsedTimer clock;
  clock.start();
  SingleApplication app(argc, argv, true,
                        SingleApplication::User | SingleApplication::SecondaryNotification,
                        startup_timeout_ms);
  if (app.isSecondary()) {
    std::printf("secondary\n");
    std::fflush(stdout);
    const QByteArray payload =
        message == "big" ? QByteArray(SingleApplication::kMaxMessageBytes + 1, 'x') : message;
    const bool sent = app.sendMessage(payload, timeout_ms);
    std::printf("elapsed %lld\n", static_cast<long long>(clock.elapsed()));
    std::fflush(stdout);
    return sent ? 0 : 3;
  }
  QObject::connect(&app, &SingleApplication::instanceStarted, [] {
    std::printf("started\n");
    std::fflush(stdout);
  });
  QObject::connect(&app, &SingleApplication::receivedMessage,
                   [&app](quint32 id, const QByteArray& text) {
                     std::printf("message %u %s\n", id, text.constData());
                     std::fflush(stdout);
                     if (text == "quit") app.quit();
                   });
  if (message == "stall") {
    std::printf("primary\n");
    std::fflush(stdout);
    ::sleep(30);
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  return app.exec();
}
