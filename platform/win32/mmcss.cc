// Best-effort multimedia thread priority of the win32 layer.
#include "platform/win32/mmcss.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/win32/kernel-internal.h"

namespace win32 {
namespace {

// Nice units taken off the thread's current value: a thread at nice 0 is asked for -5.
constexpr int kNiceBoost = 5;

class MmcssObject final : public KernelObject {
 public:
  MmcssObject(pid_t tid, int previous_nice, bool raised)
      : KernelObject(ObjectType::kMmcss),
        tid_(tid),
        previous_nice_(previous_nice),
        raised_(raised) {}
  // Restores the saved nice value once. Clearing raised_ makes a second call do nothing, and
  // nothing is restored when the boost was never applied.
  void Revert() {
    if (raised_) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), previous_nice_);
      raised_ = false;
    }
  }

 private:
  const pid_t tid_;
  const int previous_nice_;
  bool raised_;
};

const ObjectType kMmcssType = ObjectType::kMmcss;

// Exact, case-sensitive match against the fixed list, so "audio" is rejected.
bool KnownTask(const char* name) {
  static const char* const kTasks[] = {"Audio",    "Capture",   "Distribution",  "Games",
                                       "Playback", "Pro Audio", "Window Manager"};
  for (const char* task : kTasks) {
    if (std::strcmp(name, task) == 0) return true;
  }
  return false;
}

}  // namespace

HANDLE AvSetMmThreadCharacteristics(const char* task_name, DWORD* task_index) {
  if (task_name == nullptr || task_index == nullptr || !KnownTask(task_name)) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  if (*task_index == 0) *task_index = 1;
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  // errno is cleared first because getpriority can return -1 as a real nice value, so only errno
  // tells a failure apart.
  errno = 0;
  const int previous = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  bool raised = false;
  if (errno == 0) {
    // Lowering the nice value needs privilege; without it the thread keeps its priority.
    raised = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), previous - kNiceBoost) == 0;
  }
  // A handle is returned whether or not the boost was applied, so the caller's flow does not
  // depend on privilege.
  return RegisterObject(new MmcssObject(tid, previous, raised));
}

bool AvRevertMmThreadCharacteristics(HANDLE task) {
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    KernelObject* object = RefObjectLocked(task, &kMmcssType);
    if (object == nullptr) return false;
    // Reverts while holding a reference, then closes the handle after the lock is released.
    static_cast<MmcssObject*>(object)->Revert();
    UnrefLocked(object);
  }
  return CloseHandle(task);
}

}  // namespace win32
