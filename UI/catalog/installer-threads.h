// The two worker threads of a catalogue row: AppDowloadThread downloads an installer (and its
// detached signature) into files, AppInstallThread checks the installer's signature, starts it as
// a program and waits until its process has ended.
//
// Each is created without a Qt parent by its row, one object per download or install, and
// started once. run() reads only the members set at construction and the stop flag. Reports go
// to the row only by queued invocation of its slots by name ("OnDownloadProgress(int)",
// "OnDownloadCompleted(QString)", "OnDownloadError()", "OnInstallCompleted()"); the threads never
// touch widgets. Stop() may be called from any thread (the row's destructor calls it and then
// waits): after it, nothing more is reported.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>

// What the row is told while the download's size is not known.
constexpr int kProgressUnknown = -1;

// The download's progress function: context is the AppDowloadThread. Returns -1 (abort) once the
// thread is stopped, else reports int(fraction * 99) (kProgressUnknown for a negative fraction,
// the size not known yet) to the row and returns 0.
int DownloadProgressCallback(void* context, double fraction);

class AppDowloadThread final : public QThread {
  Q_OBJECT

 public:
  // row: receives the reports; not owned, must outlive the thread's run (the row waits for it).
  // file_path: the download file; its signature goes to file_path + ".sig", fetched from the
  // URL with ".sig" appended to its path.
  AppDowloadThread(QObject* row, const QString& url, const QString& file_path);
  ~AppDowloadThread() override;
  AppDowloadThread(const AppDowloadThread&) = delete;
  AppDowloadThread& operator=(const AppDowloadThread&) = delete;

  void Stop() { stop_.store(true); }
  bool IsStopped() const { return stop_.load(); }

  // The signature's URL for an installer URL (query and fragment kept after the new path).
  static QString SignatureUrl(const QString& url);

 protected:
  void run() override;

 private:
  friend int DownloadProgressCallback(void* context, double fraction);

  std::atomic<bool> stop_{false};
  QObject* const row_;
  const QString url_;
  const QString file_path_;
};

class AppInstallThread final : public QThread {
  Q_OBJECT

 public:
  // row: as above. installer_path: the installer, its signature beside it (".sig").
  // poll_ms: how often the wait looks at the installer's process.
  AppInstallThread(QObject* row, const QString& installer_path, int poll_ms = 1000);
  ~AppInstallThread() override;
  AppInstallThread(const AppInstallThread&) = delete;
  AppInstallThread& operator=(const AppInstallThread&) = delete;

  // Ends the wait at once; nothing more is reported.
  void Stop();
  bool IsStopped() const { return stop_.load(); }
  // The installer's process id once started (0 before, or when it was not started).
  qint64 Pid() const { return pid_.load(); }

 protected:
  void run() override;

 private:
  std::atomic<bool> stop_{false};
  QObject* const row_;
  const QString installer_path_;
  const int poll_ms_;
  std::atomic<qint64> pid_{0};
  std::mutex mutex_;  // guards nothing but the wait below
  std::condition_variable wake_;
};
