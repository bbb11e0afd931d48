/*
 * Routes Qt's messages into the program's log: each one, as UTF-8, goes to the bridge's logger at
 * the matching level, with critical and fatal both logged as errors. Without a bridge, warnings
 * and worse go raw to standard error and the rest is dropped. A fatal message then aborts.
 */
#include "UI/qt-message-log.h"

#include <unistd.h>

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>
#include <cstdlib>

#include "platform/kx/log.h"

namespace {

void ToLog(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
  const QByteArray text = message.toUtf8();
  ::kx::Interface* const bridge = CD;
  if (bridge != nullptr) {
    switch (type) {
      case QtDebugMsg:
        XO_LOG_TO_(bridge->logger, ::kx::kLogDebug, "D", "%s", text.constData());
        break;
      case QtInfoMsg:
        XO_LOG_TO_(bridge->logger, ::kx::kLogInfo, "I", "%s", text.constData());
        break;
      case QtWarningMsg:
        XO_LOG_TO_(bridge->logger, ::kx::kLogWarning, "W", "%s", text.constData());
        break;
      case QtCriticalMsg:
      case QtFatalMsg:
        XO_LOG_TO_(bridge->logger, ::kx::kLogError, "E", "%s", text.constData());
        break;
    }
  } else if (type != QtDebugMsg && type != QtInfoMsg) {
    // Text and newline go out in one write call, so another thread's output cannot land between
    // them.
    const QByteArray line = text + '\n';
    [[maybe_unused]] const ssize_t n =
        ::write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
  }
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

void RouteQtMessagesToLog() { qInstallMessageHandler(&ToLog); }
