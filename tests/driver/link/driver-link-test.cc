/*
 * Checks the records that pass between host and driver. Each encoded record is sent through a test
 * pipe server and compared byte for byte with what the peer reads. Each decoder must accept only
 * its own record, with its exact length, type and value range. MonitorSizeFor must map a screen to
 * a size the driver makes. Other tests create the frame section as the driver does, open it
 * read-only as the host does, and fork children to show that a write through the host view faults.
 * A child that drops root can open neither the pipe nor the section.
 */
#include "driver/link/driver-link.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/win32/file-mapping.h"
#include "platform/win32/sync.h"
#include "tests/driver/link/test-pipe-ends.h"

namespace xo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed-size encoded record into a vector, so it can be compared with the expected wire
// bytes using EXPECT_EQ.
template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

// Each record as the sender frames it, byte for byte as the peer reads it off the pipe.
TEST(DriverLinkTest, GoldenBytesOnThePipe) {
  // One golden case: a label for failure output, the record as the encoder returns it, and the
  // exact bytes the peer must read once the server has framed it.
  struct Case {
    const char* what;
    Bytes payload;
    Bytes wire;
  };
  const Case cases[] = {
      {"CreateMonitorCommand 1920x1080 at 60 Hz",
       ToBytes(EncodeCreateMonitorCommand(MakeCreateMonitorCommand(1920, 1080, 60))),
       {0x00, 0x00, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00,
        0x38, 0x04, 0x00, 0x00, 0x00, 0xA4, 0x1F, 0x00, 0x3C, 0x00, 0x00, 0x00}},
      {"FrameConsumedCommand",
       ToBytes(EncodeFrameConsumedCommand()),
       {0x00, 0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}},
      {"FrameReadyNotice of 5000 bytes",
       ToBytes(EncodeFrameReadyNotice(FrameReadyNotice{5000})),
       {0x00, 0x00, 0x00, 0x04, 0x88, 0x13, 0x00, 0x00}},
  };
  // Each case gets its own root, server and peer, so no bytes left over from one case can shift
  // the next read.
  for (const Case& c : cases) {
    xo_test::TestRoot root;
    xo_test::TestServer server("GoldenPipe", nullptr);
    ASSERT_TRUE(server.Listen());
    xo_test::RawPeer peer;
    ASSERT_TRUE(peer.Connect("GoldenPipe"));
    ASSERT_TRUE(server.WaitConnected());
    server.Send(c.payload.data(), static_cast<std::uint32_t>(c.payload.size()));
    // The peer reads exactly as many bytes as the expected wire image holds. Any extra or missing
    // framing bytes therefore show up as a mismatch.
    EXPECT_EQ(peer.Read(c.wire.size()), c.wire) << c.what;
  }
}

