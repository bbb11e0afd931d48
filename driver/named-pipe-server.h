#pragma once

#include <string>

#include "driver/link/named-pipe-handle.h"
#include "platform/win32/handle.h"
#include "platform/win32/pipe.h"

namespace xo {

// The server end of the driver's pipe: creates the one instance, waits for the host with an
// overlapped connect, then runs the link framing of NamedPipeHandle.
//
// Thread: every call, and the destructor, on the device's IO thread (the destructor may also run
// elsewhere once that thread has ended).
class NamedPipeServer final : public NamedPipeHandle {
 public:
  // `name` without the "\\.\pipe\" prefix; `callback` receives every host payload.
  NamedPipeServer(const std::string& name, NamedPipeCallback* callback);
  ~NamedPipeServer() override;
  NamedPipeServer(const NamedPipeServer&) = delete;
  NamedPipeServer& operator=(const NamedPipeServer&) = delete;

  // Creates the instance and starts waiting for a client; true when the instance exists.
  bool Listen();
  // -1: no pipe (closed); 1: the connection failed or the pipe broke; 0: carry on.
  int Poll(int ms);
  void Disconnect();
  // Queues one payload (at least one byte) for the host.
  void Write(const void* data, uint32_t len);

  bool connected() const { return connected_; }
  // Bytes queued for the host and not yet written.
  uint32_t queued_write_size() const;

 private:
  win32::HANDLE CreatePipe(const std::string& path);
  int WaitConnect(int ms);

  std::string pipe_name_;
  win32::UniqueHandle connect_event_;
  win32::OVERLAPPED connect_overlapped_;
  bool connect_pending_ = false;
  bool connected_ = false;
};

}  // namespace xo
