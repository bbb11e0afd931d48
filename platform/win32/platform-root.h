// Where the win32 layer keeps its cross-process objects, and who may use them.
//
// Root folder: $XO_PLATFORM_ROOT when set; otherwise /run/xo for root and $XDG_RUNTIME_DIR/xo for
// other users (/tmp/xo-<uid> when that is unset too). Below it: pipe/ (named pipes), global/
// (file mappings), mutex/ (named mutexes). Tests point XO_PLATFORM_ROOT at a private temporary
// folder.
//
// Access rule (the system, the driver's account and administrators, nobody else):
// - folders get mode 0750 (set again when a folder of the caller has other modes) and must be
//   owned by root or by the calling user (a folder of anyone else, or a symbolic link, is
//   refused); when root creates them and an admin group is configured, that group owns them;
// - pipe sockets are mode 0660, mapping files 0640, mutex lock files 0600;
// - both ends of a pipe check the peer (SO_PEERCRED): uid 0, the driver's uid, or a member of the
//   admin group (primary or supplementary group) is admitted.
// Settings, read at each check: XO_DRIVER_UID (a user name or number; unset: the calling process's
// own uid counts as the driver's), XO_ADMIN_GROUP (a group name or number; unset: none).
//
// Thread safety: any thread (the settings are read from the environment, which must not be
// changed while other threads run).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace win32 {

// The root folder, without a trailing slash.
std::string PlatformRoot();

// Creates (if needed) and checks the root and <root>/<sub>, returning the sub-folder's path, or
// nullopt (with errno-derived last error) when it cannot be used safely.
std::optional<std::string> EnsurePlatformDir(const std::string& sub);

struct AccessPolicy {
  std::optional<uid_t> driver_uid;  // nullopt: none configured
  std::optional<gid_t> admin_gid;   // nullopt: none configured
};

AccessPolicy LoadAccessPolicy();

// Whether a peer process with these credentials may use the pipe and the section. `pid` is used to
// read the peer's supplementary groups.
bool IsPeerAdmitted(const AccessPolicy& policy, uid_t uid, gid_t gid, pid_t pid);

// Maps an object name ("Global\name", "Local\name" or "name") to the bare name; nullopt when the
// name is empty, too long, or holds '/', '\', a NUL or a leading '.'.
std::optional<std::string> ObjectBaseName(const std::string& name);

}  // namespace win32
