#pragma once

// The thread base: a thread interface, its one implementation and a sleep.

#include <atomic>
#include <memory>
#include <thread>

#include "core/base/runable.h"

namespace vm_base {

class Thread {
 public:
  virtual ~Thread() = default;
  // Runs `runable` on a new thread. The runable is borrowed and must outlive the thread.
  virtual bool Start(Runable* runable) = 0;
  // Waits for the thread without a time limit; false when no thread was started.
  virtual bool Join() = 0;
};

// The thread of the system's thread base (over std::thread on this platform).
//
// Idle (no thread) -> Running -> Finished (ended, not joined) -> Join -> Idle. Start in Running or
// Finished is a fatal error. Start, Join and the destructor are called by the owner's thread; the
// started thread only reads runable_.
//
// The destructor of a thread that is still running logs "Closing running threads" (level 20) and
// then joins it: the runable is borrowed and may be destroyed right after us, so a thread is never
// left running on its own. Owners stop their runable before destroying the thread.
class ThreadWin32 final : public Thread {
 public:
  ThreadWin32();
  ~ThreadWin32() override;
  ThreadWin32(const ThreadWin32&) = delete;
  ThreadWin32& operator=(const ThreadWin32&) = delete;

  bool Start(Runable* runable) override;
  bool Join() override;

 private:
  static void ThreadProc(ThreadWin32* self);

  Runable* runable_ = nullptr;
  std::thread handle_;
  std::atomic<bool> finished_{false};
};

// A new ThreadWin32 (null only when allocation fails).
std::unique_ptr<ThreadWin32> CreateWin32Thread();

// Sleeps for `ms` milliseconds (0 or less returns at once); always true.
bool Sleep(int ms);

}  // namespace vm_base
