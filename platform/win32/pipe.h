// Overlapped named pipes of the win32 layer.
//
// A pipe named "\\.\pipe\<name>" is an AF_UNIX stream socket at <root>/pipe/<name> (root from
// platform-root.h), plus a lock file <root>/pipe/<name>.lock that the server end holds for its
// life. Only byte-mode, duplex, overlapped pipes with one instance exist, which is all the system
// uses.
//
// Behaviour kept from Windows:
// - one instance: CreateNamedPipe fails with ERROR_PIPE_BUSY while another server end of the
//   name exists. While a client is connected, a second CreateFile fails with ERROR_PIPE_BUSY;
//   WaitNamedPipe fails at once (ERROR_FILE_NOT_FOUND) when no server end exists and fails with
//   ERROR_SEM_TIMEOUT after its timeout while the instance is busy;
// - ConnectNamedPipe, ReadFileEx and WriteFileEx start an operation and do at once what can be
//   done without blocking; the rest happens inside any wait (sync.h) of the thread that started
//   it. A read completes as soon as some bytes arrived, a write when all its bytes are written.
//   ReadFileEx/WriteFileEx completion routines are queued to that thread and run only in its
//   alertable waits, never inside the call that started them; ConnectNamedPipe signals the
//   OVERLAPPED's hEvent instead;
// - at most one read and one write are outstanding per handle (a second one fails with
//   ERROR_INVALID_PARAMETER);
// - CancelIoEx and CloseHandle end outstanding operations at once: their completion routines are
//   queued (ERROR_OPERATION_ABORTED, bytes 0) and the buffers are no longer touched after the call
//   returns. The routines still need an alertable wait of the issuing thread to run;
// - a thread that ends discards the routines queued to it and cancels the I/O it started;
// - end of stream completes a read with ERROR_BROKEN_PIPE.
//
// Access rule (see platform-root.h): the socket is mode 0660, and both ends check the peer's
// credentials (SO_PEERCRED) when they meet. A client that finds a server end of a foreign user
// fails CreateFile with ERROR_ACCESS_DENIED; a client that the server end refuses (checked when
// the server accepts it) sees its first read fail with ERROR_ACCESS_DENIED and never reaches the
// server's reader.
//
// Thread safety: any thread may call any function; operations belong to the thread that started
// them, as described above.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/handle.h"

namespace win32 {

// Zero it before each use. While an operation is pending, Internal is STATUS_PENDING; at
// completion Internal holds the Win32 error (0 = success) and InternalHigh the bytes moved.
struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  HANDLE hEvent;  // signalled when a ConnectNamedPipe completes; may be null
};

inline constexpr std::uintptr_t STATUS_PENDING = 0x103;

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

inline constexpr char kPipePathPrefix[] = "\\\\.\\pipe\\";

// CreateNamedPipe flags; only the combinations the system uses are accepted.
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

// CreateFile values for opening a pipe's client end.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;

// The server end. `path` is "\\.\pipe\<name>"; open_mode must be PIPE_ACCESS_DUPLEX |
// FILE_FLAG_OVERLAPPED, pipe_mode byte/byte/wait, max_instances 1. The buffer sizes and the
// default timeout are accepted for the shape of the call (WaitNamedPipe with
// NMPWAIT_USE_DEFAULT_WAIT waits 50 ms). Returns
// INVALID_HANDLE_VALUE on failure (ERROR_PIPE_BUSY when the name is served already,
// ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ERROR_FILENAME_EXCED_RANGE, ...).
HANDLE CreateNamedPipe(const std::string& path, DWORD open_mode, DWORD pipe_mode,
                       DWORD max_instances, DWORD out_buffer_size, DWORD in_buffer_size,
                       DWORD default_timeout_ms);

// Starts waiting for a client on a server end. `overlapped` is required. Returns false with
// ERROR_IO_PENDING (the operation completes in a later wait of this thread: Internal is set and
// hEvent signalled), or false with ERROR_PIPE_CONNECTED (a client was already waiting and is now
// connected; hEvent is not signalled), or false with another error. Clients refused by the access
// rule are turned away and the wait goes on.
bool ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// Drops the connected client of a server end (its outstanding operations complete with
// ERROR_OPERATION_ABORTED). Fails with ERROR_INVALID_FUNCTION on a client end.
bool DisconnectNamedPipe(HANDLE pipe);

// True when an instance of the pipe is waiting for a client; see the header comment for the
// failures.
bool WaitNamedPipe(const std::string& path, DWORD timeout_ms);

// Opens the client end of "\\.\pipe\<name>" without waiting for the server's thread (as on
// Windows, the instance is taken at once; the server end sees it in its next wait).
// desired_access GENERIC_READ | GENERIC_WRITE, share_mode 0, creation OPEN_EXISTING, flags
// FILE_FLAG_OVERLAPPED. Returns INVALID_HANDLE_VALUE on failure (ERROR_FILE_NOT_FOUND,
// ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED, ...). The handle is never inherited by child processes.
HANDLE CreateFile(const std::string& path, DWORD desired_access, DWORD share_mode,
                  DWORD creation_disposition, DWORD flags);

// Start one read or write on a connected end; false (with the error) when it could not start.
bool ReadFileEx(HANDLE pipe, void* buffer, DWORD size, OVERLAPPED* overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine);
bool WriteFileEx(HANDLE pipe, const void* buffer, DWORD size, OVERLAPPED* overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine);

// Ends the outstanding operation of `overlapped`, or every outstanding operation of the handle
// when `overlapped` is null. False with ERROR_NOT_FOUND when there was none.
bool CancelIoEx(HANDLE pipe, OVERLAPPED* overlapped);

// The result of an operation without waiting for it (`wait` must be false): false with
// ERROR_IO_INCOMPLETE while pending, false with the operation's error, else true and *bytes.
bool GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, DWORD* bytes, bool wait);

}  // namespace win32
