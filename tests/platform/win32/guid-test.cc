/*
 * Checks that generated GUIDs are random version 4 values, that their text form is braced
 * upper-case hexadecimal, and that multimedia thread tasks register only under known names.
 */
#include "platform/win32/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/win32/mmcss.h"

namespace win32 {
namespace {

TEST(GuidTest, RandomVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID guid{};
    ASSERT_TRUE(CoCreateGuid(&guid));
    // Version 4 puts 4 in the top four bits of Data3, and the variant puts binary 10 in the top
    // two bits of Data4[0].
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
    seen.insert(GuidToString(guid));
  }
  // 100 distinct strings from 100 calls show that no value repeated within the run.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(GuidTest, TextForm) {
  const GUID guid{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(GuidToString(guid), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
}

TEST(MmcssTest, KnownTasksRegisterUnknownAreRefused) {
  DWORD index = 0;
  HANDLE task = AvSetMmThreadCharacteristics("Distribution", &index);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(index, 1u);
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
  EXPECT_EQ(AvSetMmThreadCharacteristics("Bogus", &index), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_TASK_NAME);
}

}  // namespace
}  // namespace win32
