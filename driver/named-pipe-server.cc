#include "driver/named-pipe-server.h"

#include <cstring>

#include "platform/win32/sync.h"

namespace xo {
namespace {

// Advisory sizes of the pipe's own buffers; the framing buffers are NamedPipeHandle's.
constexpr win32::DWORD kPipeBufferSize = 1024;

}  // namespace

NamedPipeServer::NamedPipeServer(const std::string& name, NamedPipeCallback* callback)
    : NamedPipeHandle(callback),
      pipe_name_(name),
      connect_event_(win32::CreateEvent(/*manual_reset=*/false, /*initial_state=*/false)) {
  std::memset(&connect_overlapped_, 0, sizeof connect_overlapped_);
  connect_overlapped_.hEvent = connect_event_.get();
}

NamedPipeServer::~NamedPipeServer() {
  // The pending connect refers to connect_overlapped_ and connect_event_: end it while both
  // still exist.
  Close();
  connect_event_.reset();
}

bool NamedPipeServer::Listen() {
  if (!IsOpen() && connect_event_) {
    win32::HANDLE pipe = CreatePipe(kPipePathPrefix + pipe_name_);
    if (pipe != win32::INVALID_HANDLE_VALUE) AdoptPipe(pipe);
  }
  return IsOpen();
}

win32::HANDLE NamedPipeServer::CreatePipe(const std::string& path) {
  win32::HANDLE pipe = win32::CreateNamedPipe(
      path, win32::PIPE_ACCESS_DUPLEX | win32::FILE_FLAG_OVERLAPPED,
      win32::PIPE_TYPE_BYTE | win32::PIPE_READMODE_BYTE | win32::PIPE_WAIT, 1, kPipeBufferSize,
      kPipeBufferSize, win32::NMPWAIT_WAIT_FOREVER);
  if (pipe == win32::INVALID_HANDLE_VALUE) return win32::INVALID_HANDLE_VALUE;

  connect_pending_ = false;
  if (!win32::ConnectNamedPipe(pipe, &connect_overlapped_)) {
    const win32::DWORD error = win32::GetLastError();
    if (error == win32::ERROR_PIPE_CONNECTED) {
      // A client came between creation and connect: let the next wait see it.
      if (win32::SetEvent(connect_event_.get())) return pipe;
    } else if (error == win32::ERROR_IO_PENDING) {
      connect_pending_ = true;
      return pipe;
    }
  }
  win32::DisconnectNamedPipe(pipe);
  win32::CloseHandle(pipe);
  return win32::INVALID_HANDLE_VALUE;
}

int NamedPipeServer::WaitConnect(int ms) {
  const win32::DWORD wait = win32::WaitForSingleObjectEx(
      connect_event_.get(), static_cast<win32::DWORD>(ms), /*alertable=*/true);
  if (wait == win32::WAIT_OBJECT_0) {
    win32::DWORD bytes = 0;
    if (connect_pending_ &&
        !win32::GetOverlappedResult(pipe(), &connect_overlapped_, &bytes, /*wait=*/false)) {
      Close();
      return 1;
    }
    connected_ = true;
    PostRead();
    return 0;
  }
  if (wait == win32::WAIT_IO_COMPLETION || wait == win32::WAIT_TIMEOUT) return 0;
  Close();
  return 1;
}

int NamedPipeServer::Poll(int ms) {
  if (!IsOpen()) return -1;
  if (connected_) return WaitIO(ms) ? 0 : 1;
  WaitConnect(ms);  // a failure closed the pipe: the next poll says so
  return 0;
}

void NamedPipeServer::Disconnect() { Close(); }

void NamedPipeServer::Write(const void* data, uint32_t len) {
  if (IsOpen()) Send(data, len);
}

uint32_t NamedPipeServer::queued_write_size() const { return padding_write_size(); }

}  // namespace xo
