/*
 * Provides test pipe ends built on NamedPipeHandle, plus the helpers they share. TestRoot gives
 * each test a fresh temporary directory as XO_PLATFORM_ROOT and deletes it afterwards, and
 * PipePath turns a short name into a full pipe path. Every asynchronous step (connect, read,
 * write) finishes through alertable waits, so the calling thread must run PumpUntil for completion
 * routines to run. TestServer::Listen creates the pipe instance that TestClient::Connect or
 * RawPeer::Connect opens, and TestServer::WaitConnected then posts the server's first read.
 */
#include "tests/driver/link/test-pipe-ends.h"

#include <ftw.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "platform/win32/sync.h"

namespace xo_test {
namespace {

// nftw callback: deletes each entry and returns remove's result, so the walk stops at the first
// failure.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// The OVERLAPPED must stay the first member: RawRoutine gets only its address and casts that back
// to the whole RawOp.
struct RawOp {
  win32::OVERLAPPED overlapped;
  bool done;
  win32::DWORD error;
  win32::DWORD bytes;
};

// Runs only on the thread that issued the I/O, during one of its alertable waits (PumpUntil), and
// records the result for the waiting loop to check.
void RawRoutine(win32::DWORD error, win32::DWORD bytes, win32::OVERLAPPED* overlapped) {
  RawOp* op = reinterpret_cast<RawOp*>(overlapped);
  op->done = true;
  op->error = error;
  op->bytes = bytes;
}

}  // namespace

TestRoot::TestRoot() {
  char pattern[] = "/tmp/xo-link-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name afterwards.
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
  setenv("XO_PLATFORM_ROOT", path_.c_str(), 1);
}

TestRoot::~TestRoot() {
  // FTW_DEPTH visits a directory's contents before the directory itself, so each one is empty when
  // it is removed; FTW_PHYS deletes symlinks instead of following them.
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  unsetenv("XO_PLATFORM_ROOT");
}

std::string PipePath(const char* name) { return std::string(xo::kPipePathPrefix) + name; }

bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The second argument makes the sleep alertable, which is what runs the queued completion
    // routines between checks of done.
    win32::SleepEx(1, true);
  }
  return true;
}

TestServer::TestServer(const char* name, xo::NamedPipeCallback* callback)
    : NamedPipeHandle(callback),
      path_(PipePath(name)),
      connect_event_(win32::CreateEvent(false, false)) {}

bool TestServer::Listen() {
  win32::HANDLE pipe =
      win32::CreateNamedPipe(path_, win32::PIPE_ACCESS_DUPLEX | win32::FILE_FLAG_OVERLAPPED,
                             win32::PIPE_TYPE_BYTE | win32::PIPE_READMODE_BYTE | win32::PIPE_WAIT,
                             1, 1024, 1024, win32::NMPWAIT_WAIT_FOREVER);
  // AdoptPipe passes ownership of the handle to NamedPipeHandle, so no other code here closes it.
  if (pipe == win32::INVALID_HANDLE_VALUE) return false;
  AdoptPipe(pipe);
  connect_.hEvent = connect_event_.get();
  if (win32::ConnectNamedPipe(pipe, &connect_)) return false;
  // A client that connected between CreateNamedPipe and ConnectNamedPipe gets this code instead of
  // a pending connect, and the event is not signalled for it, so the code sets it here.
  if (win32::GetLastError() == win32::ERROR_PIPE_CONNECTED) {
    win32::SetEvent(connect_event_.get());
    return true;
  }
  return win32::GetLastError() == win32::ERROR_IO_PENDING;
}

bool TestServer::WaitConnected(int timeout_ms) {
  if (!connected_) {
    const win32::HANDLE event = connect_event_.get();
    bool signalled = false;
    if (!PumpUntil(
            [&] {
              // The result is latched, so once a signal has been seen it counts even if a later
              // poll sees none.
              signalled =
                  signalled || win32::WaitForSingleObjectEx(event, 0, true) == win32::WAIT_OBJECT_0;
              return signalled;
            },
            timeout_ms)) {
      return false;
    }
    // connected_ makes any later call skip the wait and not post a second read.
    connected_ = true;
    PostRead();
  }
  return IsOpen();
}

bool TestClient::Connect(const char* name) {
  const std::string path = PipePath(name);
  // Waits until a server instance is free; RawPeer::Connect skips this step and fails at once when
  // none is.
  if (!win32::WaitNamedPipe(path, xo::kPipeConnectTimeoutMs)) return false;
  win32::HANDLE pipe = win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                         win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED);
  if (pipe == win32::INVALID_HANDLE_VALUE) return false;
  AdoptPipe(pipe);
  PostRead();
  return IsOpen();
}

bool RawPeer::Connect(const char* name) {
  pipe_.reset(win32::CreateFile(PipePath(name), win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED));
  return static_cast<bool>(pipe_);
}

bool RawPeer::Write(const std::vector<std::uint8_t>& bytes) {
  RawOp op{};
  if (!win32::WriteFileEx(pipe_.get(), bytes.data(), static_cast<win32::DWORD>(bytes.size()),
                          &op.overlapped, RawRoutine)) {
    return false;
  }
  // True only when the routine ran, reported no error and wrote every byte.
  return PumpUntil([&] { return op.done; }) && op.error == 0 && op.bytes == bytes.size();
}

std::vector<std::uint8_t> RawPeer::Read(std::size_t count, int timeout_ms) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(65536);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each pass posts one read of up to 64 KiB and adds whatever came back, so the result can be
  // longer than count. On error or timeout it holds only what had arrived.
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    RawOp op{};
    if (!win32::ReadFileEx(pipe_.get(), buffer.data(), static_cast<win32::DWORD>(buffer.size()),
                           &op.overlapped, RawRoutine)) {
      break;
    }
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    if (!PumpUntil([&] { return op.done; }, left > 0 ? left : 0)) {
      win32::CancelIoEx(pipe_.get(), &op.overlapped);
      // After the cancel, this waits for the routine to run so that it never writes into op once
      // op is out of scope.
      PumpUntil([&] { return op.done; });
      break;
    }
    if (op.error != 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + op.bytes);
  }
  return got;
}

void RecordingCallback::OnMessage(const void* data, int len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  messages.emplace_back(p, p + len);
  // Runs after the push, so the hook already sees the new payload in messages.
  if (on_message) on_message();
}

}  // namespace xo_test
