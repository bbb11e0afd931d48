/*
 * ThreadWin32 wraps std::thread behind the Thread interface. Start keeps the borrowed runable and
 * launches ThreadProc, which runs it and then sets finished_; the destructor reads that flag to
 * decide whether to log before joining.
 */
#include <chrono>
#include <new>
#include <system_error>

#include "core/base/log.h"
#include "core/base/thread.h"

namespace vm_base {

namespace {
constexpr int kThreadLogLevel = 20;
}  // namespace

ThreadWin32::ThreadWin32() = default;

ThreadWin32::~ThreadWin32() {
  if (!handle_.joinable()) return;
  if (!finished_.load(std::memory_order_acquire)) Log(kThreadLogLevel, "Closing running threads");
  handle_.join();
}

bool ThreadWin32::Start(Runable* runable) {
  if (handle_.joinable()) Fatal("restart thread at running win32 thread");
  runable_ = runable;
  // A relaxed store is enough here, because finishing the std::thread constructor orders it before
  // ThreadProc starts.
  finished_.store(false, std::memory_order_relaxed);
  try {
    handle_ = std::thread(&ThreadWin32::ThreadProc, this);
  } catch (const std::system_error&) {
    return false;  // no thread could be made; nothing runs
  }
  return true;
}

bool ThreadWin32::Join() {
  if (!handle_.joinable()) return false;
  try {
    handle_.join();
  } catch (const std::system_error&) {
    return false;  // joining ourselves: a misuse, reported as a failed join
  }
  return true;
}

void ThreadWin32::ThreadProc(ThreadWin32* self) {
  self->runable_->Run();
  // If Run throws, this store never happens, since an exception leaving a thread's function calls
  // std::terminate.
  self->finished_.store(true, std::memory_order_release);
}

std::unique_ptr<ThreadWin32> CreateWin32Thread() {
  return std::unique_ptr<ThreadWin32>(new (std::nothrow) ThreadWin32());
}

bool Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

}  // namespace vm_base
