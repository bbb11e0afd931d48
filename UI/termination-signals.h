// TerminationSignals: SIGTERM and SIGINT end the Qt event loop the normal way (exit code 0), so
// the application object's destructor and the bridge library's release run and save the
// settings.
//
// The signal handler only writes a byte to a socket pair; a QSocketNotifier on the GUI thread
// reads it and quits the loop. A signal that arrives before the loop runs is kept and acted on
// when it starts. One instance per process, created and destroyed on the GUI thread; the default
// actions come back when it is destroyed.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  bool installed() const { return notifier_ != nullptr; }

 private:
  void OnSignal();

  QSocketNotifier* notifier_ = nullptr;  // child of this object
};
