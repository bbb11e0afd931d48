#pragma once

#include <chrono>
#include <string>

namespace devcon {

// A crashed or killed driver host is started again, as the OS restarts a crashed driver host
// process: after a pause that doubles with each restart, at most this many times in a window.
inline constexpr std::chrono::milliseconds kFirstRestartDelay{250};
inline constexpr int kMaxRestartsPerWindow = 4;
inline constexpr std::chrono::seconds kRestartWindow{60};

// Whether a driver host answers on the control socket of this platform root.
bool DriverHostAnswers();

// Starts `host_program` under a detached supervisor (own session, standard input from /dev/null,
// output appended to <root>/iddcx/host.log) unless a driver host answers already, and waits up to
// `timeout_ms` for it to answer. True when a host answers.
bool EnsureDriverHost(const std::string& host_program, int timeout_ms);

// The supervisor's body: runs the host and restarts it after an abnormal end (a signal, or an exit
// code other than 0, 2 or 3), with kFirstRestartDelay doubling and at most kMaxRestartsPerWindow
// restarts per kRestartWindow (the restarted host installs the saved nodes again). Ends when the
// host stops cleanly or on SIGTERM/SIGINT/SIGHUP (passed on to the host as SIGTERM). Holds
// <root>/iddcx/supervisor.lock (with its pid) while it runs. Returns its exit code.
int SuperviseDriverHost(const std::string& host_program);

// Stops a running supervisor of this root (and so its host) and waits up to `timeout_ms` for it
// to end. True when none runs any more.
bool StopSupervisor(int timeout_ms);

// Whether device nodes were installed by an earlier run (so a host should serve them).
bool HasSavedNodes();

}  // namespace devcon
