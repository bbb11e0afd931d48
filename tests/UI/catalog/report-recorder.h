// Stands in for a catalogue row as the receiver of the worker threads' reports: the same slot
// names, recording each report with the thread it ran on.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>
#include <vector>

class ReportRecorder final : public QObject {
  Q_OBJECT

 public:
  std::vector<int> progress;
  std::vector<QString> completed;
  int errors = 0;
  int installs = 0;
  bool all_on_gui_thread = true;

  int reports() const {
    return static_cast<int>(progress.size() + completed.size()) + errors + installs;
  }

 public Q_SLOTS:
  void OnDownloadProgress(int p) {
    Note();
    progress.push_back(p);
  }
  void OnDownloadCompleted(QString path) {
    Note();
    completed.push_back(path);
  }
  void OnDownloadError() {
    Note();
    ++errors;
  }
  void OnInstallCompleted() {
    Note();
    ++installs;
  }

 private:
  void Note() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
      all_on_gui_thread = false;
    }
  }
};
