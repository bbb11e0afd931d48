/*
 * Tests the named pipe layer and its overlapped I/O. Pipe names resolve below the private platform
 * root, where the leftover test builds a socket file and a lock file by hand. Most tests connect
 * one server instance to one client through the fixture's Connect, then issue ReadFileEx and
 * WriteFileEx with Op records whose OVERLAPPED is handed to Routine. Progress shows in two places:
 * in the OVERLAPPED Internal fields, which change even during non-alertable waits, and in the Op
 * counters, which change only when an alertable wait such as PumpUntil's SleepEx runs the routines
 * on the issuing thread. Op records live on the test's stack, so an operation still outstanding
 * must be aborted, and its routine run, before they go out of scope.
 */
#include "platform/win32/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/sync.h"
#include "tests/platform/win32/temp-root.h"

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Refers to the server end at <root>/pipe/TestPipe, with its lock beside it as TestPipe.lock, the
// files the leftover test creates by hand.
const char kPath[] = "\\\\.\\pipe\\TestPipe";

// One overlapped operation and what its completion routine saw.
struct Op {
  // Routine casts the OVERLAPPED pointer back to Op*, which holds only while overlapped stays the
  // first member; reordering the fields would break every record.
  OVERLAPPED overlapped;  // first, so the routine's pointer is the record's
  // Counts runs of the routine, so a test can tell "ran once" from "never ran" and from "ran
  // twice".
  int calls;
  DWORD error;
  DWORD bytes;
  // The thread the routine ran on, compared against the test thread to show that routines run only
  // where the I/O was issued.
  std::thread::id thread;
};

// Completion routine for every operation here: it records the error, the byte count and the
// running thread in the Op that owns the OVERLAPPED.
void Routine(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
  Op* op = reinterpret_cast<Op*>(overlapped);
  ++op->calls;
  op->error = error;
  op->bytes = bytes;
  op->thread = std::this_thread::get_id();
}

// Value-initialises the whole record: calls starts at 0, and the OVERLAPPED has zero Internal
// fields and no event.
Op NewOp() {
  Op op{};
  return op;
}

// Alertable waits until `done` holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 3000) {
  // Each 5 ms alertable SleepEx lets routines queued for this thread run, so `done` can see their
  // effects; returns false once timeout_ms (3000 by default) has passed.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    SleepEx(5, true);
  }
  return true;
}

// At most one instance (the 1) with 1024-byte buffers; while it exists, another create fails with
// ERROR_PIPE_BUSY.
HANDLE NewServer() {
  return CreateNamedPipe(kPath, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1024, 1024,
                         NMPWAIT_WAIT_FOREVER);
}

