// The driver framework's objects as the driver host keeps them: drivers, device nodes with their
// device, adapter and monitors, swap chains, and the state they share (Framework::Impl). The
// framework's work is split by what it acts on: device nodes (framework-device-nodes.cc), monitors
// on their display threads (framework-monitor.cc), swap chains (framework-swap-chains.cc), power
// cycles (framework-power-cycle.cc) and the calls drivers make (framework-driver-calls.cc).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/iddcx/host/framework.h"
#include "platform/iddcx/host/swap-chain-runtime.h"
#include "platform/iddcx/host/task-thread.h"
#include "platform/iddcx/host/x-desktop.h"

namespace iddhost {

inline constexpr std::size_t kMaxContextSize = 1 << 20;
inline constexpr std::size_t kMaxDescriptionSize = 4096;
inline constexpr UINT kMaxModes = 64;
inline constexpr uint32_t kMaxSurfaceSide = 16384;
inline constexpr auto kReassignMinDelay = std::chrono::milliseconds(50);
inline constexpr auto kReassignMaxDelay = std::chrono::milliseconds(2000);
inline constexpr auto kHealthySwapChainLife = std::chrono::seconds(2);
inline constexpr wchar_t kDefaultDescription[] = L"Xo Virtual Monitor Device";

// DEVMODE orientation (0..3) to degrees and back.
inline int Degrees(uint32_t orientation) { return static_cast<int>(orientation % 4) * 90; }
inline bool Turned(uint32_t orientation) { return orientation == 1 || orientation == 3; }

inline uint32_t VsyncHz(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
  const uint32_t den = s.vSyncFreq.Denominator == 0 ? 1 : s.vSyncFreq.Denominator;
  return (s.vSyncFreq.Numerator + den / 2) / den;
}

inline std::string Narrow(PCWSTR text, std::size_t limit) {
  std::string out;
  if (text == nullptr) return out;
  for (std::size_t i = 0; text[i] != L'\0' && i < limit; ++i) {
    out.push_back(text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

struct ObjectBase {
  enum class Kind { kDriver, kDevice, kAdapter, kMonitor, kSwapChain };
  explicit ObjectBase(Kind k) : kind(k) {}
  virtual ~ObjectBase() = default;
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

  const Kind kind;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* context_type = nullptr;
  std::unique_ptr<std::max_align_t[]> context;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  std::atomic<bool> cleaned_up{false};
};

struct DeviceNode;
struct AdapterObject;
struct MonitorObject;

struct DriverObject final : ObjectBase {
  DriverObject() : ObjectBase(Kind::kDriver) {}
  std::string path;
  void* module = nullptr;  // dlopen handle; kept for the process's life
  WDF_DRIVER_CONFIG config;
  bool created = false;
  IddCxDriverServices services;
  NTSTATUS entry_status = STATUS_UNSUCCESSFUL;
};

struct DeviceObject final : ObjectBase {
  DeviceObject() : ObjectBase(Kind::kDevice) {}
  DeviceNode* node = nullptr;      // the node outlives its device object
  DriverObject* driver = nullptr;  // drivers are never unloaded
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  IDD_CX_CLIENT_CONFIG idd;
  bool idd_configured = false;
  bool idd_initialized = false;
  bool removing = false;
  bool powering_up = false;  // in the D0 entry of a power cycle: the adapter is initialised again
  std::shared_ptr<AdapterObject> adapter;
};

struct AdapterObject final : ObjectBase {
  AdapterObject() : ObjectBase(Kind::kAdapter) {}
  DeviceObject* device = nullptr;
  LUID luid;
  ULONG max_monitors = 1;
  bool init_finished = false;
  UINT next_target_id = 1;
  std::vector<std::shared_ptr<MonitorObject>> monitors;  // created, arrived and departed
};

struct SwapChainObject final : ObjectBase {
  SwapChainObject() : ObjectBase(Kind::kSwapChain) {}
  MonitorObject* monitor = nullptr;  // null for a test's loose swap chain
  std::unique_ptr<SwapChainRuntime> runtime;
  std::atomic<bool> deleted_by_driver{false};
  std::chrono::steady_clock::time_point assigned_at;
};

struct ActiveMode {
  uint32_t width = 0;  // the surface (target mode) size
  uint32_t height = 0;
  uint32_t hz = 0;
  uint32_t orientation = 0;  // DMDO_*
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO signal;
};

struct MonitorObject final : ObjectBase {
  MonitorObject() : ObjectBase(Kind::kMonitor) {}
  enum class State { kCreated, kArrived, kDeparting, kDeparted };
  AdapterObject* adapter = nullptr;
  std::vector<uint8_t> description;
  IDDCX_MONITOR_DESCRIPTION_TYPE description_type = IDDCX_MONITOR_DESCRIPTION_TYPE_UNINITIALIZED;
  GUID container{};
  State state = State::kCreated;  // under the framework lock
  // Reported to tests (framework lock):
  std::vector<IDDCX_TARGET_MODE> reported_target_modes;
  uint64_t swap_chains_assigned = 0;
  UINT target_id = 0;
  std::vector<IDDCX_MONITOR_MODE> monitor_modes;
  UINT preferred_mode = 0;
  std::unique_ptr<TaskThread> display;
  // Display thread only:
  std::vector<IDDCX_TARGET_MODE> target_modes;
  bool has_mode = false;
  ActiveMode mode;
  std::shared_ptr<SwapChainObject> swap_chain;
  FrameSourceInfo source;  // where its frames come from (the X desktop or generated)
  int quick_failures = 0;
  bool reassign_pending = false;
  bool powered_down = false;  // between the two halves of a power cycle: no swap chain
};

struct DeviceNode {
  std::string instance_id;
  std::string hardware_id;
  std::string display_name;
  std::string library;
  NTSTATUS status = STATUS_SUCCESS;
  bool started = false;
  bool removed = false;
  std::unique_ptr<TaskThread> pnp;
  std::shared_ptr<DeviceObject> device;
  // Published state (framework lock):
  display::Mode registry;
  bool attached = false;
  display::Mode current;
  std::vector<display::Mode> modes;
  std::vector<uint8_t> edid;
  std::string source;  // display::kSource* while attached
  std::string description;
  uint64_t assignments = 0;
  std::shared_ptr<SwapChainObject> active_swap_chain;
};

}  // namespace iddhost

struct WDFDEVICE_INIT {
  iddhost::DriverObject* driver = nullptr;
  iddhost::DeviceNode* node = nullptr;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  IDD_CX_CLIENT_CONFIG idd;
  bool idd_configured = false;
};

namespace iddhost {

struct Framework::Impl {
  mutable std::mutex mu;  // everything below; never held across a driver callback or a join
  std::condition_variable departed_cv;
  std::unordered_map<const void*, std::shared_ptr<ObjectBase>> objects;
  std::map<std::string, std::shared_ptr<DriverObject>> drivers;    // by library path
  std::map<std::string, PFN_FX_DRIVER_ENTRY_UM> built_in_drivers;  // tests; by library name
  std::atomic<bool> manual_presents{false};                        // tests
  std::vector<std::unique_ptr<DeviceNode>> nodes;
  unsigned next_instance = 0;
  unsigned next_display = 2;
  DriverObject* loading_driver = nullptr;  // set while a driver's entry runs (load_mu held)
  std::mutex load_mu;                      // one driver entry at a time
  std::mutex registry_mu;                  // orders registry writes

  mutable std::mutex trace_mu;
  std::deque<TraceEntry> trace;

  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(trace_mu);
    if (trace.size() >= Framework::kMaxTraceEntries) trace.pop_front();
    trace.push_back({event, TaskThread::CurrentName(), std::this_thread::get_id()});
  }

  template <typename T>
  std::shared_ptr<T> Find(const void* handle, ObjectBase::Kind kind) const {
    std::lock_guard<std::mutex> lock(mu);
    return FindLocked<T>(handle, kind);
  }
  template <typename T>
  std::shared_ptr<T> FindLocked(const void* handle, ObjectBase::Kind kind) const {
    auto it = objects.find(handle);
    if (it == objects.end() || it->second->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  static bool SetUpContext(ObjectBase* object, const WDF_OBJECT_ATTRIBUTES* attributes);

  void RunCleanup(ObjectBase* object, const char* what);

  DeviceNode* NodeByDisplayLocked(const std::string& name) {
    for (auto& node : nodes) {
      if (!node->removed && node->display_name == name) return node.get();
    }
    return nullptr;
  }

  void PublishRegistry();

  // ---- display thread work ----

  bool ChooseMode(MonitorObject* monitor, const display::Mode& wanted, ActiveMode* out);

  bool IsArrived(MonitorObject* monitor);

  void UnassignCurrent(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd);

  void DropSwapChain(const std::shared_ptr<SwapChainObject>& chain);

  void Commit(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd, bool active);

  void AssignNew(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd,
                 const IddCxDriverServices* services);

  // Makes the monitor part of the X desktop at its desktop size (turned for 90 and 270), right of
  // the primary and of the virtual displays attached before it; the swap chain composes from there.
  void ShowOnDesktop(MonitorObject* monitor);

  void PublishMode(MonitorObject* monitor);

  void BringUp(MonitorObject* monitor);

  // The driver gave a swap chain back (or refused it): the OS assigns a new one, after a pause
  // that grows while the replacements keep failing quickly.
  void OnSwapChainDeleted(MonitorObject* monitor, std::shared_ptr<SwapChainObject> chain);

  int32_t ApplyModeChange(MonitorObject* monitor, const display::Mode& wanted, uint32_t flags);

  void DepartOnDisplayThread(MonitorObject* monitor);

  // Departs a monitor: once, by whoever comes first; others wait for it. Never under `mu`.
  void Depart(const std::shared_ptr<MonitorObject>& monitor);

  // Frees departed monitors of an adapter (after their cleanup callback). Not under `mu`.
  void ReapDeparted(AdapterObject* adapter);

  // ---- PnP thread work ----

  NTSTATUS LoadDriver(const std::string& path, std::shared_ptr<DriverObject>* out);

  void StartNode(DeviceNode* node);

  void FinishStart(DeviceNode* node, NTSTATUS status, bool started);

  // A power cycle on the PnP thread, as the OS makes one around sleep: the monitors' swap chains
  // are unassigned and their paths committed inactive, D0 exit, D0 entry (the driver initialises
  // its adapter again), adapter init finished, then the monitors get new swap chains.
  bool PowerCycle(DeviceNode* node);

  // Removal on the PnP thread: monitors departed (their swap chains unassigned), then the cleanup
  // callbacks of monitors, adapter and device, in that order; objects freed last.
  void TearDown(DeviceNode* node);
};

}  // namespace iddhost
