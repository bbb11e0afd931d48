// DeviceManager over the win32 layer's pipe, mapping and display calls.
//
// Owns the pipe client, the pipe thread, the stop event and the read-only view of the frame
// section. While the pipe thread runs it is the only user of the pipe, the mapping, the view and
// the first-frame flag (which is per connection: a monitor asked for again after its driver came
// back is a new one); the destructor touches them only after joining it. The requested size never
// changes; the requested rotation is the one value both threads share (atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/device/device-manager.h"
#include "core/device/named-pipe-client.h"
#include "driver/link/named-pipe-handle.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/handle.h"

// The mode a rotation asks for: orientation (DMDO_*), width and height.
struct RotatedMode {
  uint32_t orientation;
  uint32_t width;
  uint32_t height;
};
RotatedMode RotationMode(int degrees, int32_t width, int32_t height);

class DeviceManagerImpl final : public DeviceManager, public xo::NamedPipeCallback {
 public:
  DeviceManagerImpl(int width, int height, int fps, DeviceCallback* callback);
  ~DeviceManagerImpl() override;
  DeviceManagerImpl(const DeviceManagerImpl&) = delete;
  DeviceManagerImpl& operator=(const DeviceManagerImpl&) = delete;

  bool Start() override;
  bool Probe() override;
  void SetRotation(int degrees) override;

  static constexpr int kConnectRetryIntervalMs = 100;
  // How long, from the start and from the loss of a monitor that showed frames, the link asks for
  // its monitor before it gives up: room for the supervisor's restart pauses (up to 2 s) and a
  // driver host's start on a loaded machine.
  static constexpr int kMonitorReturnMs = 15000;

 private:
  // How a step of the pipe thread ended.
  enum class Outcome { kDone, kFailed, kStopped };

  void OnMessage(const void* data, int len) override;
  void ApplyDisplayMode();
  void ApplyRotation(int degrees);
  void Stop();
  // Pipe thread: whether Stop has been asked (the stop event stays set until the next Start).
  bool StopAsked() const;
  win32::DWORD PipeThreadLoop();
  // Connects until `deadline`, retrying while the stop event stays clear; only the first failure
  // is printed unless `quiet`.
  Outcome ConnectUntil(std::chrono::steady_clock::time_point deadline, bool quiet);
  void ReportMonitorLost();
  // Serves one connection until the pipe closes (kFailed) or the stop event is set (kStopped).
  Outcome Serve();

  const int32_t width_;
  const int32_t height_;
  const int32_t fps_;
  DeviceCallback* const callback_;
  std::unique_ptr<NamedPipeClient> pipe_;
  // Manual reset: once set, every later step of the pipe thread sees it, so a stopped link neither
  // connects nor sends, whatever woke the thread first.
  win32::UniqueHandle stop_event_;
  win32::UniqueHandle thread_;
  win32::UniqueHandle mapping_;
  win32::UniqueView view_;
  uint64_t view_size_ = 0;
  bool first_frame_seen_ = false;
  // The last rotation asked for; the first frame brings it into effect.
  std::atomic<int> requested_rotation_{0};
};
