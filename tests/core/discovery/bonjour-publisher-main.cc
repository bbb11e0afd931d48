// A second instance of the host's announcement, for tests: publishes one service and keeps it
// until its standard input closes.
//
//   xo_bonjour_publisher NAME REGTYPE PORT
//
// Prints "announced <name>" once the daemon has confirmed the registration (the name may differ
// from NAME after a conflict), and "refused" when it could not register.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "core/discovery/bonjour-server-impl.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAME REGTYPE PORT\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  auto server = CreateBonjourServer(argv[1], argv[2], std::atoi(argv[3]));
  auto& impl = static_cast<BonjourServerImpl&>(*server);
  if (!impl.registering()) {
    std::printf("refused\n");
    std::fflush(stdout);
  }

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&]() {
    if (impl.registered_name().empty()) return;
    std::printf("announced %s\n", impl.registered_name().c_str());
    std::fflush(stdout);
    poll.stop();
  });
  poll.start(20);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&]() {
    char buffer[64];
    if (read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) app.quit();
  });
  const int rc = app.exec();
  server.reset();
  return rc;
}
