// Handle table, thread contexts and the wait engine of the win32 layer.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/win32/kernel-internal.h"
#include "platform/win32/sync.h"

namespace win32 {
namespace {

// One per thread, starting at ERROR_SUCCESS in every thread.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// Never destroyed: threads may still close handles while the process exits.
std::unordered_set<KernelObject*>& HandleTable() {
  // A handle is its object's own address. Being in this set is what makes a handle valid.
  static auto* table = new std::unordered_set<KernelObject*>();
  return *table;
}

struct ThreadContextDeleter {
  void operator()(ThreadContext* context) const;
};

// Destroyed with its thread, or earlier by ExitThreadContext. The deleter then cancels whatever
// the thread left behind.
thread_local std::unique_ptr<ThreadContext, ThreadContextDeleter> t_context;

void ThreadContextDeleter::operator()(ThreadContext* context) const {
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    // Discard() removes the operation from `ios`.
    while (!context->ios.empty()) context->ios.back()->Discard();
    // Queued routines are dropped without being run.
    context->apcs.clear();
  }
  if (context->wake_fd >= 0) close(context->wake_fd);
  delete context;
}

class EventObject final : public KernelObject {
 public:
  EventObject(bool manual_reset, bool signalled)
      : KernelObject(ObjectType::kEvent), manual_reset_(manual_reset), signalled_(signalled) {}
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return signalled_; }
  // Auto-reset: a satisfied wait clears the event. Of several woken waiters, only the first to
  // re-check under the lock gets it; the rest wait again.
  void Acquire() override {
    if (!manual_reset_) signalled_ = false;
  }
  void Set(bool signalled) { signalled_ = signalled; }

 private:
  const bool manual_reset_;
  bool signalled_;
};

class ThreadObject final : public KernelObject {
 public:
  ThreadObject() : KernelObject(ObjectType::kThread) {}
  ~ThreadObject() override {
    if (thread.joinable()) thread.join();
  }
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return done; }

  std::thread thread;
  bool done = false;               // KernelLock
  // Stays STILL_ACTIVE until the body returns.
  DWORD exit_code = STILL_ACTIVE;  // KernelLock
};

const ObjectType kEventType = ObjectType::kEvent;
const ObjectType kThreadType = ObjectType::kThread;

// Called after KernelLock is released, because a ThreadObject's destructor may join.
void DeleteObjects(const std::vector<KernelObject*>& doomed) {
  for (KernelObject* object : doomed) delete object;
}

// Each routine runs with the lock released, so it may call into the layer and queue further
// routines. The loop ends once the queue is seen empty.
void RunApcs(ThreadContext* self) {
  for (;;) {
    Apc apc{};
    {
      std::lock_guard<std::mutex> lock(KernelLock());
      if (self->apcs.empty()) return;
      apc = self->apcs.front();
      self->apcs.pop_front();
    }
    apc.routine(apc.error, apc.bytes, apc.overlapped);
  }
}

// E.g. 1,500,000,000 ns gives 1 s and 500,000,000 ns.
timespec ToTimespec(std::chrono::nanoseconds ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  return ts;
}

}  // namespace

