// Kernel-object handles of the win32 layer.
//
// The host and the driver are written against a small set of Windows kernel objects (events,
// threads, named pipes, file mappings, named mutexes). This layer gives them the same shape on
// Linux: a `win32::HANDLE` names one kernel object of this process; `CloseHandle` drops it; the
// calling thread's last error (`GetLastError`) tells why a call failed, with the Windows error
// numbers the callers test for. Functions return `bool` where Windows returns BOOL.
//
// An empty handle is null, except for the pipe calls (`CreateNamedPipe`, `CreateFile`), which
// return `INVALID_HANDLE_VALUE` on failure as Windows does.
//
// Thread safety: every function may be called from any thread. A handle must not be closed while
// another thread is still using it (as on Windows, that is a bug of the caller).
#pragma once

#include <cstdint>
#include <utility>

namespace win32 {

struct KernelObject;  // opaque; defined by the implementation

using HANDLE = KernelObject*;
using DWORD = std::uint32_t;

// Windows' all-ones handle value, returned by the pipe calls on failure.
inline HANDLE InvalidHandleValue() { return reinterpret_cast<HANDLE>(~std::uintptr_t{0}); }
inline const HANDLE INVALID_HANDLE_VALUE = InvalidHandleValue();

// Error numbers, as Windows reports them through GetLastError.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_PIPE_LISTENING = 536;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;

// The calling thread's last error; every failing call of this layer sets it.
DWORD GetLastError();
void SetLastError(DWORD error);

// Closes one handle. Closing a pipe cancels its outstanding operations (their completion routines
// are queued at once with ERROR_OPERATION_ABORTED); closing a thread handle whose thread still
// runs waits for the thread to end (threads are never detached); closing a mapping handle leaves
// mapped views valid. False with ERROR_INVALID_HANDLE for a null or unknown handle.
bool CloseHandle(HANDLE handle);

// Move-only owner of one value that must be released by `Traits::Close`; empty is
// `Traits::Invalid()`.
template <typename T, typename Traits>
class UniqueObject final {
 public:
  UniqueObject() = default;
  explicit UniqueObject(T value) : value_(value) {}
  ~UniqueObject() { reset(); }
  UniqueObject(const UniqueObject&) = delete;
  UniqueObject& operator=(const UniqueObject&) = delete;
  UniqueObject(UniqueObject&& other) noexcept : value_(other.release()) {}
  UniqueObject& operator=(UniqueObject&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::Invalid(); }
  void reset(T value = Traits::Invalid()) {
    T old = std::exchange(value_, value);
    if (old != Traits::Invalid()) Traits::Close(old);
  }
  T release() { return std::exchange(value_, Traits::Invalid()); }

 private:
  T value_ = Traits::Invalid();
};

struct HandleTraits {
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct PipeHandleTraits {
  static HANDLE Invalid() { return InvalidHandleValue(); }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};

// Events, threads, mappings, mutexes: empty is null.
using UniqueHandle = UniqueObject<HANDLE, HandleTraits>;
// Pipe ends: empty is INVALID_HANDLE_VALUE.
using UniquePipeHandle = UniqueObject<HANDLE, PipeHandleTraits>;

}  // namespace win32
