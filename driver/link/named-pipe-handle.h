// NamedPipeHandle: whole driver-link messages (PipeFrame: 32-bit big-endian length, then the
// payload) over one overlapped pipe handle of the win32 layer. Shared by the host's pipe client
// and the driver's pipe server, which derive from it and add how the handle is obtained.
//
// It owns a receive buffer and a send buffer of kMaxBufferSize bytes each, allocated once. At most
// one read and one write are outstanding; their completion routines run only inside alertable
// waits of the thread that started them (WaitIO, the wait inside Close, or any other alertable
// wait of that thread). Incoming bytes are reassembled and each complete payload goes to the
// NamedPipeCallback in place. Frames sent while a write is outstanding are queued and leave
// together with the next write.
//
// Any fault closes the pipe and nothing else is reported: a read or write refused or failed, end
// of stream, a frame length of 0 or above kMaxPayloadSize (the buffer is emptied, nothing past it
// is read), a write completion reporting more than was written, a message that would make more
// than kMaxBufferSize bytes queued (nothing of it is queued). The owner sees IsOpen() turn false.
//
// Threads: one thread per object. Every call, including the destructor, runs on the thread that
// drives the pipe. Close() returns only after the completion routines of both outstanding
// operations have run, so the buffers are never freed under a pending operation. The object may
// also be destroyed on another thread once the driving thread has ended (its pending I/O and
// queued routines end with it). No lock, no atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "driver/link/driver-link.h"
#include "platform/win32/handle.h"
#include "platform/win32/pipe.h"

namespace xo {

class NamedPipeHandle;

// Receives each complete payload of a NamedPipeHandle.
class NamedPipeCallback {
 public:
  // On the pipe's thread, inside one of its alertable waits: one payload of len bytes
  // (1..kMaxPayloadSize). `data` points into the handle's receive buffer and is valid only during
  // the call. The callback may Send on and Close the handle, but must not destroy it.
  virtual void OnMessage(const void* data, int len) = 0;

 protected:
  virtual ~NamedPipeCallback() = default;
};

// The OVERLAPPED of one operation and the handle that started it. The OVERLAPPED comes first, so
// the pointer a completion routine gets is the record's.
struct PipeOverlapped {
  win32::OVERLAPPED overlapped;
  NamedPipeHandle* owner;
};

class NamedPipeHandle {
 public:
  // `callback` is not owned and may be null (payloads are then dropped); it must outlive the
  // handle.
  explicit NamedPipeHandle(NamedPipeCallback* callback);
  // Close(), then the buffers and the event go.
  virtual ~NamedPipeHandle();
  NamedPipeHandle(const NamedPipeHandle&) = delete;
  NamedPipeHandle& operator=(const NamedPipeHandle&) = delete;

  bool IsOpen() const;

  // Cancels the outstanding read, disconnects (harmless on a client end), closes the handle and
  // runs the aborted completions before returning. Closing a closed handle changes nothing. The
  // bytes already buffered stay, but nothing more is read or written.
  void Close();

  // Queues one frame of `len` payload bytes (when data is non-null and len non-zero) and starts
  // writing unless a write is outstanding. Send(nullptr, 0) only starts writing what is queued.
  // Does nothing on a closed handle.
  void Send(const void* data, std::uint32_t len);

  // One alertable wait of up to `ms` milliseconds, in which completion routines (and so
  // OnMessage) run. True when it timed out or ran completion routines; false when the wait failed.
  bool WaitIO(int ms);

  // Framed bytes queued for sending and not yet confirmed written.
  std::uint32_t padding_write_size() const { return padding_write_size_; }
  // Received bytes not yet delivered (an incomplete frame).
  std::uint32_t read_size() const { return read_size_; }

 protected:
  // For derived classes: store a freshly opened or connected pipe handle (this object owns it
  // from now on). The handle must be closed (IsOpen() false) and must never have been opened
  // before: a closed object is not reused.
  void AdoptPipe(win32::HANDLE pipe);
  win32::HANDLE pipe() const { return pipe_; }
  // Starts the next read into the free part of the receive buffer; a refused read closes.
  void PostRead();

 private:
  static void ReadCompletionRoutine(win32::DWORD error, win32::DWORD bytes,
                                    win32::OVERLAPPED* overlapped);
  static void WriteCompletionRoutine(win32::DWORD error, win32::DWORD bytes,
                                     win32::OVERLAPPED* overlapped);
  void OnReadCompleted(std::uint32_t bytes);
  void OnWriteCompleted(std::uint32_t bytes);
  void ParseMessages();

  win32::HANDLE pipe_;
  NamedPipeCallback* callback_;
  win32::UniqueHandle event_;  // auto-reset, never signalled: the object of the alertable waits
  bool reading_ = false;
  bool writing_ = false;
  std::uint32_t write_in_flight_ = 0;  // bytes of write_buffer_ the outstanding write covers
  std::thread::id io_thread_;          // the thread that started the outstanding operations
  PipeOverlapped read_overlapped_;
  PipeOverlapped write_overlapped_;
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::uint32_t read_size_ = 0;
  std::unique_ptr<std::uint8_t[]> write_buffer_;
  std::uint32_t padding_write_size_ = 0;
};

}  // namespace xo
