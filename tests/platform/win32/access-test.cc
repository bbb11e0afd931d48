// The access rule: an unprivileged user can neither use nor serve the pipe, nor read the section.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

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

// A one-way signal between the test and its forked child, over a pipe made before the fork.
class Channel final {
 public:
  Channel() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Channel() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  // In the process that only signals, or only waits: the other end goes, so a wait ends when
  // the signalling process does.
  void KeepWriteEnd() { CloseEnd(0); }
  void KeepReadEnd() { CloseEnd(1); }

  bool Signal() {
    const char byte = 1;
    return write(fds_[1], &byte, 1) == 1;
  }
  // True once a signal came within `timeout_ms` (-1: however long it takes).
  bool Wait(int timeout_ms) {
    pollfd ready{fds_[0], POLLIN, 0};
    char byte = 0;
    return poll(&ready, 1, timeout_ms) == 1 && read(fds_[0], &byte, 1) == 1;
  }

 private:
  void CloseEnd(int end) {
    close(fds_[end]);
    fds_[end] = -1;
  }

  int fds_[2];
};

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
        // The parent answers from its next alertable wait; the bound is for a parent that never
        // does, well inside the parent's own.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!read.done && std::chrono::steady_clock::now() < deadline) SleepEx(5, true);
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
  const std::string socket_path = root_.path() + "/pipe/AccessPipe";

  // The squatter says when it serves, and serves until the parent says it has tried: its own end
  // cannot tell, as the refusing client may drop the connection before the server takes it.
  Channel serving;
  Channel tried_it;
  ASSERT_TRUE(serving.ok() && tried_it.ok());
  bool tried = false;
  DWORD client_error = 0;
  const int code = RunAsNobody(
      [&] {
        serving.KeepWriteEnd();
        tried_it.KeepReadEnd();
        HANDLE server = NewServer();
        if (server == INVALID_HANDLE_VALUE) return 1;
        // Writable by anyone, so what refuses the parent is the peer check, not the mode.
        if (chmod(socket_path.c_str(), 0666) != 0) return 2;
        OVERLAPPED connect{};
        ConnectNamedPipe(server, &connect);
        if (!serving.Signal()) return 3;
        return tried_it.Wait(-1) ? 0 : 4;
      },
      [&] {
        if (tried) {
          SleepEx(5, false);
          return;
        }
        if (!serving.Wait(5)) return;
        HANDLE client = NewClient();
        client_error = client == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        tried = true;
        tried_it.Signal();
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
