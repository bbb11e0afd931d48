// Named file mappings of the win32 layer.
#include "platform/win32/file-mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "platform/win32/kernel-internal.h"
#include "platform/win32/platform-root.h"

namespace win32 {
namespace {

// How many times CreateFileMapping tries to link the name. Before each retry, the file that held
// the name is removed as stale. Running out of tries ends the call in failure.
constexpr int kCreateAttempts = 3;

// One handle's share of a named mapping. It owns the descriptor and its shared lock, which the
// destructor drops by closing it. It keeps the path so that the last closer can remove the name.
class MappingObject final : public KernelObject {
 public:
  MappingObject(int file, std::uint64_t bytes, bool write_access, std::string path)
      : KernelObject(ObjectType::kMapping),
        fd(file),
        size(bytes),
        writable(write_access),
        path_(std::move(path)) {}
  ~MappingObject() override { close(fd); }

  // The last holder of the object removes its name, as the object ends with its last handle.
  void OnClose() override {
    // The shared lock can become exclusive only when no other description holds a lock, so this
    // succeeds only for the last handle anywhere. In every other case the name stays for the
    // remaining holders.
    if (!TryLockFile(fd, true)) return;
    struct stat mine {
    }, named{};
    // Comparing device and inode means only this object's own file is unlinked. If the name now
    // belongs to a newer object, that object's file is left alone.
    if (fstat(fd, &mine) == 0 && stat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      unlink(path_.c_str());
    }
  }

  // Carries the shared lock taken at create or open for as long as the object lives.
  const int fd;
  // Set from the create call, or from the file's size at open. MapViewOfFile checks every range
  // against it.
  const std::uint64_t size;
  // False for opens without FILE_MAP_WRITE. MapViewOfFile then refuses write views with
  // ERROR_ACCESS_DENIED.
  const bool writable;