TEST(DriverLinkTest, DecodersTakeOnlyTheirExactRecords) {
  const auto create = EncodeCreateMonitorCommand(MakeCreateMonitorCommand(3840, 2160, 45));
  auto decoded = DecodeCreateMonitorCommand(create.data(), create.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 3840u);
  EXPECT_EQ(decoded->height, 2160u);
  // At 3840x2160 the encoded pixel count equals kMaxMonitorPixels, so that limit is exactly
  // 3840*2160.
  EXPECT_EQ(decoded->pixel_count, kMaxMonitorPixels);
  EXPECT_EQ(decoded->refresh_rate, 45u);
  const auto consumed = EncodeFrameConsumedCommand();
  EXPECT_TRUE(DecodeFrameConsumedCommand(consumed.data(), consumed.size()));

  // Wrong length or type for each record.
  Bytes long_create(create.begin(), create.end());
  // One extra trailing byte makes a 21-byte buffer that is otherwise a valid create record. The
  // decoder must refuse it on length alone.
  long_create.push_back(0);
  EXPECT_FALSE(DecodeCreateMonitorCommand(long_create.data(), 21));
  EXPECT_FALSE(DecodeCreateMonitorCommand(create.data(), 4));
  EXPECT_FALSE(DecodeCreateMonitorCommand(consumed.data(), 4));
  Bytes type2_of_20(create.begin(), create.end());
  // Gives a 20-byte record a different leading type byte. The create decoder must then refuse it
  // on type, and the consumed decoder on length.
  type2_of_20[0] = 2;
  EXPECT_FALSE(DecodeCreateMonitorCommand(type2_of_20.data(), 20));
  EXPECT_FALSE(DecodeFrameConsumedCommand(type2_of_20.data(), 20));
  EXPECT_FALSE(DecodeFrameConsumedCommand(create.data(), 4));
  EXPECT_FALSE(DecodeFrameConsumedCommand(consumed.data(), 3));
  // A null buffer is refused even when its stated length is right.
  EXPECT_FALSE(DecodeCreateMonitorCommand(nullptr, 20));

  // The host takes a notice of exactly 4 bytes announcing 1..kFrameSectionSize bytes.
  struct Notice {
    std::uint32_t frame_size;
    std::size_t len;
    bool accepted;
  };
  for (const Notice& n :
       {Notice{1, 4, true}, Notice{kFrameSectionSize, 4, true}, Notice{0, 4, false},
        Notice{kFrameSectionSize + 1, 4, false}, Notice{5000, 8, false}, Notice{5000, 3, false}}) {
    // The buffer is 8 bytes, wider than the 4-byte notice, so the 8-byte case reads valid memory
    // and is refused only for its length.
    Bytes bytes(8, 0);
    const auto encoded = EncodeFrameReadyNotice(FrameReadyNotice{n.frame_size});
    std::memcpy(bytes.data(), encoded.data(), encoded.size());
    auto notice = DecodeFrameReadyNotice(bytes.data(), n.len);
    EXPECT_EQ(notice.has_value(), n.accepted) << n.frame_size << " in " << n.len << " bytes";
    if (notice) {
      EXPECT_EQ(notice->frame_size, n.frame_size);
    }
  }
}

TEST(DriverLinkTest, PixelCountIsTheWrapping32BitProduct) {
  // The host sends what a 32-bit multiply gives; the driver's exact check then refuses it.
  EXPECT_EQ(MakeCreateMonitorCommand(65536, 65537, 60).pixel_count, 65536u);
}

TEST(DriverLinkTest, MonitorSizeForAScreen) {
  // A screen size, whether a monitor is served for it, and the monitor size expected when it is.
  struct Case {
    int width;
    int height;
    bool served;
    std::uint32_t monitor_width;
    std::uint32_t monitor_height;
  };
  // Sides are rounded down to a multiple of 8. For example, 1081x2343 becomes 1080x2336, and
  // 3847x2167 becomes 3840x2160.
  const Case cases[] = {
      {1920, 1080, true, 1920, 1080},
      {1080, 2340, true, 1080, 2336},
      {1081, 2343, true, 1080, 2336},
      {8, 8, true, 8, 8},
      {15, 15, true, 8, 8},
      {3840, 2160, true, 3840, 2160},
      {2160, 3840, true, 2160, 3840},
      {3847, 2167, true, 3840, 2160},
      {16384, 504, true, 16384, 504},
      {504, 16391, true, 504, 16384},
      // Sides below one step round to nothing.
      {7, 1080, false, 0, 0},
      {1920, 7, false, 0, 0},
      {0, 0, false, 0, 0},
      {-1920, 1080, false, 0, 0},
      {1920, -1080, false, 0, 0},
      {-8, -8, false, 0, 0},
      // More pixels than the driver takes.
      {3848, 2160, false, 0, 0},
      {2147483647, 2147483647, false, 0, 0},
      // Within the pixels but with a side no surface has: never another monitor in its place.
      {1036800, 8, false, 0, 0},
      {8, 1036800, false, 0, 0},
      {32768, 253, false, 0, 0},
      {16392, 8, false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<MonitorSize> size = MonitorSizeFor(c.width, c.height);
    ASSERT_EQ(size.has_value(), c.served) << c.width << "x" << c.height;
    if (size) {
      EXPECT_EQ(size->width, c.monitor_width) << c.width << "x" << c.height;
      EXPECT_EQ(size->height, c.monitor_height) << c.width << "x" << c.height;
      // What the host asks for, the driver makes.
      EXPECT_TRUE(IsMonitorSizeMade(size->width, size->height)) << c.width << "x" << c.height;
    }
  }
}

// Waits for a forked child, pumping this thread's alertable waits meanwhile (so a pipe server of
// this thread keeps accepting and refusing). Returns the exit code, or -1 for a signal.
int WaitChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) win32::SleepEx(5, true);
  // A normal exit gives the child's status. Death by a signal gives the negated signal number, and
  // anything else gives 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The driver's section as the host sees it: the whole object, read-only, a write faults.
