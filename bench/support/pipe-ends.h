// The two ends of the driver link for benchmarks: the driver's end, which sends notices and counts
// the consumed commands, and the host's end, which answers every notice at once. Each is driven by
// the thread that made it (alertable waits run its completion routines).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "driver/link/driver-link.h"
#include "driver/link/named-pipe-handle.h"
#include "platform/win32/handle.h"
#include "platform/win32/pipe.h"
#include "platform/win32/sync.h"

namespace xo_bench {

class DriverEnd final : public xo::NamedPipeHandle, public xo::NamedPipeCallback {
 public:
  DriverEnd() : NamedPipeHandle(this), connect_event_(win32::CreateEvent(false, false)) {}

  bool Listen() {
    win32::HANDLE pipe =
        win32::CreateNamedPipe(std::string(xo::kPipePathPrefix) + xo::kPipeName,
                               win32::PIPE_ACCESS_DUPLEX | win32::FILE_FLAG_OVERLAPPED,
                               win32::PIPE_TYPE_BYTE | win32::PIPE_READMODE_BYTE | win32::PIPE_WAIT,
                               1, 1024, 1024, win32::NMPWAIT_WAIT_FOREVER);
    if (pipe == win32::INVALID_HANDLE_VALUE) return false;
    AdoptPipe(pipe);
    win32::OVERLAPPED* connect = &connect_;
    connect->hEvent = connect_event_.get();
    if (!win32::ConnectNamedPipe(pipe, connect) &&
        win32::GetLastError() == win32::ERROR_PIPE_CONNECTED) {
      win32::SetEvent(connect_event_.get());
    }
    return true;
  }

  bool WaitConnected() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (win32::WaitForSingleObjectEx(connect_event_.get(), 10, true) == win32::WAIT_OBJECT_0) {
        PostRead();
        return IsOpen();
      }
    }
    return false;
  }

  void OnMessage(const void* data, int len) override {
    if (xo::DecodeFrameConsumedCommand(data, static_cast<std::size_t>(len))) ++consumed;
  }

  int consumed = 0;

 private:
  win32::UniqueHandle connect_event_;
  win32::OVERLAPPED connect_{};
};

class HostEnd final : public xo::NamedPipeHandle, public xo::NamedPipeCallback {
 public:
  HostEnd() : NamedPipeHandle(this) {}

  bool Connect() {
    const std::string path = std::string(xo::kPipePathPrefix) + xo::kPipeName;
    if (!win32::WaitNamedPipe(path, xo::kPipeConnectTimeoutMs)) return false;
    win32::HANDLE pipe = win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                           win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED);
    if (pipe == win32::INVALID_HANDLE_VALUE) return false;
    AdoptPipe(pipe);
    PostRead();
    return IsOpen();
  }

  // The host's answer to every notice: the frame was handed on.
  void OnMessage(const void* data, int len) override {
    if (!xo::DecodeFrameReadyNotice(data, static_cast<std::size_t>(len))) {
      Close();
      return;
    }
    const auto consumed = xo::EncodeFrameConsumedCommand();
    Send(consumed.data(), consumed.size());
  }
};

}  // namespace xo_bench
