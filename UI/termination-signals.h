// TerminationSignals: SIGTERM and SIGINT ask the program to end the normal way: the request runs
// on the GUI thread (the application object tells a connected phone and ends the event loop), and
// the application object's destructor and the bridge library's release then save the settings.
//
// The signal handler only writes a byte to a socket pair; a QSocketNotifier on the GUI thread
// reads it and makes the request. A signal that arrives before the loop runs is kept and acted on
// when it starts. One instance per process, created and destroyed on the GUI thread.
//
// The handlers stay installed until the process ends, also after the object is gone: a terminal's
// Ctrl-C reaches every process of its group and a script that runs the program passes it on as a
// TERM as well, so further signals arrive while the program shuts down; the default action would
// kill it before the settings are saved (they are written when the bridge library is released at
// exit). Once the object is gone a signal changes nothing; SIGKILL still ends a stuck shutdown.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  // request: what a termination signal asks for, on the GUI thread; called for each signal that
  // arrives while the object lives.
  explicit TerminationSignals(std::function<void()> request, QObject* parent = nullptr);
  // Stops acting on signals; the handlers stay (see above).
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  bool installed() const { return notifier_ != nullptr; }

 private:
  void OnSignal();

  std::function<void()> request_;
  QSocketNotifier* notifier_ = nullptr;  // child of this object
};
