// Minimal pipe ends over NamedPipeHandle for tests: a server that listens and accepts, a client
// that opens, and a raw peer that writes arbitrary bytes. All are driven by the thread that made
// them. A private XO_PLATFORM_ROOT comes with TestRoot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/link/named-pipe-handle.h"
#include "platform/win32/handle.h"
#include "platform/win32/pipe.h"

namespace xo_test {

class TestRoot final {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

 private:
  std::string path_;
};

std::string PipePath(const char* name);

// Alertable 1 ms waits until `done` holds; false after `timeout_ms`.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 3000);

class TestServer final : public xo::NamedPipeHandle {
 public:
  TestServer(const char* name, xo::NamedPipeCallback* callback);
  // Creates the instance and starts waiting for a client.
  bool Listen();
  // Alertable waits until a client is connected; then the first read is posted.
  bool WaitConnected(int timeout_ms = 3000);

 private:
  std::string path_;
  win32::UniqueHandle connect_event_;
  win32::OVERLAPPED connect_{};
  bool connected_ = false;
};

class TestClient final : public xo::NamedPipeHandle {
 public:
  explicit TestClient(xo::NamedPipeCallback* callback) : NamedPipeHandle(callback) {}
  bool Connect(const char* name);
};

// A client end without framing: writes and reads raw bytes.
class RawPeer final {
 public:
  bool Connect(const char* name);
  // Writes all bytes and pumps until the write completed.
  bool Write(const std::vector<std::uint8_t>& bytes);
  // Pumps until `count` bytes arrived (or the time ran out); returns what arrived.
  std::vector<std::uint8_t> Read(std::size_t count, int timeout_ms = 3000);
  void Close() { pipe_.reset(); }

 private:
  win32::UniquePipeHandle pipe_;
};

// Records every payload.
class RecordingCallback final : public xo::NamedPipeCallback {
 public:
  void OnMessage(const void* data, int len) override;
  std::vector<std::vector<std::uint8_t>> messages;
  std::function<void()> on_message;  // runs after recording, if set
};

}  // namespace xo_test
