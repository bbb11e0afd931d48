/*
 * Tests the named file mappings and named mutexes against a private platform root, which the
 * fixture's TempRoot makes fresh for each test and removes afterwards. Every test creates its
 * objects under one fixed name, so each relies on that fresh root: an object left over from
 * another test would make the exclusive create fail. Sections are reached by name through
 * CreateFileMapping and OpenFileMapping, mapped with MapViewOfFile, and released through
 * UniqueHandle, UniqueView or an explicit CloseHandle. Two tests fork a child, so that a fault or
 * a second process can be observed from the parent.
 */
#include "platform/win32/file-mapping.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/win32/named-mutex.h"
#include "tests/platform/win32/temp-root.h"

namespace win32 {
namespace {

// Backed by the file <root>/global/TestSection, which the permission check and the leftover test
// reach directly; "Local\\" names the same object.
const char kName[] = "Global\\TestSection";
// 1 MiB, which is 256 pages of 4096 bytes, so the offset 4096 used by the bounds test lies inside
// the section.
constexpr std::uint64_t kSize = 1 << 20;

class FileMappingTest : public ::testing::Test {
 protected:
  // Sets XO_PLATFORM_ROOT for this test alone, so the fixed names here never meet another test's
  // objects.
  win32_test::TempRoot root_;
};

TEST_F(FileMappingTest, CreatedExclusivelyAndSizedFromTheObject) {
  // Creation is exclusive: a second create of the same name returns nullptr with
  // ERROR_ALREADY_EXISTS instead of a handle to the existing object.
  UniqueHandle section(CreateFileMapping(kName, PAGE_READWRITE, kSize));
  ASSERT_TRUE(section) << GetLastError();
  EXPECT_EQ(CreateFileMapping(kName, PAGE_READWRITE, kSize), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // "Local\" names the same object in this one-session world.
  EXPECT_EQ(CreateFileMapping("Local\\TestSection", PAGE_READWRITE, 4096), nullptr);

  UniqueHandle reader(OpenFileMapping(FILE_MAP_READ, kName));
  ASSERT_TRUE(reader);
  std::uint64_t size = 0;
  // The size comes from the object itself, so a reader that only knows the name still learns
  // kSize.
  ASSERT_TRUE(GetFileMappingSize(reader.get(), &size));
  EXPECT_EQ(size, kSize);

  struct stat st {};
  ASSERT_EQ(stat((root_.path() + "/global/TestSection").c_str(), &st), 0);
  // Only the owner may write and the group may read: the mode bits must be exactly 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileMappingTest, ViewsShareBytesAndTheReadOnlyViewFaultsOnWrite) {
  UniqueHandle section(CreateFileMapping(kName, PAGE_READWRITE, kSize));
  ASSERT_TRUE(section);
  auto* writer = static_cast<char*>(MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0));
  ASSERT_NE(writer, nullptr);
  UniqueView writer_view(writer);

  UniqueHandle reader(OpenFileMapping(FILE_MAP_READ, kName));
  ASSERT_TRUE(reader);
  // A handle opened for reading cannot yield a writable view: the request is refused with
  // ERROR_ACCESS_DENIED rather than downgraded.
  EXPECT_EQ(MapViewOfFile(reader.get(), FILE_MAP_WRITE, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto* view = static_cast<const char*>(MapViewOfFile(reader.get(), FILE_MAP_READ, 0, 0));
  ASSERT_NE(view, nullptr);
  UniqueView reader_view(view);

  // Writes the last 5 bytes, at offset 1048571, so the check also covers the end of the mapping
  // and not just its first page.
  std::memcpy(writer + kSize - 5, "frame", 5);
  EXPECT_EQ(std::memcmp(view + kSize - 5, "frame", 5), 0);

  // The faulting write runs in a child, so the SIGSEGV ends only the child and the parent reads
  // the cause from its status.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGSEGV, SIG_DFL);  // no sanitizer's handler: the plain fault is the point
    const_cast<volatile char*>(view)[0] = 1;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "a write through the read-only view must fault";
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Byte 0 is still zero after the child died, so the refused write never reached the shared
  // bytes.
  EXPECT_EQ(view[0], 0);
}

TEST_F(FileMappingTest, ViewBoundsAreChecked) {
  UniqueHandle section(CreateFileMapping(kName, PAGE_READWRITE, kSize));
  ASSERT_TRUE(section);
  // An offset equal to the size leaves nothing to map, and a length of kSize + 1 overruns by one
  // byte. An offset of 1 is refused while 4096 is accepted, and a length of 0 maps from the offset
  // to the end.
  EXPECT_EQ(MapViewOfFile(section.get(), FILE_MAP_READ, kSize, 0), nullptr);
  EXPECT_EQ(MapViewOfFile(section.get(), FILE_MAP_READ, 0, kSize + 1), nullptr);
  EXPECT_EQ(MapViewOfFile(section.get(), FILE_MAP_READ, 1, 16), nullptr);
  UniqueView tail(MapViewOfFile(section.get(), FILE_MAP_READ, 4096, 0));
  EXPECT_TRUE(tail);
  // An address at which no view starts is refused rather than unmapped.
  EXPECT_FALSE(UnmapViewOfFile(reinterpret_cast<const void*>(0x1000)));
}

TEST_F(FileMappingTest, LastCloseRemovesTheNameAndLeftoversAreReplaced) {
  HANDLE section = CreateFileMapping(kName, PAGE_READWRITE, kSize);
  ASSERT_NE(section, nullptr);
  HANDLE reader = OpenFileMapping(FILE_MAP_READ, kName);
  ASSERT_NE(reader, nullptr);
  // Closing the creator's handle alone does not free the name while the reader still holds the
  // object.
  CloseHandle(section);
  // The reader still holds the object.
  EXPECT_EQ(CreateFileMapping(kName, PAGE_READWRITE, kSize), nullptr);
  CloseHandle(reader);
  // Once the last handle closes, the name is gone: opening fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A file nobody holds (a crashed creator's) is neither opened nor in the way.
  std::ofstream(root_.path() + "/global/TestSection") << "stale";
  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, kName), nullptr);
  UniqueHandle fresh(CreateFileMapping(kName, PAGE_READWRITE, kSize));
  EXPECT_TRUE(fresh);
}

TEST_F(FileMappingTest, BadNamesAreRefused) {
  // An empty name, a bare prefix, a slash, ".." and a leading dot are all refused with
  // ERROR_INVALID_NAME.
  for (const char* name : {"", "Global\\", "Global\\a/b", "..", "Global\\.hidden"}) {
    EXPECT_EQ(CreateFileMapping(name, PAGE_READWRITE, kSize), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
  }
}

TEST_F(FileMappingTest, NamedMutexIsHeldUntilItsHandleCloses) {
  HANDLE first = CreateMutex(false, "Global\\TestMutex");
  ASSERT_NE(first, nullptr);
  // ERROR_SUCCESS tells the caller that it made the mutex; a later create of the same name reports
  // ERROR_ALREADY_EXISTS while any handle to it is open.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutex(false, "Global\\TestMutex");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(second);

  // Another process sees it held too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE theirs = CreateMutex(false, "Global\\TestMutex");
    // The child's result travels back through its exit code, because assertions made in a forked
    // child do not reach the parent's report.
    _exit(theirs != nullptr && GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CloseHandle(first);
  // By now first, second and the child's handle are all gone, so this create makes a new mutex and
  // reports ERROR_SUCCESS again.
  UniqueHandle again(CreateMutex(false, "Global\\TestMutex"));
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace win32
