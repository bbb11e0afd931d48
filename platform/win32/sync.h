// Events, waits and threads of the win32 layer.
//
// Semantics kept from Windows because the callers' logic depends on them:
// - an auto-reset event releases exactly one satisfied wait and resets itself; a manual-reset
//   event stays signalled until ResetEvent;
// - waits take millisecond timeouts measured on CLOCK_MONOTONIC (INFINITE = no limit);
// - a wait with `alertable` true runs the completion routines queued to the calling thread (see
//   pipe.h) and then returns WAIT_IO_COMPLETION; queued routines run before the objects are
//   looked at. A non-alertable wait never runs a completion routine;
// - every wait of a thread, alertable or not, also moves the pipe I/O that this thread started
//   (reads, writes, connects make progress and complete inside it), so I/O needs no helper thread;
// - a thread handle is signalled when its thread has ended.
//
// WaitForMultipleObjects with `wait_all` consumes all objects atomically. At most
// MAXIMUM_WAIT_OBJECTS handles per wait. Pipe, mapping and mutex handles are not waitable
// (WAIT_FAILED, ERROR_INVALID_HANDLE).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <functional>

#include "platform/win32/handle.h"

namespace win32 {

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;

// An unnamed event; null on failure.
HANDLE CreateEvent(bool manual_reset, bool initial_state);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD timeout_ms, bool alertable);
// Returns WAIT_OBJECT_0 + index of the first signalled object (wait_all false), WAIT_OBJECT_0
// (wait_all true), WAIT_TIMEOUT, WAIT_IO_COMPLETION or WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms,
                               bool alertable);

// Waits on nothing: 0 when the time ran out, WAIT_IO_COMPLETION when completion routines ran.
DWORD SleepEx(DWORD timeout_ms, bool alertable);
void Sleep(DWORD timeout_ms);

// Starts a thread running `body`; its handle is signalled when `body` has returned, and its result
// is the exit code. Null on failure. Closing the handle of a running thread waits for it to end;
// a thread must not close its own handle.
HANDLE CreateThread(std::function<DWORD()> body);
// STILL_ACTIVE while the thread runs.
bool GetExitCodeThread(HANDLE thread, DWORD* exit_code);

}  // namespace win32