HANDLE NewClient() {
  // With OPEN_EXISTING, this fails with ERROR_FILE_NOT_FOUND when no server end exists and with
  // ERROR_PIPE_BUSY when the one instance is taken.
  return CreateFile(kPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
}

class PipeTest : public ::testing::Test {
 protected:
  // A server end with a connected client, all driven by this thread.
  void Connect() {
    server_.reset(NewServer());
    ASSERT_TRUE(server_) << GetLastError();
    connect_event_.reset(CreateEvent(false, false));
    OVERLAPPED connect{};
    connect.hEvent = connect_event_.get();
    // No client exists yet, so the connect must stay pending (false with ERROR_IO_PENDING) and
    // signal connect_event_ once the client below arrives.
    ASSERT_FALSE(ConnectNamedPipe(server_.get(), &connect));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    client_.reset(NewClient());
    ASSERT_TRUE(client_) << GetLastError();
    // The connect carries no completion routine, so it is awaited through its event and not
    // through an alertable wait.
    ASSERT_EQ(WaitForSingleObject(connect_event_.get(), 3000), WAIT_OBJECT_0);
    DWORD bytes = 1;
    // With bWait false, this only reads the result that the signalled event already announced, and
    // fails if the connect did not succeed.
    ASSERT_TRUE(GetOverlappedResult(server_.get(), &connect, &bytes, false));
  }

  win32_test::TempRoot root_;
  // Auto-reset and kept as a member, so a test can reuse it for a second connect on the same
  // instance.
  UniqueHandle connect_event_;
  // Members are destroyed in reverse order, so client_ and server_ close before root_ removes the
  // files under the platform root.
  UniquePipeHandle server_;
  UniquePipeHandle client_;
};

TEST_F(PipeTest, BytesFlowBothWays) {
  Connect();
  const char hello[] = "hello";
  const char reply[] = "world!";
  char server_buffer[64] = {};
  char client_buffer[64] = {};
  Op write1 = NewOp(), read1 = NewOp(), write2 = NewOp(), read2 = NewOp();
  ASSERT_TRUE(
      ReadFileEx(server_.get(), server_buffer, sizeof server_buffer, &read1.overlapped, Routine));
  ASSERT_TRUE(WriteFileEx(client_.get(), hello, 5, &write1.overlapped, Routine));
  // Both routines must have run: the read's result alone does not show that the writer was told of
  // its completion.
  ASSERT_TRUE(PumpUntil([&] { return read1.calls == 1 && write1.calls == 1; }));
  EXPECT_EQ(read1.error, ERROR_SUCCESS);
  // The read ends with the 5 bytes that arrived, not with a full 64-byte buffer.
  EXPECT_EQ(read1.bytes, 5u);
  EXPECT_EQ(std::string(server_buffer, 5), "hello");
  EXPECT_EQ(write1.bytes, 5u);

  ASSERT_TRUE(
      ReadFileEx(client_.get(), client_buffer, sizeof client_buffer, &read2.overlapped, Routine));
  ASSERT_TRUE(WriteFileEx(server_.get(), reply, 6, &write2.overlapped, Routine));
  ASSERT_TRUE(PumpUntil([&] { return read2.calls == 1 && write2.calls == 1; }));
  EXPECT_EQ(std::string(client_buffer, read2.bytes), "world!");
}

TEST_F(PipeTest, OneReadAndOneWriteOutstandingPerHandle) {
  Connect();
  char buffer[16];
  Op a = NewOp(), b = NewOp();
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &a.overlapped, Routine));
  // Only one read may be outstanding per handle: the second is refused with
  // ERROR_INVALID_PARAMETER, and its routine never runs.
  EXPECT_FALSE(ReadFileEx(server_.get(), buffer, sizeof buffer, &b.overlapped, Routine));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  server_.reset();  // the aborted read writes into `a`, which lives only until the return
  // Closing aborted `a` and queued its routine; this zero-length alertable sleep runs it and
  // reports WAIT_IO_COMPLETION.
  EXPECT_EQ(SleepEx(0, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 0);
}

TEST_F(PipeTest, CompletionRoutinesRunOnlyInAlertableWaitsOfTheIssuingThread) {
  Connect();
  char buffer[16] = {};
  Op read = NewOp(), write = NewOp();
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &read.overlapped, Routine));
  ASSERT_TRUE(WriteFileEx(client_.get(), "abc", 3, &write.overlapped, Routine));

  // Another thread's alertable waits neither move this thread's I/O nor run its routines.
  HANDLE other = CreateThread([]() -> DWORD {
    for (int i = 0; i < 5; ++i) SleepEx(5, true);
    return 0;
  });
  ASSERT_TRUE(CloseHandle(other));
  EXPECT_EQ(read.calls + write.calls, 0);

  // Non-alertable waits move the I/O: both operations complete, yet no routine runs.
  UniqueHandle never(CreateEvent(true, false));
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // Internal stays STATUS_PENDING until an operation completes; this loop polls with 5 ms
  // non-alertable waits for at most 3 s.
  while (
      (read.overlapped.Internal == STATUS_PENDING || write.overlapped.Internal == STATUS_PENDING) &&
      Clock::now() < deadline) {
    EXPECT_EQ(WaitForSingleObject(never.get(), 5), WAIT_TIMEOUT);
  }
  // A completed read sets Internal to ERROR_SUCCESS and InternalHigh to the byte count, 3 for
  // "abc".
  EXPECT_EQ(read.overlapped.Internal, ERROR_SUCCESS);
  EXPECT_EQ(read.overlapped.InternalHigh, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Sleep is not alertable, so even after it the queued routines must not have run.
  Sleep(5);
  EXPECT_EQ(read.calls, 0);
  EXPECT_EQ(write.calls, 0);

  // The first alertable wait runs both, on this thread, and reports it.
  EXPECT_EQ(WaitForSingleObjectEx(never.get(), 1000, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(write.calls, 1);
  EXPECT_EQ(read.thread, std::this_thread::get_id());
}

TEST_F(PipeTest, QueuedRoutinesRunBeforeASignalledObjectIsReported) {
  Connect();
  char buffer[16];
  Op read = NewOp();
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &read.overlapped, Routine));
  // The cancel queues the read's routine at once, before any alertable wait.
  ASSERT_TRUE(CancelIoEx(server_.get(), &read.overlapped));
  UniqueHandle set(CreateEvent(true, true));
  // With an event already set and a routine queued, the wait runs the routine and reports
  // WAIT_IO_COMPLETION; the manual-reset event stays set, so the next wait reports WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObjectEx(set.get(), 0, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(WaitForSingleObjectEx(set.get(), 0, true), WAIT_OBJECT_0);
}

