// Named mutexes of the win32 layer.
#include "platform/win32/named-mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/win32/kernel-internal.h"
#include "platform/win32/platform-root.h"

namespace win32 {
namespace {

class MutexObject final : public KernelObject {
 public:
  explicit MutexObject(int fd) : KernelObject(ObjectType::kMutex), fd_(fd) {}
  ~MutexObject() override {
    if (fd_ >= 0) close(fd_);
  }

 private:
  const int fd_;  // holds the lock when this handle owns the name
};

}  // namespace

HANDLE CreateMutex(bool /*initial_owner*/, const std::string& name) {
  std::optional<std::string> base = ObjectBaseName(name);
  if (!base) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::optional<std::string> dir = EnsurePlatformDir("mutex");
  if (!dir) return nullptr;
  const std::string path = *dir + "/" + *base;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (TryLockFile(fd, true)) {
    HANDLE handle = RegisterObject(new MutexObject(fd));
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  if (errno != EAGAIN) {
    SetLastErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  // Held elsewhere: a handle that owns nothing, as Windows hands out the existing mutex.
  close(fd);
  HANDLE handle = RegisterObject(new MutexObject(-1));
  SetLastError(ERROR_ALREADY_EXISTS);
  return handle;
}

}  // namespace win32
