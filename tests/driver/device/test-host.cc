/*
 * Drives the host end of the driver's named pipe from the test thread. Connect opens the pipe for
 * overlapped I/O, and sends and reads go through WriteFileEx and ReadFileEx. Their completion
 * routines run only while this thread sleeps alertably in SleepEx. PumpRead keeps one read
 * outstanding in the heap-held ReadOp and appends what arrives to received_; ReadNotice parses
 * notices from there, and WaitClosedByDriver pumps until a read fails. ReadFrame maps the driver's
 * named section once and copies frames from its start. Close must wait for the aborted read's
 * completion before replacing the ReadOp.
 */
#include "tests/driver/device/test-host.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/win32/file-mapping.h"
#include "platform/win32/sync.h"

namespace xo::test {
namespace {

constexpr char kPipePath[] = "\\\\.\\pipe\\XoVirtualMonitorDriver";
constexpr char kSectionName[] = "Global\\XoVirtualMonitorDriver";

// overlapped stays the first member because OnWriteDone casts the OVERLAPPED pointer straight back
// to the WriteOp.
struct WriteOp {
  win32::OVERLAPPED overlapped{};
  bool done = false;
  win32::DWORD error = 0;
  std::vector<uint8_t> bytes;
};

// Runs on the sending thread during SendRaw's alertable SleepEx, so the plain fields need no
// locking.
void OnWriteDone(win32::DWORD error, win32::DWORD, win32::OVERLAPPED* overlapped) {
  auto* op = reinterpret_cast<WriteOp*>(overlapped);
  op->done = true;
  op->error = error;
}

// Steady-clock milliseconds, so deadlines do not move with wall-clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Kept on the heap behind read_ so its address stays fixed while a read is pending; overlapped
// comes first for the same cast that OnWriteDone relies on.
struct TestHost::ReadOp {
  win32::OVERLAPPED overlapped{};
  bool pending = false;
  bool done = false;
  win32::DWORD error = 0;
  win32::DWORD bytes = 0;
  // One read takes at most 4096 bytes; longer input arrives over several PumpRead calls.
  uint8_t buffer[4096];
};

namespace {
void OnReadDone(win32::DWORD error, win32::DWORD bytes, win32::OVERLAPPED* overlapped);
}

// Prefixes the payload with its length as four big-endian bytes: a 20-byte payload gives 00 00 00
// 14 and then the payload.
std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame(4 + payload.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

// Each field becomes four little-endian bytes, so {2} gives 02 00 00 00 and n fields give 4n
// bytes.
std::vector<uint8_t> LittleEndianFields(std::initializer_list<uint32_t> fields) {
  std::vector<uint8_t> bytes;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
  return bytes;
}

TestHost::TestHost() : read_(std::make_unique<ReadOp>()) {}

TestHost::~TestHost() {
  // Close drains any outstanding read before the view is unmapped.
  Close();
  if (view_ != nullptr) win32::UnmapViewOfFile(view_);
}

// Loops because WaitNamedPipe gives up after 10 ms and another client may take the free instance
// before CreateFile. With timeout_ms 0 it still tries once. On success, bytes left from an earlier
// connection are dropped.
bool TestHost::Connect(int timeout_ms) {
  Close();
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    if (win32::WaitNamedPipe(kPipePath, 10)) {
      win32::HANDLE pipe =
          win32::CreateFile(kPipePath, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                            win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED);
      if (pipe != win32::INVALID_HANDLE_VALUE) {
        pipe_.reset(pipe);
        broken_ = false;
        received_.clear();
        return true;
      }
    }
    if (NowMs() >= deadline) return false;
    win32::Sleep(5);
  }
}

void TestHost::Close() {
  if (!pipe_) return;
  pipe_.reset();  // queues the aborted read's completion
  // Closing the handle still queues the read's completion routine, and only an alertable sleep
  // lets it run. Waiting here keeps it from writing into a ReadOp that is about to be freed.
  if (read_->pending) {
    while (!read_->done) win32::SleepEx(1, true);
  }
  // A fresh ReadOp, so the next connection starts with no pending or done read.
  read_ = std::make_unique<ReadOp>();
  broken_ = false;
}

bool TestHost::SendRaw(const std::vector<uint8_t>& bytes) {
  if (!connected()) return false;
  // The op lives on this stack frame, so the function never returns before its completion routine
  // has run.
  WriteOp op;
  op.bytes = bytes;
  if (!win32::WriteFileEx(pipe_.get(), op.bytes.data(), static_cast<win32::DWORD>(op.bytes.size()),
                          &op.overlapped, OnWriteDone)) {
    broken_ = true;
    return false;
  }
  // After five seconds the write is cancelled, and its completion is still awaited. That case
  // returns false without marking the pipe broken.
  const int64_t deadline = NowMs() + 5000;
  while (!op.done && NowMs() < deadline) win32::SleepEx(5, true);
  if (!op.done) {
    win32::CancelIoEx(pipe_.get(), &op.overlapped);
    while (!op.done) win32::SleepEx(1, true);
    return false;
  }
  // A write error marks the pipe broken, which makes connected() false for every later call.
  if (op.error != 0) broken_ = true;
  return op.error == 0;
}

bool TestHost::SendCreateMonitor(uint32_t width, uint32_t height, uint32_t pixel_count,
                                 uint32_t refresh) {
  // Command type 1, then width, height, pixel count and refresh.
  return SendPayload(LittleEndianFields({1, width, height, pixel_count, refresh}));
}

// Command type 2 with no further fields.
bool TestHost::SendFrameConsumed() { return SendPayload(LittleEndianFields({2})); }

namespace {
void OnReadDone(win32::DWORD error, win32::DWORD bytes, win32::OVERLAPPED* overlapped) {
  auto* op = reinterpret_cast<TestHost::ReadOp*>(overlapped);
  op->done = true;
  op->pending = false;
  op->error = error;
  op->bytes = bytes;
}
}  // namespace

// Keeps one read outstanding and moves completed bytes into received_.
bool TestHost::PumpRead(int timeout_ms) {
  if (!connected()) return false;
  // A read starts only when none is pending, so at most one ReadFileEx is outstanding; overlapped
  // is zeroed for each new read.
  if (!read_->pending) {
    std::memset(&read_->overlapped, 0, sizeof read_->overlapped);
    read_->done = false;
    if (!win32::ReadFileEx(pipe_.get(), read_->buffer, sizeof read_->buffer, &read_->overlapped,
                           OnReadDone)) {
      broken_ = true;
      return false;
    }
    read_->pending = true;
  }
  // This alertable sleep is both the wait and the only place where OnReadDone can run.
  win32::SleepEx(static_cast<win32::DWORD>(timeout_ms), true);
  if (read_->done) {
    read_->done = false;
    // A zero-byte completion is treated like an error: the pipe counts as closed.
    if (read_->error != 0 || read_->bytes == 0) {
      broken_ = true;
      return false;
    }
    received_.insert(received_.end(), read_->buffer, read_->buffer + read_->bytes);
  }
  return true;
}

// A notice is eight bytes: a big-endian length that must be 4, then a little-endian frame size.
// The bytes 00 00 00 04 00 10 00 00 give 4096 and are then dropped. Any other length gives nullopt
// without consuming anything.
std::optional<uint32_t> TestHost::ReadNotice(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    if (received_.size() >= 8) {
      const uint32_t n = (uint32_t{received_[0]} << 24) | (uint32_t{received_[1]} << 16) |
                         (uint32_t{received_[2]} << 8) | received_[3];
      if (n != 4) return std::nullopt;  // the driver sends nothing else
      const uint32_t size = uint32_t{received_[4]} | (uint32_t{received_[5]} << 8) |
                            (uint32_t{received_[6]} << 16) | (uint32_t{received_[7]} << 24);
      received_.erase(received_.begin(), received_.begin() + 8);
      return size;
    }
    if (NowMs() >= deadline) return std::nullopt;
    // Pumps in 5 ms slices so the deadline is checked often.
    if (!PumpRead(5)) return std::nullopt;
  }
}

bool TestHost::WaitClosedByDriver(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    // A failed read or start ends the wait. This includes a host that was already closed or
    // broken, which returns true at once.
    if (!PumpRead(5)) return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> TestHost::ReadFrame(uint32_t size) {
  // The section is mapped on first use and kept for the host's lifetime. A failure leaves view_
  // null, so the next call tries again.
  if (view_ == nullptr) {
    mapping_.reset(win32::OpenFileMapping(win32::FILE_MAP_READ, kSectionName));
    if (!mapping_) return std::nullopt;
    if (!win32::GetFileMappingSize(mapping_.get(), &view_size_)) return std::nullopt;
    view_ = static_cast<const uint8_t*>(
        win32::MapViewOfFile(mapping_.get(), win32::FILE_MAP_READ, 0, 0));
    if (view_ == nullptr) return std::nullopt;
  }
  // A size of 0 or one past the section's end gives nullopt.
  if (size == 0 || size > view_size_) return std::nullopt;
  return std::vector<uint8_t>(view_, view_ + size);
}

}  // namespace xo::test
