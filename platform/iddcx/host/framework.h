#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display-registry.h"
#include "platform/iddcx/host/swap-chain-runtime.h"
#include "platform/iddcx/iddcx-binding.h"

namespace iddhost {

// One driver callback (or framework call) as it happened: which, on which thread. Tests read the
// order and the threads back.
struct TraceEntry {
  std::string event;        // e.g. "D0Entry", "D0Entry.return", "AdapterInitFinished"
  std::string thread_role;  // "pnp", "display" or "" (a thread of the driver or of the caller)
  std::thread::id thread;
};

struct NodeInfo {
  std::string instance_id;           // "ROOT\DISPLAY\0000"
  std::string hardware_id;           // as installed, e.g. "Root\XoVirtualMonitor"
  std::string display_name;          // "DISPLAY2"
  std::string library;               // the driver library's path
  NTSTATUS status = STATUS_SUCCESS;  // the device's start result
  bool started = false;              // device added, D0 entered and the adapter initialised
  display::Mode registry;            // the stored mode (width 0: none)
};

// The driver framework of the driver host: loads driver libraries, runs device nodes through
// their life cycle, owns the framework objects (devices, adapters, monitors, swap chains) and
// publishes the display registry.
//
// Threads: each device node has a PnP thread (entry, device add, D0 entry, adapter init finished,
// removal and the cleanup callbacks); each arrived monitor a display thread (target modes, commit,
// swap-chain assignment and unassignment, mode changes); each swap chain a present thread. The
// public methods may be called from any thread except those; they block until the work is done.
// One lock guards the framework's state and is never held while a driver callback runs or while a
// thread is joined.
class Framework final {
 public:
  static Framework& Instance();

  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // The table handed to drivers.
  static const IddCxFrameworkFunctions* Functions();

  // Installs a device node for `hardware_id` served by the driver library at `library`, and
  // starts it: the driver's entry (first use of the library), device add, D0 entry and, after D0
  // entry has returned, adapter init finished. Returns the node's information; its `status` is
  // the start result (the node stays installed when it fails, as a device with a problem).
  // `registry`: a stored mode to begin with (a re-installed node).
  NodeInfo AddNode(const std::string& hardware_id, const std::string& library,
                   const display::Mode& registry = {});
  // Removes every node of `hardware_id` (case-insensitive): swap chains unassigned, monitors
  // departed and cleaned up, then the adapter and the device. Returns how many were removed.
  int RemoveNodes(const std::string& hardware_id);
  void RemoveAllNodes();
  // Runs a power cycle (D0 exit, then D0 entry again) on every started node of `hardware_id`:
  // swap chains are unassigned first and assigned anew afterwards. Returns how many were cycled.
  int PowerCycle(const std::string& hardware_id);
  std::vector<NodeInfo> Nodes() const;

  // A display mode change (ChangeDisplaySettingsEx) of the virtual display `display_name`: returns
  // a DISP_CHANGE_* value. `mode` is the desktop's view: width and height already turned for
  // orientations 1 (90) and 3 (270).
  int32_t ChangeDisplayMode(const std::string& display_name, const display::Mode& mode,
                            uint32_t flags);

  // The published displays, as last written to the registry.
  std::vector<display::VirtualDisplay> Displays() const;

  // Frames presented and acquired on the active swap chain of `display_name` (0 when none).
  struct SwapChainStats {
    uint64_t assignments = 0;  // swap chains assigned to the display's monitors so far
    uint64_t presented = 0;
    uint64_t acquired = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int orientation = 0;
  };
  SwapChainStats Stats(const std::string& display_name) const;

  // ---- For tests that run a driver in their own process ----

  // Makes AddNode with `library` bind the driver through `entry` (a driver linked into the test)
  // instead of loading a library. Registered once per library name.
  static void RegisterBuiltInDriver(const std::string& library, PFN_FX_DRIVER_ENTRY_UM entry);
  // Swap chains assigned from now on present only what PresentOnDisplay gives them (true), or
  // the composed desktop (false, the default).
  void SetManualPresents(bool manual);
  bool PresentOnDisplay(const std::string& display_name, const SwapChainRuntime::DrawFunction& draw,
                        uint32_t width = 0, uint32_t height = 0);
  // The device object of a started node (null when none).
  WDFDEVICE DeviceHandle(const std::string& instance_id) const;
  // What the driver made of each monitor of a node, in creation order (departed ones stay listed
  // until they are freed).
  struct MonitorReport {
    IDDCX_MONITOR handle = nullptr;
    bool arrived = false;  // arrived and not departed
    bool departed = false;
    std::vector<uint8_t> description;
    GUID container{};
    std::vector<IDDCX_MONITOR_MODE> monitor_modes;  // from the parse callback
    std::vector<IDDCX_TARGET_MODE> target_modes;    // from the query callback
    uint64_t swap_chains_assigned = 0;
  };
  std::vector<MonitorReport> Monitors(const std::string& display_name) const;
  // A swap chain assigned to no monitor, for driving a driver's swap-chain worker directly: its
  // pictures are presented by PresentOn (any size), never composed. `services` are the driver's.
  IDDCX_SWAPCHAIN CreateLooseSwapChain(const IddCxDriverServices* services,
                                       win32::HANDLE* new_surface_event);
  bool PresentOn(IDDCX_SWAPCHAIN chain, const SwapChainRuntime::DrawFunction& draw, uint32_t width,
                 uint32_t height);
  // Whether the driver deleted the swap chain; frames it acquired so far.
  bool IsSwapChainDeleted(IDDCX_SWAPCHAIN chain) const;
  uint64_t FramesAcquired(IDDCX_SWAPCHAIN chain) const;
  // Frees a loose swap chain (after the driver is done with it).
  void DestroyLooseSwapChain(IDDCX_SWAPCHAIN chain);

  // The latest events, at most kMaxTraceEntries of them: the driver host runs for as long as the
  // PC does, so the oldest go.
  static constexpr std::size_t kMaxTraceEntries = 1000;
  std::vector<TraceEntry> Trace() const;
  void ClearTrace();

 private:
  Framework();
  ~Framework();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct FrameworkCalls;
};

}  // namespace iddhost