TEST_F(PipeTest, CancelEndsTheReadAtOnceAndLeavesTheBufferAlone) {
  Connect();
  char buffer[16];
  // Fills the buffer with '-' so that any write into it by the cancelled read would show.
  std::memset(buffer, '-', sizeof buffer);
  Op read = NewOp(), write = NewOp();
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &read.overlapped, Routine));
  ASSERT_TRUE(CancelIoEx(server_.get(), &read.overlapped));
  // The cancel ends the read immediately: Internal already holds ERROR_OPERATION_ABORTED when
  // CancelIoEx returns.
  EXPECT_EQ(read.overlapped.Internal, ERROR_OPERATION_ABORTED);
  // Nothing is left to cancel on the handle, so cancelling everything (nullptr) fails with
  // ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(server_.get(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  ASSERT_TRUE(WriteFileEx(client_.get(), "late", 4, &write.overlapped, Routine));
  // Pumping until the write's routine has run also runs the cancelled read's queued routine, which
  // the next checks rely on.
  ASSERT_TRUE(PumpUntil([&] { return write.calls == 1; }));
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(read.bytes, 0u);
  EXPECT_EQ(buffer[0], '-') << "a cancelled read must not write into the buffer";

  // The bytes are still there for the next read.
  Op again = NewOp();
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &again.overlapped, Routine));
  ASSERT_TRUE(PumpUntil([&] { return again.calls == 1; }));
  // The 4 bytes the cancelled read did not take are delivered whole to the next read.
  EXPECT_EQ(std::string(buffer, again.bytes), "late");
}

