#include "core/system/devcon.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <cstdio>
#include <utility>

#include "driver/link/driver-link.h"

namespace {

using xo::kDriverHardwareId;
using xo::kDriverInfFile;

constexpr char kDevconProgram[] = "devcon.exe";

// After a kill, how long the dead child is awaited so its last output is read and it is reaped.
constexpr int kReapMs = 2000;

// All of the output, even past a stray NUL byte (which would end QString::fromUtf8(QByteArray)).
QString Text(const QByteArray& bytes) { return QString::fromUtf8(bytes.constData(), bytes.size()); }

}  // namespace

// The program runs the driver built with it, so the folder follows the build, not the machine:
// an x86-64 build looks in driver/x64 and an arm64 build in driver/arm64, where the build put it.
const char* DriverArchitecture() { return XO_DRIVER_ARCH; }

QString DriverFolder(const QString& application_dir) {
  return QDir::fromNativeSeparators(application_dir) + "/driver/" + DriverArchitecture();
}

QString DriverFolder() { return DriverFolder(QCoreApplication::applicationDirPath()); }

Devcon::Devcon(QString driver_folder, int timeout_ms)
    : driver_folder_(std::move(driver_folder)), timeout_ms_(timeout_ms) {}

QString Devcon::program() const { return driver_folder_ + "/" + kDevconProgram; }

QStringList Devcon::FindArguments() { return {"find", "=display", kDriverHardwareId}; }

QString Devcon::FindCommandLine() const {
  // A shell's single quotes keep everything but a single quote, which closes, escapes and reopens.
  const auto quoted = [](QString word) {
    return "'" + word.replace(QStringLiteral("'"), QStringLiteral("'\\''")) + "'";
  };
  QStringList words{quoted(program())};
  for (const QString& argument : FindArguments()) {
    const bool plain = !argument.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9=_./-]")));
    words << (plain ? argument : quoted(argument));
  }
  return words.join(' ');
}

Devcon::Result Devcon::Run(const QStringList& arguments) const {
  Result result;
  QDeadlineTimer deadline(timeout_ms_);
  QProcess process;
  process.setProgram(program());
  process.setArguments(arguments);
  process.start(QIODevice::ReadWrite);
  if (!process.waitForStarted(static_cast<int>(deadline.remainingTime()))) {
    qWarning().noquote() << "[devcon] cannot start" << program() << ":" << process.errorString();
    return result;
  }
  result.started = true;
  // devcon asks nothing; an answered end of input keeps a tool that waits for it from hanging.
  process.closeWriteChannel();
  if (!process.waitForFinished(static_cast<int>(deadline.remainingTime()))) {
    result.timed_out = true;
    qWarning().noquote() << "[devcon]" << arguments.join(' ') << "did not finish within"
                         << timeout_ms_ << "ms; killed";
    process.kill();
    process.waitForFinished(kReapMs);
  }
  result.exit_code =
      process.exitStatus() == QProcess::NormalExit && !result.timed_out ? process.exitCode() : -1;
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}

bool Devcon::InstallDriver() const {
  const Result result =
      Run({"/r", "install", driver_folder_ + "/" + kDriverInfFile, kDriverHardwareId});
  const QString out = Text(result.out);
  qDebug() << result.exit_code;
  qDebug() << "out:" << out;
  qDebug() << "err:" << result.err;
  return out.contains(QStringLiteral("Drivers installed successfully"));
}

bool Devcon::FindDevice() const {
  static const QRegularExpression kFound(QStringLiteral("\\d+ matching device\\(s\\) found"));
  const Result result = Run(FindArguments());
  return kFound.match(Text(result.out)).hasMatch();
}

bool Devcon::RemoveDevice() const {
  // The removal is what a user asks for from a terminal: devcon's own result lines ("1 device(s)
  // were removed.") go to standard output as they are, and a failure says why on standard error.
  const Result result = Run({"remove", kDriverHardwareId});
  std::fwrite(result.out.constData(), 1, static_cast<size_t>(result.out.size()), stdout);
  std::fflush(stdout);
  if (result.started && !result.timed_out && result.exit_code == 0) return true;
  std::fprintf(stderr, "XoExtendScreen: the virtual display could not be removed (%s)\n",
               !result.started    ? "devcon did not start"
               : result.timed_out ? "devcon did not finish in time"
                                  : "devcon failed");
  std::fwrite(result.err.constData(), 1, static_cast<size_t>(result.err.size()), stderr);
  return false;
}

bool DevconInstallDriver() { return Devcon(DriverFolder(), kDevconTimeoutMs).InstallDriver(); }

bool DevconFindDevice() { return Devcon(DriverFolder(), kDevconTimeoutMs).FindDevice(); }

bool DevconRemoveDevice() { return Devcon(DriverFolder(), kDevconTimeoutMs).RemoveDevice(); }
