#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/iddcx/host/compositor.h"
#include "platform/iddcx/host/frame-trace.h"
#include "platform/iddcx/host/x-capture.h"
#include "platform/iddcx/host/x-desktop.h"
#include "platform/iddcx/iddcx-binding.h"

namespace iddhost {

// The frames of one assigned swap chain: three surfaces at the target mode's size, a present
// thread, and the acquire/finish protocol the driver's worker runs. The present thread composes
// from the monitor's source: its region of the X desktop, presented only when it changed and at
// most at the mode's refresh rate (see XCapture); or a generated desktop at the refresh rate.
//
// Surfaces rotate between three roles: the one the driver has acquired, the newest presented one,
// and the one the compositor draws next; the compositor never draws into the acquired surface.
// Acquire/Finished are called by the driver's worker thread, the present thread is owned here,
// Lose/Stop by the framework from any thread. One lock (mu_) guards the roles and flags; the
// new-surface event is signalled after it is released.
class SwapChainRuntime final {
 public:
  struct Params {
    uint32_t width = 0;  // surface (target mode) size
    uint32_t height = 0;
    uint32_t refresh_hz = 60;
    int orientation = 0;     // 0, 90, 180, 270
    bool manual = false;     // tests: no present thread, pictures come from Present
    FrameSourceInfo source;  // kind empty or "generated": the generated desktop
  };
  using DrawFunction = std::function<void(uint8_t* bgra, int pitch, int width, int height)>;

  SwapChainRuntime(const Params& params, const IddCxDriverServices* services);
  // Event services on the driver host's own win32 layer, for swap chains that tests drive in
  // the host's process (a driver linked into the test shares that layer).
  static const IddCxDriverServices* HostEventServices();
  ~SwapChainRuntime();
  SwapChainRuntime(const SwapChainRuntime&) = delete;
  SwapChainRuntime& operator=(const SwapChainRuntime&) = delete;

  // Creates the surfaces and the event and starts presenting. False on failure.
  bool Start();
  // Ends the present thread and makes every later call fail with DXGI_ERROR_ACCESS_LOST.
  void Stop();
  // Only makes later calls fail (safe inside a driver callback on any thread).
  void Lose();

  win32::HANDLE new_surface_event() const { return event_; }
  const Params& params() const { return params_; }

  HRESULT SetDevice(IDXGIDevice* device);
  HRESULT ReleaseAndAcquire(IDARG_OUT_RELEASEANDACQUIREBUFFER* out);
  HRESULT FinishedProcessingFrame();

  // Tests (manual swap chains): presents one picture drawn by `draw` into a surface of `width` x
  // `height`, as the OS presents a frame. False once the swap chain is lost. One caller at a time.
  bool Present(const DrawFunction& draw, uint32_t width, uint32_t height);

  uint64_t frames_presented() const { return presented_.load(); }
  uint64_t frames_acquired() const { return acquired_count_.load(); }

 private:
  void PresentLoop();
  void PresentGenerated();
  void PresentX();
  // Makes the composed back surface the newest one and tells the driver.
  void Present(uint32_t frame_number);

  const Params params_;
  const IddCxDriverServices* const services_;  // the driver's stub; lives as long as the module
  win32::HANDLE event_ = nullptr;
  Compositor compositor_;              // present thread only
  std::unique_ptr<XCapture> capture_;  // X source; Interrupt from Stop, the rest present thread

  std::mutex mu_;
  std::condition_variable stop_cv_;
  std::array<ID3D11Texture2D*, 3> surfaces_{};  // owned references
  int acquired_slot_ = 0;                       // role indices into surfaces_
  int latest_slot_ = 1;
  int back_slot_ = 2;
  bool has_latest_ = false;
  bool holding_ = false;  // the driver acquired a surface and has not finished it yet
  bool device_set_ = false;
  Microsoft::WRL::ComPtr<IDXGIDevice> device_;  // the driver's, once set
  bool lost_ = false;
  bool stopping_ = false;
  uint64_t latest_frame_number_ = 0;
  uint64_t acquired_frame_number_ = 0;
  std::unique_ptr<FrameTrace> trace_;  // null unless frames are traced
  std::atomic<uint64_t> presented_{0};
  std::atomic<uint64_t> acquired_count_{0};
  std::thread present_thread_;
};

}  // namespace iddhost
