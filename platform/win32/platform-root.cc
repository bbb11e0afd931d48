// Root folder and access rule of the win32 layer.
#include "platform/win32/platform-root.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/win32/kernel-internal.h"

namespace win32 {
namespace {

// Bare names longer than this many bytes are refused by ObjectBaseName; the count is of
// std::string bytes, so a name in a multi-byte encoding reaches the limit with fewer characters.
constexpr std::size_t kMaxObjectNameLength = 200;

// Accepts only 1 to 10 ASCII digits: "1000" parses, while "-1", "+5", " 7", "" or an 11-digit text
// give nullopt, and LoadAccessPolicy then looks the text up as a user or group name instead.
std::optional<unsigned long> ParseNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoul(text);
}

// Creates `path` (mode 0750) when missing and checks that it is a real folder of root or of the
// caller; gives a folder that root creates to the admin group.
bool EnsureDir(const std::string& path) {
  // The chmod after a successful mkdir is needed because mkdir's mode is reduced by the umask;
  // under umask 077 the folder would otherwise be left at 0700.
  if (mkdir(path.c_str(), 0750) == 0) {
    if (chmod(path.c_str(), 0750) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    // Only a folder that root has just created is handed to the admin group; a failed chown is
    // only reported, and the folder is still used with root's group.
    if (geteuid() == 0) {
      AccessPolicy policy = LoadAccessPolicy();
      if (policy.admin_gid && chown(path.c_str(), 0, *policy.admin_gid) != 0) {
        std::fprintf(stderr, "win32: cannot give %s to group %u: errno %d\n", path.c_str(),
                     static_cast<unsigned>(*policy.admin_gid), errno);
      }
    }
  } else if (errno != EEXIST) {
    // Every mkdir error except EEXIST ends here; EEXIST falls through to the lstat checks, which
    // also catch a file or link standing at that path.
    SetLastErrorFromErrno(errno);
    std::fprintf(stderr, "win32: cannot create %s: errno %d\n", path.c_str(), errno);
    return false;
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link is seen as a link, fails S_ISDIR below and is
  // refused instead of being followed.
  if (lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // Running as uid 1000, a folder owned by uid 1001 is refused, while one owned by root or by 1000
  // passes.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    std::fprintf(stderr, "win32: refusing %s: not a folder of root or of this user\n",
                 path.c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A folder of ours that someone made with other modes (mkdtemp, a hand-made one) is put right.
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0750 && chmod(path.c_str(), 0750) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace

// The environment is read on each call, so the result follows the current variables; trailing
// slashes are trimmed, e.g. "/tmp/x//" becomes "/tmp/x", while "/" stays "/".
std::string PlatformRoot() {
  const char* root = std::getenv("XO_PLATFORM_ROOT");
  std::string result;
  if (root != nullptr && root[0] != '\0') {
    result = root;
  } else if (geteuid() == 0) {
    result = "/run/xo";
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
      result = std::string(runtime) + "/xo";
    } else {
      result = "/tmp/xo-" + std::to_string(geteuid());
    }
  }
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// The root is checked before the sub-folder is created, so nothing is made below a refused root;
// `sub` is joined as given, e.g. "pipe" gives "<root>/pipe".
std::optional<std::string> EnsurePlatformDir(const std::string& sub) {
  const std::string root = PlatformRoot();
  if (!EnsureDir(root)) return std::nullopt;
  const std::string path = root + "/" + sub;
  if (!EnsureDir(path)) return std::nullopt;
  return path;
}

// Each setting is tried as a number first and then as a name; a driver user that resolves to
// nothing leaves driver_uid empty, so only root and the admin group are admitted, while an
// unresolved group simply leaves admin_gid empty.
AccessPolicy LoadAccessPolicy() {
  AccessPolicy policy;
  policy.driver_uid = geteuid();
  if (const char* uid = std::getenv("XO_DRIVER_UID"); uid != nullptr && uid[0] != '\0') {
    if (auto number = ParseNumber(uid)) {
      policy.driver_uid = static_cast<uid_t>(*number);
    } else if (const passwd* pw = getpwnam(uid)) {
      policy.driver_uid = pw->pw_uid;
    } else {
      std::fprintf(stderr, "win32: XO_DRIVER_UID names no user: %s\n", uid);
      policy.driver_uid = std::nullopt;
    }
  }
  if (const char* group = std::getenv("XO_ADMIN_GROUP"); group != nullptr && group[0] != '\0') {
    if (auto number = ParseNumber(group)) {
      policy.admin_gid = static_cast<gid_t>(*number);
    } else if (const struct group* gr = getgrnam(group)) {
      policy.admin_gid = gr->gr_gid;
    } else {
      std::fprintf(stderr, "win32: XO_ADMIN_GROUP names no group: %s\n", group);
    }
  }
  return policy;
}

// Checks run cheapest first: root, the driver's uid, the primary gid, and only then the peer's
// /proc status file; when that file cannot be read the loop never runs and the answer is false.
bool IsPeerAdmitted(const AccessPolicy& policy, uid_t uid, gid_t gid, pid_t pid) {
  if (uid == 0) return true;
  if (policy.driver_uid && uid == *policy.driver_uid) return true;
  if (!policy.admin_gid) return false;
  if (gid == *policy.admin_gid) return true;
  // Supplementary groups are not in SO_PEERCRED.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Only the first "Groups:" line is parsed, and the loop stops after it whether or not a match
    // was found.
    if (line.compare(0, 7, "Groups:") != 0) continue;
    std::istringstream groups(line.substr(7));
    unsigned long member = 0;
    while (groups >> member) {
      if (member == *policy.admin_gid) return true;
    }
    break;
  }
  return false;
}

// At most one prefix is stripped, so "Global\Local\x" becomes "Local\x" and is then refused for
// its backslash; "Global\" alone leaves an empty name and is refused too.
std::optional<std::string> ObjectBaseName(const std::string& name) {
  std::string base = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const std::string p(prefix);
    if (base.compare(0, p.size(), p) == 0) {
      base = base.substr(p.size());
      break;
    }
  }
  if (base.empty() || base.size() > kMaxObjectNameLength || base[0] == '.' ||
      base.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return base;
}

}  // namespace win32
