// Whether a local X server answers at all, asked without Xlib.
//
// Xlib's XOpenDisplay waits without a limit for the server's greeting, and a server that stopped
// (SIGSTOP, a debugger) accepts the connection and never sends it. A thread people wait on (the
// GUI thread) first sends a bare connection setup over a socket of its own and waits a bounded
// time for any answer (refused, accepted or asking for authentication alike): a server that is
// slow to greet then costs that thread the bound, never the rest of the session.
//
// Thread safety: may be called from any thread; uses no Xlib state and no lock.
#pragma once

namespace display {

// `display_name` as in DISPLAY (":N", ":N.S", "unix:N"). True when the server greets within
// `timeout_ms`; true as well for a name this probe cannot reach by itself (a TCP display), which
// is left to Xlib. False when nothing listens or no answer came in time.
bool XServerAnswers(const char* display_name, int timeout_ms);

}  // namespace display