TEST_F(PipeTest, CloseAbortsTheOutstandingReadAndWriteAtOnce) {
  Connect();
  char buffer[16];
  // More than the socket buffers hold, so the write stays outstanding while nobody reads.
  std::vector<char> big(8 << 20, 'x');
  Op read = NewOp(), write = NewOp();
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &read.overlapped, Routine));
  ASSERT_TRUE(WriteFileEx(server_.get(), big.data(), static_cast<DWORD>(big.size()),
                          &write.overlapped, Routine));
  // Non-alertable sleeps let the I/O move but run no routines; the write must still be pending
  // after them.
  for (int i = 0; i < 5; ++i) SleepEx(1, false);
  ASSERT_EQ(write.overlapped.Internal, STATUS_PENDING);

  // Closing the server aborts both operations before reset returns, so their Internal fields
  // already hold ERROR_OPERATION_ABORTED.
  server_.reset();
  EXPECT_EQ(read.overlapped.Internal, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(write.overlapped.Internal, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(read.calls + write.calls, 0) << "routines wait for an alertable wait";
  EXPECT_EQ(SleepEx(0, true), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(write.calls, 1);
  EXPECT_EQ(write.error, ERROR_OPERATION_ABORTED);
}

TEST_F(PipeTest, EndOfStreamAndDisconnectFailTheReads) {
  Connect();
  char buffer[16];
  Op server_read = NewOp(), client_read = NewOp();
  ASSERT_TRUE(ReadFileEx(client_.get(), buffer, sizeof buffer, &client_read.overlapped, Routine));
  // Disconnecting the server end fails the client's pending read with ERROR_BROKEN_PIPE.
  ASSERT_TRUE(DisconnectNamedPipe(server_.get()));
  ASSERT_TRUE(PumpUntil([&] { return client_read.calls == 1; }));
  EXPECT_EQ(client_read.error, ERROR_BROKEN_PIPE);
  // Only the server end may disconnect: the client end gets ERROR_INVALID_FUNCTION.
  EXPECT_FALSE(DisconnectNamedPipe(client_.get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

  // The instance can take the next client after a disconnect.
  client_.reset();
  OVERLAPPED connect{};
  connect.hEvent = connect_event_.get();
  ASSERT_FALSE(ConnectNamedPipe(server_.get(), &connect));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  client_.reset(NewClient());
  ASSERT_TRUE(client_) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(connect_event_.get(), 3000), WAIT_OBJECT_0);
  ASSERT_TRUE(ReadFileEx(server_.get(), buffer, sizeof buffer, &server_read.overlapped, Routine));
  // Closing the client fails the server's pending read with ERROR_BROKEN_PIPE, just as a
  // disconnect did for the client.
  client_.reset();
  ASSERT_TRUE(PumpUntil([&] { return server_read.calls == 1; }));
  EXPECT_EQ(server_read.error, ERROR_BROKEN_PIPE);
}

TEST_F(PipeTest, ClientArrivingBeforeConnectIsAcceptedAtOnce) {
  server_.reset(NewServer());
  ASSERT_TRUE(server_);
  client_.reset(NewClient());
  ASSERT_TRUE(client_) << GetLastError();
  OVERLAPPED connect{};
  // The client connected before ConnectNamedPipe was called, so the call fails with
  // ERROR_PIPE_CONNECTED, and that code means the connection is already made.
  EXPECT_FALSE(ConnectNamedPipe(server_.get(), &connect));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
}

TEST_F(PipeTest, OneInstanceOnlyAndWaitNamedPipeSemantics) {
  // No server end: the wait fails at once rather than after its timeout.
  auto start = Clock::now();
  EXPECT_FALSE(WaitNamedPipe(kPath, 2000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(NewClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  server_.reset(NewServer());
  ASSERT_TRUE(server_);
  EXPECT_EQ(NewServer(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // A free instance makes WaitNamedPipe succeed well within its 10 ms.
  EXPECT_TRUE(WaitNamedPipe(kPath, 10));

  // The first client takes the instance, even before the server accepted it.
  client_.reset(NewClient());
  ASSERT_TRUE(client_);
  EXPECT_EQ(NewClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  OVERLAPPED connect{};
  ASSERT_FALSE(ConnectNamedPipe(server_.get(), &connect));
  ASSERT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(NewClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // Busy: the wait runs to its timeout.
  start = Clock::now();
  EXPECT_FALSE(WaitNamedPipe(kPath, 10));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // Busy: WaitNamedPipe returns only after its full 10 ms, with ERROR_SEM_TIMEOUT.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(10));

  // A fresh instance after the old one closed takes a new client.
  client_.reset();
  server_.reset();
  // With both ends closed the name is gone, so the wait fails at once with ERROR_FILE_NOT_FOUND
  // and does not time out.
  EXPECT_FALSE(WaitNamedPipe(kPath, 10));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Connect();
}

TEST_F(PipeTest, LeftoversOfADeadServerDoNotBlockTheName) {
  const std::string dir = root_.path() + "/pipe";
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
  // A lock file and a bound socket that nobody listens on stand for what a dead server leaves
  // behind.
  std::ofstream(dir + "/TestPipe.lock").put('x');
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string(dir + "/TestPipe").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // the socket file stays, nobody listens

  // Such leftovers count as no server: waits and clients get ERROR_FILE_NOT_FOUND rather than
  // ERROR_PIPE_BUSY.
  EXPECT_FALSE(WaitNamedPipe(kPath, 1000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(NewClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Creating the server still succeeds over the leftovers.
  Connect();
}

TEST_F(PipeTest, ThreadEndDiscardsItsIoAndQueuedRoutines) {
  Connect();
  char buffer[16];
  Op read = NewOp();
  HANDLE server = server_.get();
  // The read is issued on a thread that ends immediately after issuing it, without an alertable
  // wait.
  HANDLE thread = CreateThread([&]() -> DWORD {
    return ReadFileEx(server, buffer, sizeof buffer, &read.overlapped, Routine) ? 0 : 1;
  });
  ASSERT_EQ(WaitForSingleObject(thread, 3000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  EXPECT_EQ(code, 0u);
  // The read is gone with its thread: a new one may start, and no routine of the old one runs.
  Op again = NewOp(), write = NewOp();
  // Accepting this read shows the old one no longer counts as outstanding; otherwise it would fail
  // with ERROR_INVALID_PARAMETER.
  ASSERT_TRUE(ReadFileEx(server, buffer, sizeof buffer, &again.overlapped, Routine));
  ASSERT_TRUE(WriteFileEx(client_.get(), "x", 1, &write.overlapped, Routine));
  ASSERT_TRUE(PumpUntil([&] { return again.calls == 1; }));
  // The ended thread's routine never runs, even though this thread's alertable waits ran its own
  // routines.
  EXPECT_EQ(read.calls, 0);
}

TEST_F(PipeTest, BadNamesAndFlagsAreRefused) {
  for (const char* path :
       {"TestPipe", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a\\b"}) {
    EXPECT_EQ(CreateNamedPipe(path, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 0, 0, 0),
              INVALID_HANDLE_VALUE)
        << path;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << path;
  }
  // A name of 150 characters after the prefix is too long and is refused with
  // ERROR_FILENAME_EXCED_RANGE.
  EXPECT_EQ(CreateNamedPipe(std::string(kPipePathPrefix) + std::string(150, 'n'),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 0, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // Only one instance per name is supported: asking for 2 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateNamedPipe(kPath, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 2, 0, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace win32
