#pragma once

// The host's side of the driver link, reduced to what the driver's tests need: connect to the
// driver's pipe, send commands (framed: 32-bit big-endian length, little-endian fields), read
// frame-ready notices, and map the frame section read-only. All I/O runs on the calling thread
// through the win32 layer's overlapped pipe calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/pipe.h"

namespace xo::test {

// Big-endian length prefix + payload.
std::vector<uint8_t> FramePayload(const std::vector<uint8_t>& payload);

class TestHost final {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Waits up to timeout_ms for a free pipe instance and opens it.
  bool Connect(int timeout_ms);
  bool connected() const { return static_cast<bool>(pipe_) && !broken_; }
  void Close();

  // Sends one framed payload; false when the pipe broke.
  bool SendPayload(const std::vector<uint8_t>& payload) { return SendRaw(FramePayload(payload)); }
  // Sends bytes as they are.
  bool SendRaw(const std::vector<uint8_t>& bytes);
  bool SendCreateMonitor(uint32_t width, uint32_t height, uint32_t pixel_count, uint32_t refresh);
  bool SendCreateMonitor(uint32_t width, uint32_t height, uint32_t refresh) {
    return SendCreateMonitor(width, height, width * height, refresh);
  }
  bool SendFrameConsumed();

  // The next notice's frame size, or nullopt on time-out or a broken pipe.
  std::optional<uint32_t> ReadNotice(int timeout_ms);
  // True when the driver closed the pipe within timeout_ms.
  bool WaitClosedByDriver(int timeout_ms);

  // Maps the frame section read-only (once) and copies `size` bytes from offset 0.
  std::optional<std::vector<uint8_t>> ReadFrame(uint32_t size);

  struct ReadOp;  // one outstanding read (public for its completion routine)

 private:
  bool PumpRead(int timeout_ms);

  win32::UniquePipeHandle pipe_;
  bool broken_ = false;
  std::vector<uint8_t> received_;
  std::unique_ptr<ReadOp> read_;
  win32::UniqueHandle mapping_;
  const uint8_t* view_ = nullptr;
  uint64_t view_size_ = 0;
};

std::vector<uint8_t> LittleEndianFields(std::initializer_list<uint32_t> fields);

}  // namespace xo::test
