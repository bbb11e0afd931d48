#include "driver/link/named-pipe-handle.h"

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/link/byte-order.h"
#include "platform/win32/sync.h"

namespace xo {
namespace {

// The aborted completions are queued at once when the handle closes, so Close's wait returns at
// the first pass; the bound only keeps a broken platform from hanging the caller.
constexpr win32::DWORD kCloseWaitSliceMs = 10;
constexpr int kCloseWaitMaxSlices = 100;

}  // namespace

NamedPipeHandle::NamedPipeHandle(NamedPipeCallback* callback)
    : pipe_(win32::INVALID_HANDLE_VALUE),
      callback_(callback),
      event_(win32::CreateEvent(false, false)),
      read_overlapped_{{}, this},
      write_overlapped_{{}, this},
      read_buffer_(new std::uint8_t[kMaxBufferSize]),
      write_buffer_(new std::uint8_t[kMaxBufferSize]) {
  if (!event_)
    std::fprintf(stderr, "NamedPipeHandle: CreateEvent failed: %u\n", win32::GetLastError());
}

NamedPipeHandle::~NamedPipeHandle() { Close(); }

bool NamedPipeHandle::IsOpen() const { return pipe_ != win32::INVALID_HANDLE_VALUE; }

void NamedPipeHandle::AdoptPipe(win32::HANDLE pipe) {
  assert(!IsOpen());
  pipe_ = pipe;
}

void NamedPipeHandle::Close() {
  if (IsOpen()) {
    if (reading_) win32::CancelIoEx(pipe_, &read_overlapped_.overlapped);
    win32::DisconnectNamedPipe(pipe_);  // fails harmlessly on a client end
    win32::HANDLE old = pipe_;
    pipe_ = win32::INVALID_HANDLE_VALUE;
    win32::CloseHandle(old);  // also aborts an outstanding write
  }
  if ((reading_ || writing_) && io_thread_ != std::this_thread::get_id()) {
    // The thread that started them has ended (see the class comment): its pending I/O and queued
    // routines ended with it, so none of them will ever touch this object.
    reading_ = false;
    writing_ = false;
  }
  // Run the aborted completions now: they write into this object, which may be freed next.
  win32::WaitForSingleObjectEx(event_.get(), 0, true);
  for (int i = 0; (reading_ || writing_) && i < kCloseWaitMaxSlices; ++i) {
    if (win32::WaitForSingleObjectEx(event_.get(), kCloseWaitSliceMs, true) == win32::WAIT_FAILED) {
      break;
    }
  }
  if (reading_ || writing_) {
    // A platform that failed to deliver the aborted completions.
    std::fprintf(stderr, "NamedPipeHandle: closed with %s outstanding\n",
                 reading_ ? "a read" : "a write");
    reading_ = false;
    writing_ = false;
  }
}

void NamedPipeHandle::PostRead() {
  if (!IsOpen() || reading_) return;
  // A full buffer always holds a complete frame, which ParseMessages removed already.
  if (read_size_ >= kMaxBufferSize) {
    Close();
    return;
  }
  std::memset(&read_overlapped_.overlapped, 0, sizeof read_overlapped_.overlapped);
  if (!win32::ReadFileEx(pipe_, read_buffer_.get() + read_size_, kMaxBufferSize - read_size_,
                         &read_overlapped_.overlapped, ReadCompletionRoutine)) {
    Close();
    return;
  }
  reading_ = true;
  io_thread_ = std::this_thread::get_id();
}

void NamedPipeHandle::ReadCompletionRoutine(win32::DWORD error, win32::DWORD bytes,
                                            win32::OVERLAPPED* overlapped) {
  NamedPipeHandle* owner = reinterpret_cast<PipeOverlapped*>(overlapped)->owner;
  owner->reading_ = false;
  if (error != 0 || bytes == 0) {
    owner->Close();
    return;
  }
  owner->OnReadCompleted(bytes);
}

void NamedPipeHandle::OnReadCompleted(std::uint32_t bytes) {
  if (bytes > kMaxBufferSize - read_size_) {
    Close();
    return;
  }
  read_size_ += bytes;
  ParseMessages();
  PostRead();
}

void NamedPipeHandle::ParseMessages() {
  // More than the header alone: a bare length prefix waits for its payload.
  while (read_size_ > kPipeFrameHeaderSize) {
    const std::uint32_t len = LoadBe32(read_buffer_.get());
    if (len == 0 || len > kMaxPayloadSize) {
      Close();
      read_size_ = 0;
      return;
    }
    const std::uint32_t frame = kPipeFrameHeaderSize + len;
    if (read_size_ < frame) return;
    if (callback_ != nullptr) {
      callback_->OnMessage(read_buffer_.get() + kPipeFrameHeaderSize, static_cast<int>(len));
    }
    read_size_ -= frame;
    std::memmove(read_buffer_.get(), read_buffer_.get() + frame, read_size_);
  }
}

void NamedPipeHandle::Send(const void* data, std::uint32_t len) {
  if (!IsOpen()) return;
  if (data != nullptr && len != 0) {
    if (std::uint64_t{kPipeFrameHeaderSize} + len + padding_write_size_ > kMaxBufferSize) {
      Close();
      return;
    }
    std::uint8_t* end = write_buffer_.get() + padding_write_size_;
    StoreBe32(end, len);
    std::memcpy(end + kPipeFrameHeaderSize, data, len);
    padding_write_size_ += kPipeFrameHeaderSize + len;
  }
  if (writing_ || padding_write_size_ == 0) return;
  std::memset(&write_overlapped_.overlapped, 0, sizeof write_overlapped_.overlapped);
  if (!win32::WriteFileEx(pipe_, write_buffer_.get(), padding_write_size_,
                          &write_overlapped_.overlapped, WriteCompletionRoutine)) {
    Close();
    return;
  }
  writing_ = true;
  io_thread_ = std::this_thread::get_id();
  write_in_flight_ = padding_write_size_;
}

void NamedPipeHandle::WriteCompletionRoutine(win32::DWORD error, win32::DWORD bytes,
                                             win32::OVERLAPPED* overlapped) {
  NamedPipeHandle* owner = reinterpret_cast<PipeOverlapped*>(overlapped)->owner;
  owner->writing_ = false;
  if (error != 0 || bytes == 0) {
    owner->Close();
    return;
  }
  owner->OnWriteCompleted(bytes);
}

void NamedPipeHandle::OnWriteCompleted(std::uint32_t bytes) {
  if (bytes > write_in_flight_) {
    Close();
    return;
  }
  write_in_flight_ = 0;
  padding_write_size_ -= bytes;
  if (padding_write_size_ == 0) return;
  std::memmove(write_buffer_.get(), write_buffer_.get() + bytes, padding_write_size_);
  Send(nullptr, 0);
}

bool NamedPipeHandle::WaitIO(int ms) {
  const win32::DWORD result =
      win32::WaitForSingleObjectEx(event_.get(), static_cast<win32::DWORD>(ms < 0 ? 0 : ms), true);
  return result == win32::WAIT_IO_COMPLETION || result == win32::WAIT_TIMEOUT;
}

}  // namespace xo
