// Named file mappings (shared memory) of the win32 layer.
//
// A mapping named "Global\<name>" or "Local\<name>" (both prefixes share one namespace, as there
// is one session) is a file at <root>/global/<name>, mapped with mmap. Behaviour kept:
// - CreateFileMapping creates the object exclusively: when a live object of that name exists it
//   fails with ERROR_ALREADY_EXISTS (unlike Windows, it never hands out the existing one). Every
//   handle holds a shared lock on the file, so a leftover of a crashed process (nobody holds it)
//   is replaced instead of refused;
// - the size comes from the object itself (OpenFileMapping needs none);
// - a view mapped with FILE_MAP_READ is PROT_READ: writing to it faults (SIGSEGV);
// - closing the last handle removes the name; views stay valid until UnmapViewOfFile.
//
// Access rule (platform-root.h): the file is mode 0640, so only the creator's account, root and
// (when configured) the admin group can open it.
//
// Thread safety: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/handle.h"

namespace win32 {

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// A new zero-filled object of `size` bytes (page_protect PAGE_READWRITE). Null on failure
// (ERROR_ALREADY_EXISTS, ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY, ...).
HANDLE CreateFileMapping(const std::string& name, DWORD page_protect, std::uint64_t size);

// Opens an existing object; desired_access FILE_MAP_READ, or FILE_MAP_WRITE / FILE_MAP_ALL_ACCESS
// for a writable one. Null on failure (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
HANDLE OpenFileMapping(DWORD desired_access, const std::string& name);

// Maps `size` bytes from `offset` (size 0: to the end). A write view needs a writable handle.
// Null on failure. `offset` must be a multiple of the page size.
void* MapViewOfFile(HANDLE mapping, DWORD desired_access, std::uint64_t offset, std::size_t size);
bool UnmapViewOfFile(const void* view);

// The object's size in bytes (what Windows reports through VirtualQuery of a whole view).
bool GetFileMappingSize(HANDLE mapping, std::uint64_t* size);

struct ViewTraits {
  static const void* Invalid() { return nullptr; }
  static void Close(const void* view) { UnmapViewOfFile(view); }
};
// Owner of one mapped view.
using UniqueView = UniqueObject<const void*, ViewTraits>;

}  // namespace win32
