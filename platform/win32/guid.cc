// Random GUIDs of the win32 layer.
#include "platform/win32/guid.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdio>

namespace win32 {

bool CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return false;
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, or fail with EINTR. The loop fills all 16 bytes
  // before anything is written to *guid.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "win32: getrandom failed: errno %d\n", errno);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  // Version 4 (random) in Data3's top nibble, the standard variant in Data4[0].
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // E.g. byte 6 of 0xA7 becomes 0x47, and byte 8 of 0xF3 becomes 0xB3.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  // Most significant byte first, so bytes 0..3 print in order as the first group.
  guid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
                static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

std::string GuidToString(const GUID& guid) {
  // 38 characters plus the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace win32
