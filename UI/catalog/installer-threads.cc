#include "UI/catalog/installer-threads.h"

#include <signal.h>
#include <sys/types.h>

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <string>

#include "UI/catalog/catalog-names.h"
#include "platform/kx/log.h"
#include "platform/kxnet/xo-client.h"
#include "platform/trust/trust.h"

namespace {

// A detached signature is 64 bytes; anything much larger is not one.
constexpr int64_t kMaxSignatureBytes = 4096;

// Whether the process still runs: it exists and is not a zombie waiting for its parent.
bool ProcessRunning(qint64 pid) {
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  // "<pid> (<comm>) <state> ...": the name may hold spaces and parentheses.
  const int close = line.lastIndexOf(')');
  if (close < 0 || close + 2 >= line.size()) return true;
  const char state = line.at(close + 2);
  return state != 'Z' && state != 'X';
}

// The signature's download reports no progress, but a stop still aborts it.
int AbortWhenStopped(void* context, double /*fraction*/) {
  return static_cast<AppDowloadThread*>(context)->IsStopped() ? -1 : 0;
}

}  // namespace

int DownloadProgressCallback(void* context, double fraction) {
  auto* thread = static_cast<AppDowloadThread*>(context);
  if (thread->stop_.load()) return -1;
  int percent = kProgressUnknown;
  if (!(fraction < 0.0)) {  // also NaN
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    percent = static_cast<int>(fraction * 99);
  }
  QMetaObject::invokeMethod(thread->row_, catalog_names::kSlotDownloadProgress, Qt::AutoConnection,
                            Q_ARG(int, percent));
  return 0;
}

AppDowloadThread::AppDowloadThread(QObject* row, const QString& url, const QString& file_path)
    : row_(row), url_(url), file_path_(file_path) {}

AppDowloadThread::~AppDowloadThread() {
  Stop();
  wait();
}

QString AppDowloadThread::SignatureUrl(const QString& url) {
  QUrl parsed(url);
  parsed.setPath(parsed.path(QUrl::FullyEncoded) + QLatin1String(trust::kSignatureSuffix),
                 QUrl::TolerantMode);
  return parsed.toString(QUrl::FullyEncoded);
}

void AppDowloadThread::run() {
  const std::string url = url_.toUtf8().toStdString();
  const std::string path = file_path_.toUtf8().toStdString();
  Xo_Client::XoResponse response =
      Xo_Client::XoNet::downLoad(url, path, true, 0, &DownloadProgressCallback, this);
  if (stop_.load()) return;
  if (response.status_code == 200) {
    // The installer is run only with a signature that verifies; fetch it now, so that a missing
    // one shows as a failed download rather than an installer that never starts.
    const QString signature_url = SignatureUrl(url_);
    const std::string signature_path = path + trust::kSignatureSuffix;
    response = Xo_Client::XoNet::downLoad(signature_url.toUtf8().toStdString(), signature_path,
                                          true, kMaxSignatureBytes, &AbortWhenStopped, this);
    if (stop_.load()) return;
    if (response.status_code == 200) {
      QMetaObject::invokeMethod(row_, catalog_names::kSlotDownloadCompleted, Qt::AutoConnection,
                                Q_ARG(QString, file_path_));
      return;
    }
    XO_LOGE("download %s failed, error: %d", signature_url.toUtf8().constData(),
            static_cast<int>(response.status_code));
    QFile::remove(file_path_);
  } else {
    XO_LOGE("download %s failed, error: %d", url.c_str(), static_cast<int>(response.status_code));
  }
  QMetaObject::invokeMethod(row_, catalog_names::kSlotDownloadError, Qt::AutoConnection);
}

AppInstallThread::AppInstallThread(QObject* row, const QString& installer_path, int poll_ms)
    : row_(row), installer_path_(installer_path), poll_ms_(poll_ms > 0 ? poll_ms : 1) {}

AppInstallThread::~AppInstallThread() {
  Stop();
  wait();
}

void AppInstallThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
}

void AppInstallThread::run() {
  qint64 pid = 0;
  const trust::Verdict verdict = trust::VerifyFileTrust(installer_path_.toUtf8().toStdString());
  if (verdict != trust::Verdict::kTrusted) {
    XO_LOGE("installer %s not started: %s", installer_path_.toUtf8().constData(),
            trust::VerdictName(verdict));
  } else {
    // The download leaves the file without execute permission; the owner may run it.
    QFile::setPermissions(installer_path_, QFile::permissions(installer_path_) |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    // Started as a program with no arguments, never through a shell, so that nothing in the
    // path is interpreted.
    if (!QProcess::startDetached(installer_path_, QStringList(), QString(), &pid)) pid = 0;
  }
  pid_.store(pid);
  qDebug() << "[process_install]:" << pid;
  while (pid != 0 && ProcessRunning(pid) && !stop_.load()) {
    qDebug() << "[check_install_finished]:" << pid;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(poll_ms_), [this] { return stop_.load(); });
  }
  if (stop_.load()) return;
  QMetaObject::invokeMethod(row_, catalog_names::kSlotInstallCompleted, Qt::AutoConnection);
}
