#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/frame-sink.h"
#include "driver/link/named-pipe-handle.h"
#include "platform/iddcx/iddcx.h"
#include "platform/win32/handle.h"

namespace xo {

class IndirectMonitorContext;
class NamedPipeServer;

// The state of the driver's one device: its adapter, the current monitor, the pipe server and
// its IO thread, and the frame section with the publication state.
//
// Threads:
// - the constructor, InitAdapter and StartIOThread run on framework threads (device add, D0
//   entry, adapter init finished); the destructor on the device's cleanup;
// - the IO thread owns the pipe server: OnMessage, CloseMonitor, CreateNewMonitor and
//   CreateFrameSection run only there;
// - IsReady and WriteFrame run on swap-chain worker threads.
// lock_ (the device lock) guards host_ready_, pending_frame_size_, the section fields and the
// copy into the section. It is never held while the mode lock is taken, nor the reverse, and
// never while waiting.
class IndirectDeviceContext final : public NamedPipeCallback, public FrameSink {
 public:
  explicit IndirectDeviceContext(WDFDEVICE device);
  // Stops and joins the IO thread, then stops the current monitor's worker, and only then lets
  // the section go. It does not remove a monitor.
  ~IndirectDeviceContext() override;
  IndirectDeviceContext(const IndirectDeviceContext&) = delete;
  IndirectDeviceContext& operator=(const IndirectDeviceContext&) = delete;

  // From D0 entry: starts the adapter's initialisation; on success the adapter's context points
  // here.
  NTSTATUS InitAdapter();
  // From adapter-init-finished: starts the IO thread once.
  void StartIOThread();

  // NamedPipeCallback, on the IO thread: one host command.
  void OnMessage(const void* data, int len) override;

  // FrameSink, on worker threads.
  bool IsReady() override;
  bool WriteFrame(const uint8_t* data, uint32_t size) override;

  // How long the IO thread waits before it retries a pipe instance that could not be created.
  static constexpr win32::DWORD kListenRetryMs = 200;
  static constexpr int kConnectedPollMs = 1;
  static constexpr int kListeningPollMs = 10;

 private:
  bool CreateFrameSection(uint32_t size);
  void CloseMonitor();
  bool CreateNewMonitor(uint32_t width, uint32_t height, uint32_t refresh);
  void IOThreadLoop();
  // The host went away: no monitor, and nothing of its session may reach the next host.
  void OnConnectionLost();

  WDFDEVICE device_;
  IDDCX_ADAPTER adapter_ = nullptr;
  IDDCX_MONITOR monitor_ = nullptr;  // IO thread only (the destructor runs after it ended)
  std::shared_ptr<IndirectMonitorContext> monitor_context_;  // that of monitor_
  win32::UniqueHandle io_thread_;
  win32::UniqueHandle stop_event_;
  std::unique_ptr<NamedPipeServer> pipe_server_;

  std::mutex lock_;
  win32::UniqueHandle section_;
  uint32_t section_size_ = 0;
  uint8_t* view_ = nullptr;
  bool host_ready_ = false;
  uint32_t pending_frame_size_ = 0;
};

// Object context of the WDFDEVICE (owns the context and the single-instance mutex) and of the
// IDDCX_ADAPTER (borrows the same context).
struct IndirectDeviceContextWrapper {
  IndirectDeviceContext* context_;
  win32::HANDLE instance_mutex_;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(IndirectDeviceContextWrapper)

}  // namespace xo