std::mutex& KernelLock() {
  // Never freed. The fork handler rebuilds it in place.
  static auto* mutex = new std::mutex();
  return *mutex;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

void SetLastErrorFromErrno(int error) {
  // Any errno not listed becomes ERROR_GEN_FAILURE.
  switch (error) {
    case 0:
      SetLastError(ERROR_SUCCESS);
      break;
    case ENOENT:
      SetLastError(ERROR_FILE_NOT_FOUND);
      break;
    case EACCES:
    case EPERM:
      SetLastError(ERROR_ACCESS_DENIED);
      break;
    case EEXIST:
      SetLastError(ERROR_ALREADY_EXISTS);
      break;
    case ENOMEM:
    case ENOSPC:
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      break;
    case ENAMETOOLONG:
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      break;
    case EINVAL:
      SetLastError(ERROR_INVALID_PARAMETER);
      break;
    case EPIPE:
    case ECONNRESET:
      SetLastError(ERROR_BROKEN_PIPE);
      break;
    default:
      SetLastError(ERROR_GEN_FAILURE);
      break;
  }
}

bool TryLockFile(int fd, bool exclusive) {
  // Zeroed l_start and l_len cover the whole file. OFD locks belong to the open description, so
  // two handles of one process conflict just as two processes would.
  struct flock lock {};
  lock.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  // A conflict may come back as EACCES or EAGAIN; callers see only EAGAIN.
  if (errno == EACCES) errno = EAGAIN;
  return false;
}

bool FileLockHeld(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A failing query reads as "not held". Locks of this same description never count as
  // conflicting.
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

HANDLE RegisterObject(KernelObject* object) {
  std::lock_guard<std::mutex> lock(KernelLock());
  HandleTable().insert(object);
  return object;
}

KernelObject* RefObjectLocked(HANDLE handle, const ObjectType* type) {
  auto& table = HandleTable();
  // The table is checked before handle->type is read, so a closed or unknown pointer is never
  // dereferenced.
  if (handle == nullptr || table.find(handle) == table.end() ||
      (type != nullptr && handle->type != *type)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++handle->refs;
  return handle;
}

bool UnrefLocked(KernelObject* object) {
  assert(object->refs > 0);
  return --object->refs == 0;
}

void WakeWaitersLocked(KernelObject* object) {
  for (ThreadContext* waiter : object->waiters) {
    const std::uint64_t one = 1;
    // Adds 1 to the waiter's eventfd counter, which makes its ppoll return.
    ssize_t written = write(waiter->wake_fd, &one, sizeof one);
    (void)written;  // a full counter already wakes the waiter
  }
}

void SetEventLocked(HANDLE event) {
  KernelObject* object = RefObjectLocked(event, &kEventType);
  if (object == nullptr) return;
  static_cast<EventObject*>(object)->Set(true);
  WakeWaitersLocked(object);
  // The handle table still holds a reference, so this never drops the last one.
  UnrefLocked(object);
}

bool CloseHandle(HANDLE handle) {
  KernelObject* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    auto& table = HandleTable();
    if (handle == nullptr || table.find(handle) == table.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    object = handle;
    if (object->type == ObjectType::kThread &&
        static_cast<ThreadObject*>(object)->thread.get_id() == std::this_thread::get_id()) {
      // Joining itself is impossible and detaching is not allowed.
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    // Leaving the table first stops any new reference to the object. OnClose runs exactly once,
    // under the lock.
    table.erase(object);
    object->OnClose();
  }
  // The join happens outside the lock, because the ending thread takes KernelLock to signal
  // itself. After the join, that thread's reference is gone.
  if (object->type == ObjectType::kThread) {
    auto* thread = static_cast<ThreadObject*>(object);
    if (thread->thread.joinable()) thread->thread.join();
  }
  bool doomed;
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    // A wait still running may hold a reference. In that case the wait deletes the object when it
    // finishes.
    doomed = UnrefLocked(object);
  }
  if (doomed) delete object;
  return true;
}

// In a forked child only the forking thread lives on: the kernel lock may have been held by a
// thread that is gone, and the operations of the parent's handles must not progress here.
static void ForgetParentStateInChild() {
  new (&KernelLock()) std::mutex();
  if (t_context) {
    t_context->ios.clear();
    t_context->apcs.clear();
    // After fork the eventfd is shared with the parent, so a fresh one stops parent wakes reaching
    // the child. Parent operations are cleared without Discard, so none of them completes here.
    close(t_context->wake_fd);
    t_context->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
}

ThreadContext* CurrentThreadContext() {
  // Registered once, on the first call from any thread.
  static const bool fork_handler_set =
      pthread_atfork(nullptr, nullptr, ForgetParentStateInChild) == 0;
  (void)fork_handler_set;
  if (!t_context) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Returns null this time; the next call tries again.
    if (fd < 0) {
      std::fprintf(stderr, "win32: eventfd failed: errno %d\n", errno);
      return nullptr;
    }
    t_context.reset(new ThreadContext());
    t_context->wake_fd = fd;
  }
  return t_context.get();
}

void ExitThreadContext() { t_context.reset(); }

void AddIoLocked(ThreadContext* thread, PendingIo* io) { thread->ios.push_back(io); }

void RemoveIoLocked(ThreadContext* thread, PendingIo* io) {
  auto it = std::find(thread->ios.begin(), thread->ios.end(), io);
  if (it != thread->ios.end()) thread->ios.erase(it);
}

void QueueApcLocked(ThreadContext* thread, const Apc& apc) {
  thread->apcs.push_back(apc);
  // A thread queuing to itself is not blocked in a wait; its next wait sees the queue first.
  if (thread == t_context.get()) return;
  const std::uint64_t one = 1;
  ssize_t written = write(thread->wake_fd, &one, sizeof one);
  (void)written;
}

HANDLE CreateEvent(bool manual_reset, bool initial_state) {
  return RegisterObject(new EventObject(manual_reset, initial_state));
}

static bool ChangeEvent(HANDLE event, bool signalled) {
  std::lock_guard<std::mutex> lock(KernelLock());
  KernelObject* object = RefObjectLocked(event, &kEventType);
  if (object == nullptr) return false;
  static_cast<EventObject*>(object)->Set(signalled);
  // ResetEvent wakes nobody.
  if (signalled) WakeWaitersLocked(object);
  UnrefLocked(object);  // the handle table keeps it alive
  return true;
}

bool SetEvent(HANDLE event) { return ChangeEvent(event, true); }
bool ResetEvent(HANDLE event) { return ChangeEvent(event, false); }

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms,
                               bool alertable) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  ThreadContext* self = CurrentThreadContext();
  if (self == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  // Only the first `count` slots are used.
  std::array<KernelObject*, MAXIMUM_WAIT_OBJECTS> objects{};
  std::vector<KernelObject*> doomed;
  bool invalid = false;
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    // At the first bad or unwaitable handle, every reference taken so far, this one included, is
    // dropped. Deletion waits until the lock is free.
    for (DWORD i = 0; i < count && !invalid; ++i) {
      objects[i] = RefObjectLocked(handles[i], nullptr);
      if (objects[i] != nullptr && objects[i]->Waitable()) continue;
      invalid = true;
      if (objects[i] != nullptr && UnrefLocked(objects[i])) doomed.push_back(objects[i]);
      for (DWORD j = 0; j < i; ++j) {
        if (UnrefLocked(objects[j])) doomed.push_back(objects[j]);
      }
    }
  }
  if (invalid) {
    DeleteObjects(doomed);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }

  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  DWORD result = WAIT_TIMEOUT;
  bool first_pass = true;
  std::unique_lock<std::mutex> lock(KernelLock());
  for (;;) {
    // Queued routines come before any object check. An alertable wait with queued routines returns
    // WAIT_IO_COMPLETION even when an object is signalled.
    if (alertable && !self->apcs.empty()) {
      lock.unlock();
      RunApcs(self);
      lock.lock();
      result = WAIT_IO_COMPLETION;
      break;
    }
    bool satisfied = false;
    // All objects must be signalled at the same moment, and all are acquired together. With count
    // 0 this is satisfied at once.
    if (wait_all) {
      satisfied = std::all_of(objects.begin(), objects.begin() + count,
                              [](KernelObject* o) { return o->IsSignalled(); });
      if (satisfied) {
        for (DWORD i = 0; i < count; ++i) objects[i]->Acquire();
        result = WAIT_OBJECT_0;
      }
    } else {
      // The lowest signalled index wins; e.g. with objects 0 and 2 signalled, the result is
      // WAIT_OBJECT_0.
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->IsSignalled()) {
          objects[i]->Acquire();
          result = WAIT_OBJECT_0 + i;
          satisfied = true;
          break;
        }
      }
    }
    if (satisfied) break;
    // Not used for an infinite wait; ppoll then gets a null timeout.
    std::chrono::nanoseconds remaining = std::chrono::hours(24);
    if (!forever) {
      remaining = std::max(std::chrono::nanoseconds(0), deadline - Clock::now());
      // The objects are always checked on the first pass, so a zero timeout acts as a poll. Later
      // passes stop at the deadline.
      if (!first_pass && remaining.count() == 0) {
        result = WAIT_TIMEOUT;
        break;
      }
    }
    // The wait is listed on the objects before the lock is released. A Set arriving before ppoll
    // starts still writes the eventfd, which ppoll then sees.
    for (DWORD i = 0; i < count; ++i) objects[i]->waiters.push_back(self);
    self->poll_fds.clear();
    self->poll_ios.clear();
    // Slot 0 is the wake eventfd, and slot i+1 pairs with poll_ios[i].
    self->poll_fds.push_back(pollfd{self->wake_fd, POLLIN, 0});
    for (PendingIo* io : self->ios) {
      self->poll_fds.push_back(pollfd{io->PollFd(), io->PollEvents(), 0});
      self->poll_ios.push_back(io);
    }
    lock.unlock();
    timespec ts = ToTimespec(remaining);
    int ready =
        ppoll(self->poll_fds.data(), self->poll_fds.size(), forever ? nullptr : &ts, nullptr);
    const int poll_errno = errno;
    lock.lock();
    for (DWORD i = 0; i < count; ++i) {
      auto& waiters = objects[i]->waiters;
      auto it = std::find(waiters.begin(), waiters.end(), self);
      if (it != waiters.end()) waiters.erase(it);
    }
    // EINTR is treated as one more pass of the loop.
    if (ready < 0 && poll_errno != EINTR) {
      SetLastErrorFromErrno(poll_errno);
      result = WAIT_FAILED;
      break;
    }
    if (ready > 0) {
      if (self->poll_fds[0].revents != 0) {
        std::uint64_t counter = 0;
        // Reading resets the eventfd counter to zero, so the next ppoll can block again.
        ssize_t got = read(self->wake_fd, &counter, sizeof counter);
        (void)got;
      }
      for (std::size_t i = 0; i < self->poll_ios.size(); ++i) {
        if (self->poll_fds[i + 1].revents == 0) continue;
        PendingIo* io = self->poll_ios[i];
        // It may have completed or been cancelled while the lock was free.
        if (std::find(self->ios.begin(), self->ios.end(), io) != self->ios.end()) io->Progress();
      }
    }
    first_pass = false;
  }
  // Drops the wait's references. Any object whose last reference goes here is deleted after
  // unlocking.
  for (DWORD i = 0; i < count; ++i) {
    if (UnrefLocked(objects[i])) doomed.push_back(objects[i]);
  }
  lock.unlock();
  DeleteObjects(doomed);
  return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms) {
  return WaitForMultipleObjectsEx(count, handles, wait_all, timeout_ms, false);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD timeout_ms, bool alertable) {
  return WaitForMultipleObjectsEx(1, &handle, false, timeout_ms, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  return WaitForMultipleObjectsEx(1, &handle, false, timeout_ms, false);
}

DWORD SleepEx(DWORD timeout_ms, bool alertable) {
  DWORD result = WaitForMultipleObjectsEx(0, nullptr, false, timeout_ms, alertable);
  // 0 on timeout; otherwise WAIT_IO_COMPLETION or WAIT_FAILED.
  return result == WAIT_TIMEOUT ? 0 : result;
}

void Sleep(DWORD timeout_ms) { SleepEx(timeout_ms, false); }

HANDLE CreateThread(std::function<DWORD()> body) {
  if (!body) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* object = new ThreadObject();
  object->refs = 2;  // the handle and the running thread
  HANDLE handle = RegisterObject(object);
  // The new thread's final block also takes this lock, so it cannot run until `thread` has been
  // stored.
  std::lock_guard<std::mutex> lock(KernelLock());
  try {
    object->thread = std::thread([object, body = std::move(body)]() {
      DWORD code = body();
      // Like Windows, the thread's queued routines and pending I/O go before the handle signals.
      ExitThreadContext();
      bool doomed;
      {
        std::lock_guard<std::mutex> inner(KernelLock());
        object->done = true;
        object->exit_code = code;
        WakeWaitersLocked(object);
        doomed = UnrefLocked(object);
      }
      assert(!doomed);  // the handle's owner joins before dropping its reference
      (void)doomed;
    });
  } catch (const std::system_error&) {
    // The thread could not start. Its table entry is removed under the held lock and the object is
    // deleted directly, as no thread holds it.
    HandleTable().erase(object);
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle;
}

bool GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  std::lock_guard<std::mutex> lock(KernelLock());
  KernelObject* object = RefObjectLocked(thread, &kThreadType);
  if (object == nullptr) return false;
  // Reads STILL_ACTIVE while the thread runs.
  if (exit_code != nullptr) *exit_code = static_cast<ThreadObject*>(object)->exit_code;
  UnrefLocked(object);
  return true;
}

}  // namespace win32
