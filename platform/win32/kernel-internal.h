// Internal to platform/win32: the kernel-object base, the one kernel lock, per-thread wait state
// and the hooks that let pipe I/O progress inside waits. Not for use outside this folder.
//
// Lock order: KernelLock() is the only lock of the layer; no callback or syscall that may block
// runs while it is held (pipe I/O is non-blocking).
#pragma once

#include <poll.h>

#include <deque>
#include <mutex>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/pipe.h"

namespace win32 {

struct ThreadContext;

enum class ObjectType { kEvent, kThread, kPipe, kMapping, kMutex, kMmcss };

// Base of every kernel object. Reference counted under KernelLock(): the handle table holds one
// reference, a wait holds one while it runs.
struct KernelObject {
  explicit KernelObject(ObjectType object_type) : type(object_type) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // All under KernelLock().
  virtual bool Waitable() const { return false; }
  virtual bool IsSignalled() const { return false; }
  virtual void Acquire() {}
  // Called once when the handle is closed (the object may live on while waits hold it).
  virtual void OnClose() {}

  const ObjectType type;
  int refs = 1;
  std::vector<ThreadContext*> waiters;
};

std::mutex& KernelLock();

// Adds a new object to the handle table and returns its handle.
HANDLE RegisterObject(KernelObject* object);
// The object behind a live handle of that type (any type when `type` is null), with one more
// reference; null with ERROR_INVALID_HANDLE. Call under KernelLock().
KernelObject* RefObjectLocked(HANDLE handle, const ObjectType* type);
// Drops one reference; true when the caller must delete the object (after unlocking).
bool UnrefLocked(KernelObject* object);

// Wakes every thread that waits on the object. Under KernelLock().
void WakeWaitersLocked(KernelObject* object);
// Signals an event handle from inside the layer. Under KernelLock().
void SetEventLocked(HANDLE event);

// An operation that moves forward inside the waits of the thread that started it.
class PendingIo {
 public:
  // Under KernelLock(): the descriptor and poll events to wait for.
  virtual int PollFd() const = 0;
  virtual short PollEvents() const = 0;
  // Under KernelLock(): do what can be done without blocking; may complete (and delete) itself.
  virtual void Progress() = 0;
  // Under KernelLock(): the thread ended; cancel without any completion and delete itself.
  virtual void Discard() = 0;

 protected:
  ~PendingIo() = default;
};

struct Apc {
  LPOVERLAPPED_COMPLETION_ROUTINE routine;
  DWORD error;
  DWORD bytes;
  OVERLAPPED* overlapped;
};

// Per-thread state, created on first use, destroyed when the thread ends.
struct ThreadContext {
  int wake_fd = -1;                  // eventfd; written to end a wait early
  std::deque<Apc> apcs;              // completion routines queued to this thread (KernelLock)
  std::vector<PendingIo*> ios;       // operations this thread started (KernelLock)
  std::vector<pollfd> poll_fds;      // scratch of the waits (owner thread only)
  std::vector<PendingIo*> poll_ios;  // scratch of the waits (owner thread only)
};

// The calling thread's context; null only when no eventfd could be made.
ThreadContext* CurrentThreadContext();
// Ends the calling thread's context now: its operations are cancelled and queued routines dropped.
void ExitThreadContext();

// Under KernelLock(): registers/unregisters an operation of `thread`.
void AddIoLocked(ThreadContext* thread, PendingIo* io);
void RemoveIoLocked(ThreadContext* thread, PendingIo* io);
// Under KernelLock(): queues a completion routine to `thread` and wakes it.
void QueueApcLocked(ThreadContext* thread, const Apc& apc);

// Open-file-description locks on the whole file (released when the description closes).
// TryLockFile: false with errno EAGAIN when another description holds a conflicting lock.
bool TryLockFile(int fd, bool exclusive);
// True when some other description holds a lock that would block an exclusive one.
bool FileLockHeld(int fd);

// Sets the last error from an errno value.
void SetLastErrorFromErrno(int error);

}  // namespace win32
