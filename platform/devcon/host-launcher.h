#pragma once

#include <chrono>
#include <string>

namespace devcon {

// A host that stops answering its control socket (stuck, not ended) counts as crashed: it is
// asked every `ping_period` and killed once it has not answered for `unanswered_limit` since it
// started or last answered. The limit is long: the socket serves one request at a time, and
// installing or removing a device may hold it for seconds.
struct LivenessCheck {
  std::chrono::milliseconds ping_period{2000};
  std::chrono::milliseconds unanswered_limit{20000};
};

// The check a supervisor that devcon starts uses: the defaults, unless XO_IDD_UNANSWERED_LIMIT_MS
// names another limit (tests that hang a host make it short); the pings then come at least four
// times within the limit.
inline constexpr char kUnansweredLimitEnv[] = "XO_IDD_UNANSWERED_LIMIT_MS";
LivenessCheck LivenessFromEnvironment();

// Whether a driver host answers on the control socket of this platform root.
bool DriverHostAnswers();
// The same, but a host that its supervisor is restarting is waited for, up to `timeout_ms`.
bool RunningDriverHostAnswers(int timeout_ms);

// The driver host program's switches for its supervisor's two jobs: supervising (the process
// then names itself in `ps` as the host program's supervisor) and taking off the X desktop what a
// host that ended left there, as a starting host does first.
inline constexpr char kSuperviseSwitch[] = "--supervise";
inline constexpr char kCleanUpSwitch[] = "--clean-up";

// Starts `host_program --supervise` detached (own session, standard input from /dev/null,
// output appended to <root>/iddcx/host.log) unless a driver host answers already, and waits up to
// `timeout_ms` for it to answer. True when a host answers.
bool EnsureDriverHost(const std::string& host_program, int timeout_ms);

// The supervisor's body: runs the host and restarts it after an abnormal end (a signal, an exit
// code other than 0, 2 or 3, or no answer, see LivenessCheck) as RestartLimit allows (the
// restarted host installs the saved nodes again). Ends when the host stops cleanly, when another
// host serves the root already, or on SIGTERM/SIGINT/SIGHUP (passed on to the host as SIGTERM;
// killed when it has not ended after kStopGrace). When it gives up on a host that keeps ending, it
// marks the host failed (display::MarkDriverHostFailed, which the host program reads) and runs
// `host_program --clean-up` for at most kCleanUpLimit, so no monitor of the last host stays on the
// desktop; a supervisor that starts clears the mark. Holds <root>/iddcx/supervisor.lock (with its
// pid) while it runs. Returns its exit code.
inline constexpr std::chrono::seconds kStopGrace{10};
inline constexpr std::chrono::seconds kCleanUpLimit{10};
int SuperviseDriverHost(const std::string& host_program, const LivenessCheck& liveness = {});

// Stops a running supervisor of this root (and so its host) and waits up to `timeout_ms` for it
// to end. True when none runs any more.
bool StopSupervisor(int timeout_ms);

// Stops the driver host of this root and its supervisor (first, as it would start the host
// again), waiting up to `timeout_ms` for each. True when neither runs any more; what failed is
// said on standard error.
bool StopDriverHost(int timeout_ms);

// Tells the running driver host which X desktop session runs the host program now (DISPLAY, and
// the X authority as Xlib finds it): devcon runs at each start of the host program, so a host that
// outlived a log-out follows the user into the next session. False when there is no display or
// the host refused it.
bool HandOverSession();

// Whether device nodes were installed by an earlier run (so a host should serve them).
bool HasSavedNodes();

}  // namespace devcon
