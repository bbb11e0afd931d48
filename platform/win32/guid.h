// GUIDs of the win32 layer: random (version 4) GUIDs from getrandom(2), laid out as Windows lays
// them out (Data1..Data4), and their usual text form.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// False (and *guid untouched) when the system could not provide random bytes.
bool CoCreateGuid(GUID* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, upper-case hexadecimal; Data4's first
// two bytes form the fourth group.
std::string GuidToString(const GUID& guid);

}  // namespace win32
