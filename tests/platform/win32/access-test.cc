// The access rule: an unprivileged user can neither use nor serve the pipe, nor read the section.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/win32/file-mapping.h"
#include "platform/win32/pipe.h"
#include "platform/win32/platform-root.h"
#include "platform/win32/sync.h"
#include "tests/platform/win32/temp-root.h"

namespace win32 {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const char kPath[] = "\\\\.\\pipe\\AccessPipe";
const char kSection[] = "Global\\AccessSection";

HANDLE NewServer() {
  return CreateNamedPipe(kPath, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1024, 1024, 0);
}

HANDLE NewClient() {
  return CreateFile(kPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
}

// Forks a child that becomes nobody and runs `body` (its result is the exit code); the parent
// runs `pump` until the child ends. Returns the child's exit code, or -1 on an abnormal end.
int RunAsNobody(const std::function<int()>& body, const std::function<void()>& pump) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(99);
    _exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    pump();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  }

  win32_test::TempRoot root_;
};

TEST_F(AccessTest, ModesKeepAnUnprivilegedUserOutOfPipeAndSection) {
  UniquePipeHandle server(NewServer());
  ASSERT_TRUE(server);
  UniqueHandle connected(CreateEvent(true, false));
  OVERLAPPED connect{};
  connect.hEvent = connected.get();
  ASSERT_FALSE(ConnectNamedPipe(server.get(), &connect));
  UniqueHandle section(CreateFileMapping(kSection, PAGE_READWRITE, 1 << 16));
  ASSERT_TRUE(section);

  struct stat st {};
  ASSERT_EQ(stat(root_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((root_.path() + "/pipe/AccessPipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const int code = RunAsNobody(
      [] {
        if (NewClient() != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) {
          return 1;
        }
        if (OpenFileMapping(FILE_MAP_READ, kSection) != nullptr) return 2;
        return 0;
      },
      [] { SleepEx(5, true); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WaitForSingleObject(connected.get(), 0), WAIT_TIMEOUT) << "nobody got connected";
}

TEST_F(AccessTest, PeerCheckRefusesAnUnprivilegedClientEvenWhenModesAreOpen) {
  UniquePipeHandle server(NewServer());
  ASSERT_TRUE(server);
  UniqueHandle connected(CreateEvent(true, false));
  OVERLAPPED connect{};
  connect.hEvent = connected.get();
  ASSERT_FALSE(ConnectNamedPipe(server.get(), &connect));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_.path() + "/pipe").c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_.path() + "/pipe/AccessPipe").c_str(), 0666), 0);
  ASSERT_EQ(chmod((root_.path() + "/pipe/AccessPipe.lock").c_str(), 0644), 0);

  struct Read {
    OVERLAPPED overlapped;
    DWORD error;
    bool done;
  };
  const int code = RunAsNobody(
      [] {
        HANDLE client = NewClient();
        if (client == INVALID_HANDLE_VALUE) return 10 + static_cast<int>(GetLastError() % 100);
        static Read read{};
        static char buffer[16];
        if (!ReadFileEx(client, buffer, sizeof buffer, &read.overlapped,
                        [](DWORD error, DWORD, OVERLAPPED* overlapped) {
                          Read* r = reinterpret_cast<Read*>(overlapped);
                          r->error = error;
                          r->done = true;
                        })) {
          return 3;
        }
        for (int i = 0; i < 1000 && !read.done; ++i) SleepEx(5, true);
        return read.done && read.error == ERROR_ACCESS_DENIED ? 0 : 4;
      },
      [] { SleepEx(5, true); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WaitForSingleObject(connected.get(), 0), WAIT_TIMEOUT) << "nobody got connected";

  // The instance is still free for an admitted client.
  UniquePipeHandle client(NewClient());
  ASSERT_TRUE(client);
  EXPECT_EQ(WaitForSingleObject(connected.get(), 3000), WAIT_OBJECT_0);
}

TEST_F(AccessTest, ClientRefusesAServerOfAnUnprivilegedUser) {
  ASSERT_TRUE(EnsurePlatformDir("pipe"));
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_.path() + "/pipe").c_str(), 0777), 0);

  bool tried = false;
  DWORD client_error = 0;
  const int code = RunAsNobody(
      [] {
        HANDLE server = NewServer();
        if (server == INVALID_HANDLE_VALUE) return 1;
        chmod(kPath, 0666);
        OVERLAPPED connect{};
        ConnectNamedPipe(server, &connect);
        // Serve until the parent's attempt reached this end (it drops the connection itself); the
        // bound only ends a child whose parent never comes, with room for a loaded machine.
        for (int i = 0; i < 4000 && connect.Internal == STATUS_PENDING; ++i) SleepEx(5, true);
        return 0;
      },
      [&] {
        if (tried) {
          SleepEx(5, false);
          return;
        }
        if (!WaitNamedPipe(kPath, 5)) return;
        // The squatter's socket must be writable for the check to be the peer check.
        chmod((root_.path() + "/pipe/AccessPipe").c_str(), 0666);
        HANDLE client = NewClient();
        client_error = client == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        tried = true;
      });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(tried);
  EXPECT_EQ(client_error, ERROR_ACCESS_DENIED);
}

TEST(AccessPolicyTest, AdmitsRootTheDriverAndTheAdminGroup) {
  AccessPolicy policy;
  policy.driver_uid = 1234;
  policy.admin_gid = 27;
  EXPECT_TRUE(IsPeerAdmitted(policy, 0, 0, 1));
  EXPECT_TRUE(IsPeerAdmitted(policy, 1234, 100, 1));
  EXPECT_TRUE(IsPeerAdmitted(policy, 1000, 27, 1));
  EXPECT_FALSE(IsPeerAdmitted(policy, 1000, 100, getpid()));
  policy.admin_gid.reset();
  EXPECT_FALSE(IsPeerAdmitted(policy, 1000, 27, 1));
}

}  // namespace
}  // namespace win32
