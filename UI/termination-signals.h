// TerminationSignals: SIGTERM, SIGINT and SIGHUP ask the program to end the normal way, and a
// stop, however it was asked for, is bounded.
//
// The signal handler only writes the signal and its sender to a socket pair; the object's own
// thread reads them. At the first request the thread tells every device at once itself (the GUI
// thread may be held up by the window's own X connection while the X server is stopped); the
// request is said on standard error and run on the GUI thread (the application object saves the
// settings and ends the event loop), and the stop bound starts. The stop bound also starts when the
// event loop ends for any other reason (the window closed). When the bound runs out, or a sender
// asks again while the stop is under way (a second Ctrl-C, a second TERM), the thread saves the
// settings and ends the process at once with status 0: a display server or driver host that stopped
// answering cannot hold the program.
//
// One Ctrl-C in a terminal often arrives twice, from different senders: the terminal sends it to
// the whole foreground group, and a script that runs the program (scripts/run.sh) passes what it
// got on as a TERM. So only a sender that asked before makes a request a repeat, and never by a
// hang-up: a closed terminal hangs the program up more than once (the kernel at the close and when
// the terminal's shell ends, the shell itself), and nobody at it can ask again.
//
// The handlers stay installed until the process ends, also after the object is gone (a late
// signal then only fills the socket pair's buffer): the default action would kill the program
// before the bridge library's release at exit. SIGKILL still ends anything.
//
// Threads: created first in main and destroyed last (its thread is joined then), on the GUI
// thread; Attach and LoopEnded on the GUI thread. One instance per process.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

class TerminationSignals final {
 public:
  // How long a stop may take from the request (or the event loop's end) to the process's end:
  // within the 5 s the README promises from the request to the end of scripts/run.sh, with room
  // for the process's own end and the script's, which on a loaded machine take most of a second
  // each.
  static constexpr int kStopBoundMs = 3000;

  TerminationSignals();
  // Ends the thread; the handlers stay (see above).
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Once the application object and the settings exist. request: what a termination signal asks
  // for, run on the GUI thread once per stop. save: writes the settings; called on this object's
  // thread before it ends the process. tell: tells every device the program holds that it ends;
  // called on this object's thread at the first request, before the request is posted. A request
  // that came earlier is acted on now.
  void Attach(std::function<void()> request, std::function<bool()> save,
              std::function<void()> tell);
  // The event loop has ended: the stop bound runs from now on unless it runs already, and no
  // further request goes to the GUI thread nor tell to the application object (which goes next).
  void LoopEnded();

 private:
  void Run();
  // Under mu_.
  void StartBound();
  void PostRequest();
  [[noreturn]] void EndNow(const char* why);

  std::mutex mu_;
  std::function<void()> request_;  // guarded by mu_
  std::function<bool()> save_;     // guarded by mu_
  std::function<void()> tell_;     // guarded by mu_, and called under it
  bool told_ = false;              // guarded by mu_
  bool requested_ = false;         // guarded by mu_: a signal asked for the stop
  bool posted_ = false;            // guarded by mu_: the request went to the GUI thread
  bool loop_ended_ = false;        // guarded by mu_
  std::set<long> senders_;         // guarded by mu_: who asked for this stop
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mu_
  int wake_[2] = {-1, -1};  // [1] written by the owner to wake the thread (a change or the end)
  bool quit_ = false;       // guarded by mu_
  std::thread thread_;      // last: starts once everything above exists
};