 private:
  const std::string path_;
};

// Passed by address to RefObjectLocked so that handles of any other type are rejected.
const ObjectType kMappingType = ObjectType::kMapping;

// Views and their lengths, for UnmapViewOfFile (KernelLock).
std::map<const void*, std::size_t>& Views() {
  // Allocated and never freed, so it stays usable during static destruction. Keys are the exact
  // addresses MapViewOfFile returned.
  static auto* views = new std::map<const void*, std::size_t>();
  return *views;
}

std::optional<std::string> MappingPath(const std::string& name, bool create_dir) {
  std::optional<std::string> base = ObjectBaseName(name);
  if (!base) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  // Opening never creates the directory. If it is missing, the later open fails and reports
  // ERROR_FILE_NOT_FOUND.
  if (!create_dir) return PlatformRoot() + "/global/" + *base;
  std::optional<std::string> dir = EnsurePlatformDir("global");
  if (!dir) return std::nullopt;
  return *dir + "/" + *base;
}

// An unnamed, locked, sized file in `dir`, to be linked under its name once complete.
int MakeUnnamedFile(const std::string& dir, std::uint64_t size) {
  // O_TMPFILE makes a file with no name. It gets one only through linkat in CreateFileMapping, so
  // an opener never finds a file that is not yet locked and sized.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  // The mode given to open is reduced by the umask, while fchmod sets 0640 exactly. The shared
  // lock marks the file as held, and ftruncate sizes it with zeros. errno is kept across close for
  // the caller.
  if (fchmod(fd, 0640) != 0 || !TryLockFile(fd, false) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // Under root, the file's group becomes the configured admin group, so that group can open it
  // through the group bits. A failure here is only logged.
  if (geteuid() == 0) {
    AccessPolicy policy = LoadAccessPolicy();
    if (policy.admin_gid && fchown(fd, static_cast<uid_t>(-1), *policy.admin_gid) != 0) {
      std::fprintf(stderr, "win32: cannot give a mapping to group %u: errno %d\n",
                   static_cast<unsigned>(*policy.admin_gid), errno);
    }
  }
  return fd;
}

// Removes `path` when nobody holds it (a leftover of a process that ended). False when it is
// live, or cannot be inspected.
bool RemoveIfStale(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A name that has vanished meanwhile counts as removed, so the caller retries the link. Any
  // other open error leaves the name in place.
  if (fd < 0) return errno == ENOENT;
  // This fresh description holds no lock itself, so any lock it sees belongs to a live holder.
  const bool held = FileLockHeld(fd);
  if (!held) unlink(path.c_str());
  close(fd);
  return !held;
}

}  // namespace

HANDLE CreateFileMapping(const std::string& name, DWORD page_protect, std::uint64_t size) {
  // The size must fit off_t for ftruncate, hence the INT64_MAX bound.
  if (page_protect != PAGE_READWRITE || size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::optional<std::string> path = MappingPath(name, true);
  if (!path) return nullptr;
  // Keeps the directory part, e.g. "<root>/global/x" gives "<root>/global".
  const std::string dir = path->substr(0, path->rfind('/'));
  int fd = MakeUnnamedFile(dir, size);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // linkat through /proc/self/fd with AT_SYMLINK_FOLLOW names the unnamed file. It fails with
  // EEXIST instead of replacing an existing name, which makes creation exclusive.
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, path->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return RegisterObject(new MappingObject(fd, size, true, *path));
    }
    if (errno != EEXIST) break;
    // A live holder, or a file that cannot be inspected, ends the loop as ERROR_ALREADY_EXISTS.
    if (!RemoveIfStale(*path)) {
      errno = EEXIST;
      break;
    }
  }
  SetLastErrorFromErrno(errno);
  // Closing the descriptor frees the unnamed file and its lock.
  close(fd);
  return nullptr;
}

HANDLE OpenFileMapping(DWORD desired_access, const std::string& name) {
  const bool writable = (desired_access & FILE_MAP_WRITE) != 0;
  if ((desired_access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::optional<std::string> path = MappingPath(name, false);
  if (!path) return nullptr;
  // O_NOFOLLOW refuses a symbolic link placed under the name.
  int fd = open(path->c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st {};
  // A name without a holder is a leftover, not a live object.
  if (!FileLockHeld(fd) || !TryLockFile(fd, false) || fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return RegisterObject(
      new MappingObject(fd, static_cast<std::uint64_t>(st.st_size), writable, *path));
}

void* MapViewOfFile(HANDLE mapping, DWORD desired_access, std::uint64_t offset, std::size_t size) {
  std::lock_guard<std::mutex> lock(KernelLock());
  KernelObject* object = RefObjectLocked(mapping, &kMappingType);
  if (object == nullptr) return nullptr;
  auto* m = static_cast<MappingObject*>(object);
  const bool write = (desired_access & FILE_MAP_WRITE) != 0;
  void* view = nullptr;
  // Offsets must be multiples of this size for mmap.
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (write && !m->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (offset >= m->size || offset % page != 0 || (size != 0 && size > m->size - offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    // Size 0 maps to the end. For a 10000-byte object with 4096-byte pages, offset 4096 maps 5904
    // bytes. Offset 8192 with size 2000 was already refused, as only 1808 bytes remain.
    const std::size_t length = size != 0 ? size : static_cast<std::size_t>(m->size - offset);
    // MAP_SHARED makes writes visible to every other view of the file, in any process.
    void* p = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m->fd,
                   static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
      SetLastErrorFromErrno(errno);
    } else {
      view = p;
      Views()[view] = length;
    }
  }
  UnrefLocked(object);  // the handle table keeps it
  return view;
}

bool UnmapViewOfFile(const void* view) {
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    // Only the exact start address of a view is found; a pointer inside a view fails.
    auto it = Views().find(view);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    length = it->second;
    Views().erase(it);
  }
  // The entry is erased under the lock before munmap, so a second unmap of the same view fails
  // instead of unmapping twice.
  munmap(const_cast<void*>(view), length);
  return true;
}

bool GetFileMappingSize(HANDLE mapping, std::uint64_t* size) {
  std::lock_guard<std::mutex> lock(KernelLock());
  KernelObject* object = RefObjectLocked(mapping, &kMappingType);
  if (object == nullptr) return false;
  // A null `size` only tests the handle.
  if (size != nullptr) *size = static_cast<MappingObject*>(object)->size;
  UnrefLocked(object);
  return true;
}

}  // namespace win32
