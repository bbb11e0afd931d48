#pragma once

#include <string>

namespace devcon {

// Whether a driver host answers on the control socket of this platform root.
bool DriverHostAnswers();

// Starts `host_program` as a detached daemon (own session, standard input from /dev/null, output
// appended to <root>/iddcx/host.log) unless a driver host answers already, and waits up to
// `timeout_ms` for it to answer. True when a host answers.
bool EnsureDriverHost(const std::string& host_program, int timeout_ms);

// Whether device nodes were installed by an earlier run (so a host should serve them).
bool HasSavedNodes();

}  // namespace devcon