TEST(DriverLinkTest, FrameSectionIsReadOnlyForTheHost) {
  xo_test::TestRoot root;
  win32::UniqueHandle driver_section(
      win32::CreateFileMapping(kFrameSectionName, win32::PAGE_READWRITE, kFrameSectionSize));
  ASSERT_TRUE(driver_section) << win32::GetLastError();
  win32::UniqueView driver_view(
      win32::MapViewOfFile(driver_section.get(), win32::FILE_MAP_ALL_ACCESS, 0, 0));
  ASSERT_TRUE(driver_view);
  auto* frame = static_cast<std::uint8_t*>(const_cast<void*>(driver_view.get()));
  const std::uint8_t annex_b[] = {0, 0, 0, 1, 0x67, 0x42};
  std::memcpy(frame, annex_b, sizeof annex_b);
  // Marking the last byte lets the host check that its view covers the whole object, not just the
  // start.
  frame[kFrameSectionSize - 1] = 0xEE;

  // Opens the same section by name with read access only, as the host does.
  win32::UniqueHandle host_section(win32::OpenFileMapping(win32::FILE_MAP_READ, kFrameSectionName));
  ASSERT_TRUE(host_section);
  std::uint64_t size = 0;
  ASSERT_TRUE(win32::GetFileMappingSize(host_section.get(), &size));
  EXPECT_EQ(size, kFrameSectionSize);
  win32::UniqueView host_view(win32::MapViewOfFile(host_section.get(), win32::FILE_MAP_READ, 0, 0));
  ASSERT_TRUE(host_view);
  const auto* seen = static_cast<const std::uint8_t*>(host_view.get());
  EXPECT_EQ(std::memcmp(seen, annex_b, sizeof annex_b), 0);
  EXPECT_EQ(seen[kFrameSectionSize - 1], 0xEE);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Restores the default action, so the write fault kills the child with SIGSEGV. WaitChild then
    // reports -SIGSEGV.
    signal(SIGSEGV, SIG_DFL);
    // The volatile cast keeps the store from being removed, so the write really reaches the
    // read-only page.
    const_cast<volatile std::uint8_t*>(seen)[0] = 0xFF;
    _exit(0);
  }
  EXPECT_EQ(WaitChild(child), -SIGSEGV);
  // Checks the driver's view after the child's fault: the first byte must still be 0.
  EXPECT_EQ(frame[0], 0);
}

// Neither the pipe nor the section is open to a process that dropped its privileges.
TEST(DriverLinkTest, UnprivilegedProcessCanUseNeitherPipeNorSection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  xo_test::TestRoot root;
  xo_test::TestServer driver(kPipeName, nullptr);
  ASSERT_TRUE(driver.Listen());
  win32::UniqueHandle section(
      win32::CreateFileMapping(kFrameSectionName, win32::PAGE_READWRITE, kFrameSectionSize));
  ASSERT_TRUE(section);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Drops supplementary groups, then the group, then the user. The group must be changed before
    // setuid gives up the right to change it. Exit code 99 marks a failed drop.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    xo_test::TestClient host(nullptr);
    // Distinct exit codes show which step wrongly succeeded: 1 for the pipe, 2 for the section.
    if (host.Connect(kPipeName)) _exit(1);
    if (win32::OpenFileMapping(win32::FILE_MAP_READ, kFrameSectionName) != nullptr) _exit(2);
    _exit(0);
  }
  EXPECT_EQ(WaitChild(child), 0);
  // A zero timeout checks that no connection was completed while the child ran.
  EXPECT_FALSE(driver.WaitConnected(0)) << "nobody got connected";
}

}  // namespace
}  // namespace xo
