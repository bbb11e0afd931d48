#pragma once

// An in-process stand-in of the driver framework for the driver's tests: it binds the driver
// through its exported entry (once per process) and then plays the framework's side with the
// callback order and threads the driver relies on (device add, D0, adapter init finished; monitor
// arrival parsing on the calling thread; target modes, commit and swap-chain assignment on the
// monitor's own display thread; departure waiting for the unassignment). Its swap chains deliver
// the pictures a test presents, and its Direct3D objects are small CPU fakes with a padded row
// pitch. Failures can be injected at each step the worker depends on.
//
// Thread safety: every method may be called from any thread; one lock guards the state, and it is
// never held while the driver is called.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iddcx/iddcx.h"

namespace xo::test {

struct FakeMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh = 0;
  uint32_t vsync_divider = 0;
  uint64_t pixel_rate = 0;
  uint32_t hsync = 0;
};

// What a test can observe of one monitor.
struct FakeMonitorState {
  bool arrived = false;
  bool departed = false;
  std::vector<uint8_t> description;
  GUID container{};
  std::vector<FakeMode> monitor_modes;  // from the parse callback
  std::vector<FakeMode> target_modes;   // from the query callback
  uint32_t width = 0;                   // the committed (first target) mode
  uint32_t height = 0;
  int swap_chains_assigned = 0;
  int swap_chains_deleted = 0;  // by the driver
};

// Injected failures: each counter makes that many next calls fail.
struct FakeFailures {
  std::atomic<int> create_device{0};    // D3D11CreateDevice
  std::atomic<int> create_texture{0};   // ID3D11Device::CreateTexture2D
  std::atomic<int> map{0};              // IDXGISurface::Map
  std::atomic<int> acquire{0};          // IddCxSwapChainReleaseAndAcquireBuffer (access lost)
  std::atomic<int> surface_query{0};    // staging texture -> IDXGISurface
};

class FakeFramework final {
 public:
  static FakeFramework& Instance();

  // Binds the driver (its FxDriverEntryUm) once; later calls return the first result.
  NTSTATUS Load();

  // Device add; on success *device is the new device. The framework's PnP order follows with
  // StartDevice (D0 entry, then adapter init finished after D0 returned).
  NTSTATUS AddDevice(WDFDEVICE* device);
  NTSTATUS StartDevice(WDFDEVICE device);
  // Device removal: unassigns swap chains, runs monitor and adapter cleanups, then the device's.
  void RemoveDevice(WDFDEVICE device);

  // Every callback the driver received, in order ("DeviceAdd", "D0Entry", "AdapterInitFinished",
  // "ParseMonitorDescription", "QueryTargetModes", "CommitModes", "AssignSwapChain",
  // "UnassignSwapChain", "DeviceCleanup"), and the thread role it ran on ("pnp", "io",
  // "display", "worker", "test").
  std::vector<std::string> Calls();
  void ClearCalls();

  // The current (arrived, not departed) monitor of any device; null when none.
  IDDCX_MONITOR ActiveMonitor();
  FakeMonitorState MonitorState(IDDCX_MONITOR monitor);
  int MonitorsCreated();

  // Presents one picture on the active monitor's swap chain, drawn by `draw` into a BGRA
  // surface of the committed size (or of `width` x `height` when they are not 0). False when no
  // swap chain is assigned.
  bool Present(const std::function<void(uint8_t* bgra, int pitch, int width, int height)>& draw,
               uint32_t width = 0, uint32_t height = 0);

  // Waits until `predicate` holds (checked whenever the state changes, and every 5 ms).
  bool WaitFor(const std::function<bool()>& predicate, int timeout_ms);

  // A swap chain of its own, assigned to no monitor, for driving a SwapChainWorker directly.
  IDDCX_SWAPCHAIN CreateLooseSwapChain(win32::HANDLE* new_frame_event);
  bool PresentOn(IDDCX_SWAPCHAIN chain,
                 const std::function<void(uint8_t* bgra, int pitch, int width, int height)>& draw,
                 uint32_t width, uint32_t height);
  bool IsSwapChainDeleted(IDDCX_SWAPCHAIN chain);
  static LUID RenderAdapterLuid();
  // Textures the driver created (staging textures).
  int TexturesCreated();

  FakeFailures& failures() { return failures_; }
  std::vector<std::string> DebugLines();
  // Frames acquired by the driver so far (all swap chains).
  int FramesAcquired();
  int64_t LiveD3DObjects();

  // Implementation, used by the framework table.
  struct State;
  State& state() { return *state_; }

 private:
  FakeFramework();
  std::unique_ptr<State> state_;
  FakeFailures failures_;
};

}  // namespace xo::test
