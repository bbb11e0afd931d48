#include "platform/iddcx/host/framework.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/swap-chain-runtime.h"
#include "platform/iddcx/host/task-thread.h"
#include "platform/iddcx/host/x-desktop.h"

namespace iddhost {
namespace {

constexpr std::size_t kMaxContextSize = 1 << 20;
constexpr std::size_t kMaxDescriptionSize = 4096;
constexpr UINT kMaxModes = 64;
constexpr uint32_t kMaxSurfaceSide = 16384;
constexpr auto kReassignMinDelay = std::chrono::milliseconds(50);
constexpr auto kReassignMaxDelay = std::chrono::milliseconds(2000);
constexpr auto kHealthySwapChainLife = std::chrono::seconds(2);
constexpr wchar_t kDefaultDescription[] = L"Xo Virtual Monitor Device";

// DEVMODE orientation (0..3) to degrees and back.
int Degrees(uint32_t orientation) { return static_cast<int>(orientation % 4) * 90; }
bool Turned(uint32_t orientation) { return orientation == 1 || orientation == 3; }

uint32_t VsyncHz(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
  const uint32_t den = s.vSyncFreq.Denominator == 0 ? 1 : s.vSyncFreq.Denominator;
  return (s.vSyncFreq.Numerator + den / 2) / den;
}

std::string Narrow(PCWSTR text, std::size_t limit) {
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

}  // namespace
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

  static bool SetUpContext(ObjectBase* object, const WDF_OBJECT_ATTRIBUTES* attributes) {
    if (attributes == nullptr) return true;
    object->cleanup = attributes->EvtCleanupCallback;
    if (attributes->ContextTypeInfo == nullptr) return true;
    std::size_t size =
        std::max(attributes->ContextSizeOverride, attributes->ContextTypeInfo->ContextSize);
    if (size > kMaxContextSize) return false;
    const std::size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    object->context.reset(new (std::nothrow) std::max_align_t[std::max<std::size_t>(units, 1)]());
    if (!object->context) return false;
    object->context_type = attributes->ContextTypeInfo;
    return true;
  }

  void RunCleanup(ObjectBase* object, const char* what) {
    if (object->cleaned_up.exchange(true)) return;
    if (object->cleanup != nullptr) {
      Record(std::string("Cleanup.") + what);
      object->cleanup(object);
    }
  }

  DeviceNode* NodeByDisplayLocked(const std::string& name) {
    for (auto& node : nodes) {
      if (!node->removed && node->display_name == name) return node.get();
    }
    return nullptr;
  }

  void PublishRegistry() {
    std::lock_guard<std::mutex> write_lock(registry_mu);
    std::vector<display::VirtualDisplay> displays;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> edids;
    std::vector<std::string> no_edid;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& node : nodes) {
        if (node->removed || !node->started) continue;
        display::VirtualDisplay d;
        d.name = node->display_name;
        d.instance_id = node->instance_id;
        d.hardware_id = node->hardware_id;
        d.description = node->description;
        d.registry = node->registry;
        d.attached = node->attached;
        if (node->attached) {
          d.current = node->current;
          d.source = node->source;
          d.modes = node->modes;
          edids.emplace_back(node->display_name, node->edid);
        } else {
          no_edid.push_back(node->display_name);
        }
        displays.push_back(std::move(d));
      }
      for (auto& node : nodes) {
        if (node->removed) no_edid.push_back(node->display_name);
      }
    }
    for (auto& [name, edid] : edids) display::WriteEdid(name, edid);
    for (auto& name : no_edid) display::RemoveEdid(name);
    display::WriteRegistry(displays);
  }

  // ---- display thread work ----

  bool ChooseMode(MonitorObject* monitor, const display::Mode& wanted, ActiveMode* out) {
    const uint32_t tw = Turned(wanted.orientation) ? wanted.height : wanted.width;
    const uint32_t th = Turned(wanted.orientation) ? wanted.width : wanted.height;
    for (const IDDCX_TARGET_MODE& t : monitor->target_modes) {
      const auto& s = t.TargetVideoSignalInfo.targetVideoSignalInfo;
      if (s.activeSize.cx != tw || s.activeSize.cy != th) continue;
      if (wanted.frequency != 0 && VsyncHz(s) != wanted.frequency) continue;
      out->width = tw;
      out->height = th;
      out->hz = VsyncHz(s);
      out->orientation = wanted.orientation;
      out->signal = s;
      return true;
    }
    return false;
  }

  bool IsArrived(MonitorObject* monitor) {
    std::lock_guard<std::mutex> lock(mu);
    return monitor->state == MonitorObject::State::kArrived;
  }

  void UnassignCurrent(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd) {
    std::shared_ptr<SwapChainObject> chain = std::move(monitor->swap_chain);
    if (!chain) return;
    Record("UnassignSwapChain");
    idd.EvtIddCxMonitorUnassignSwapChain(reinterpret_cast<IDDCX_MONITOR>(monitor));
    Record("UnassignSwapChain.return");
    DropSwapChain(chain);
  }

  void DropSwapChain(const std::shared_ptr<SwapChainObject>& chain) {
    chain->runtime->Stop();
    RunCleanup(chain.get(), "SwapChain");
    std::lock_guard<std::mutex> lock(mu);
    objects.erase(chain.get());
    DeviceNode* node = chain->monitor->adapter->device->node;
    if (node->active_swap_chain == chain) node->active_swap_chain.reset();
  }

  void Commit(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd, bool active) {
    IDDCX_PATH path;
    path.Size = sizeof(IDDCX_PATH);
    path.MonitorObject = reinterpret_cast<IDDCX_MONITOR>(monitor);
    path.Flags = IDDCX_PATH_FLAGS_CHANGED | (active ? IDDCX_PATH_FLAGS_ACTIVE : 0);
    path.TargetVideoSignalInfo = monitor->mode.signal;
    IDARG_IN_COMMITMODES in;
    in.PathCount = 1;
    in.pPaths = &path;
    Record("CommitModes");
    NTSTATUS status =
        idd.EvtIddCxAdapterCommitModes(reinterpret_cast<IDDCX_ADAPTER>(monitor->adapter), &in);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "xo-idd-host: commit modes failed: 0x%08X\n",
                   static_cast<unsigned>(status));
    }
  }

  void AssignNew(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd,
                 const IddCxDriverServices* services) {
    // A callback may have departed the monitor (or the device may be powered down) meanwhile.
    if (monitor->powered_down || !IsArrived(monitor)) return;
    auto chain = std::make_shared<SwapChainObject>();
    chain->monitor = monitor;
    SwapChainRuntime::Params params;
    params.width = monitor->mode.width;
    params.height = monitor->mode.height;
    params.refresh_hz = monitor->mode.hz;
    params.orientation = Degrees(monitor->mode.orientation);
    params.manual = manual_presents.load();
    params.source = monitor->source;
    chain->runtime = std::make_unique<SwapChainRuntime>(params, services);
    if (!chain->runtime->Start()) return;
    chain->assigned_at = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      objects[chain.get()] = chain;
      DeviceNode* node = monitor->adapter->device->node;
      node->assignments++;
      node->active_swap_chain = chain;
      monitor->swap_chains_assigned++;
    }
    monitor->swap_chain = chain;
    IDARG_IN_SETSWAPCHAIN in;
    in.hSwapChain = reinterpret_cast<IDDCX_SWAPCHAIN>(chain.get());
    in.hNextSurfaceAvailable = chain->runtime->new_surface_event();
    in.RenderAdapterLuid = kRenderAdapterLuid;
    Record("AssignSwapChain");
    NTSTATUS status =
        idd.EvtIddCxMonitorAssignSwapChain(reinterpret_cast<IDDCX_MONITOR>(monitor), &in);
    Record("AssignSwapChain.return");
    if (!NT_SUCCESS(status)) {
      // A refused assignment counts as given back: the next one is tried later.
      chain->runtime->Lose();
      if (!chain->deleted_by_driver.exchange(true)) {
        monitor->display->Post([this, monitor, chain] { OnSwapChainDeleted(monitor, chain); });
      }
    }
  }

  // Makes the monitor part of the X desktop at its desktop size (turned for 90 and 270), right of
  // the primary and of the virtual displays attached before it; the swap chain composes from there.
  void ShowOnDesktop(MonitorObject* monitor) {
    const ActiveMode& m = monitor->mode;
    const bool turned = Turned(m.orientation);
    std::string name;
    std::vector<uint32_t> earlier_widths;
    {
      std::lock_guard<std::mutex> lock(mu);
      DeviceNode* own = monitor->adapter->device->node;
      name = own->display_name;
      for (auto& node : nodes) {
        if (node.get() == own) break;
        if (!node->removed && node->attached) earlier_widths.push_back(node->current.width);
      }
    }
    monitor->source = XDesktop::Instance().Show(name, turned ? m.height : m.width,
                                                turned ? m.width : m.height, m.hz, earlier_widths);
  }

  void PublishMode(MonitorObject* monitor) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (monitor->state != MonitorObject::State::kArrived) return;
      DeviceNode* node = monitor->adapter->device->node;
      node->attached = true;
      const ActiveMode& m = monitor->mode;
      node->current = Turned(m.orientation) ? display::Mode{m.height, m.width, m.hz, m.orientation}
                                            : display::Mode{m.width, m.height, m.hz, m.orientation};
      node->modes.clear();
      for (const auto& t : monitor->target_modes) {
        const auto& s = t.TargetVideoSignalInfo.targetVideoSignalInfo;
        node->modes.push_back({s.activeSize.cx, s.activeSize.cy, VsyncHz(s), 0});
      }
      node->edid = monitor->description;
      node->source = monitor->source.kind;
    }
    PublishRegistry();
  }

  void BringUp(MonitorObject* monitor) {
    DeviceObject* device = monitor->adapter->device;
    const IDD_CX_CLIENT_CONFIG& idd = device->idd;
    const IDDCX_MONITOR handle = reinterpret_cast<IDDCX_MONITOR>(monitor);
    IDARG_IN_QUERYTARGETMODES in;
    in.MonitorDescription.Size = sizeof(IDDCX_MONITOR_DESCRIPTION);
    in.MonitorDescription.Type = monitor->description_type;
    in.MonitorDescription.DataSize = static_cast<ULONG>(monitor->description.size());
    in.MonitorDescription.pData = monitor->description.data();
    IDARG_OUT_QUERYTARGETMODES out;
    Record("QueryTargetModes");
    NTSTATUS status = idd.EvtIddCxMonitorQueryTargetModes(handle, &in, &out);
    if (NT_SUCCESS(status) && out.TargetModeBufferOutputCount > 0 &&
        out.TargetModeBufferOutputCount <= kMaxModes) {
      std::vector<IDDCX_TARGET_MODE> modes(out.TargetModeBufferOutputCount);
      in.TargetModeBufferInputCount = out.TargetModeBufferOutputCount;
      in.pTargetModes = modes.data();
      Record("QueryTargetModes");
      status = idd.EvtIddCxMonitorQueryTargetModes(handle, &in, &out);
      if (NT_SUCCESS(status)) {
        modes.resize(std::min<std::size_t>(modes.size(), out.TargetModeBufferOutputCount));
        for (const auto& m : modes) {
          const auto& s = m.TargetVideoSignalInfo.targetVideoSignalInfo;
          if (s.activeSize.cx > 0 && s.activeSize.cy > 0 && s.activeSize.cx <= kMaxSurfaceSide &&
              s.activeSize.cy <= kMaxSurfaceSide) {
            monitor->target_modes.push_back(m);
          }
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      monitor->reported_target_modes = monitor->target_modes;
    }
    if (monitor->target_modes.empty()) {
      std::fprintf(stderr, "xo-idd-host: the monitor offers no usable target mode (0x%08X)\n",
                   static_cast<unsigned>(status));
      return;
    }
    // The stored mode wins when the monitor offers it; otherwise the monitor's preferred mode,
    // otherwise the first target mode.
    display::Mode stored;
    {
      std::lock_guard<std::mutex> lock(mu);
      stored = device->node->registry;
    }
    ActiveMode chosen;
    bool found = stored.width != 0 && ChooseMode(monitor, stored, &chosen);
    if (!found && monitor->preferred_mode < monitor->monitor_modes.size()) {
      const auto& p = monitor->monitor_modes[monitor->preferred_mode].MonitorVideoSignalInfo;
      found = ChooseMode(monitor, {p.activeSize.cx, p.activeSize.cy, VsyncHz(p), 0}, &chosen);
    }
    if (!found) {
      const auto& s = monitor->target_modes.front().TargetVideoSignalInfo.targetVideoSignalInfo;
      found = ChooseMode(monitor, {s.activeSize.cx, s.activeSize.cy, 0, 0}, &chosen);
    }
    monitor->mode = chosen;
    monitor->has_mode = true;
    Commit(monitor, idd, true);
    ShowOnDesktop(monitor);
    AssignNew(monitor, idd, &device->driver->services);
    PublishMode(monitor);
  }

  // The driver gave a swap chain back (or refused it): the OS assigns a new one, after a pause
  // that grows while the replacements keep failing quickly.
  void OnSwapChainDeleted(MonitorObject* monitor, std::shared_ptr<SwapChainObject> chain) {
    if (monitor->swap_chain != chain) {
      DropSwapChain(chain);
      return;
    }
    monitor->swap_chain.reset();
    const bool quick =
        std::chrono::steady_clock::now() - chain->assigned_at < kHealthySwapChainLife;
    DropSwapChain(chain);
    monitor->quick_failures = quick ? monitor->quick_failures + 1 : 0;
    auto delay = kReassignMinDelay * (1 << std::min(monitor->quick_failures, 6));
    if (delay > kReassignMaxDelay) delay = kReassignMaxDelay;
    monitor->reassign_pending = true;
    monitor->display->PostDelayed(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                                  [this, monitor] {
                                    monitor->reassign_pending = false;
                                    {
                                      std::lock_guard<std::mutex> lock(mu);
                                      if (monitor->state != MonitorObject::State::kArrived) return;
                                    }
                                    if (monitor->swap_chain || !monitor->has_mode) return;
                                    DeviceObject* device = monitor->adapter->device;
                                    Record("Reassign");
                                    AssignNew(monitor, device->idd, &device->driver->services);
                                  });
  }

  int32_t ApplyModeChange(MonitorObject* monitor, const display::Mode& wanted, uint32_t flags) {
    ActiveMode chosen;
    if (!ChooseMode(monitor, wanted, &chosen)) return -2;  // DISP_CHANGE_BADMODE
    if (flags & 0x2) return 0;                             // CDS_TEST
    DeviceObject* device = monitor->adapter->device;
    if (flags & 0x1) {  // CDS_UPDATEREGISTRY
      std::lock_guard<std::mutex> lock(mu);
      device->node->registry = wanted;
      if (wanted.frequency == 0) device->node->registry.frequency = chosen.hz;
    }
    const bool same = monitor->has_mode && chosen.width == monitor->mode.width &&
                      chosen.height == monitor->mode.height && chosen.hz == monitor->mode.hz &&
                      chosen.orientation == monitor->mode.orientation;
    const bool reset = (flags & 0x40000000u) != 0;     // CDS_RESET
    const bool no_reset = (flags & 0x10000000u) != 0;  // CDS_NORESET
    if (no_reset || (same && !reset)) {
      PublishRegistry();
      return 0;
    }
    Record("ModeChange");
    UnassignCurrent(monitor, device->idd);
    if (!IsArrived(monitor)) return 0;  // the driver departed it from the unassignment
    monitor->mode = chosen;
    monitor->has_mode = true;
    Commit(monitor, device->idd, true);
    ShowOnDesktop(monitor);
    AssignNew(monitor, device->idd, &device->driver->services);
    PublishMode(monitor);
    return 0;
  }

  void DepartOnDisplayThread(MonitorObject* monitor) {
    DeviceObject* device = monitor->adapter->device;
    UnassignCurrent(monitor, device->idd);
    if (monitor->has_mode) Commit(monitor, device->idd, false);
    XDesktop::Instance().Hide(device->node->display_name);
    monitor->source = {};
    {
      std::lock_guard<std::mutex> lock(mu);
      DeviceNode* node = device->node;
      node->attached = false;
      node->source.clear();
      node->current = {};
      node->modes.clear();
      node->edid.clear();
    }
  }

  // Departs a monitor: once, by whoever comes first; others wait for it. Never under `mu`.
  void Depart(const std::shared_ptr<MonitorObject>& monitor) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (monitor->state == MonitorObject::State::kCreated) {
        monitor->state = MonitorObject::State::kDeparted;
        return;
      }
      if (monitor->state != MonitorObject::State::kArrived) {
        // A callback of the departure under way on this thread departs again: nothing to wait for.
        if (monitor->display->IsCurrent()) return;
        departed_cv.wait(lock, [&] { return monitor->state == MonitorObject::State::kDeparted; });
        return;
      }
      monitor->state = MonitorObject::State::kDeparting;
    }
    // From a callback on the monitor's display thread this runs inline, and the thread is only
    // told to end: it is joined later by whoever frees the monitor.
    monitor->display->PostAndWait([&] { DepartOnDisplayThread(monitor.get()); });
    monitor->display->Stop();
    {
      std::lock_guard<std::mutex> lock(mu);
      monitor->state = MonitorObject::State::kDeparted;
    }
    departed_cv.notify_all();
    PublishRegistry();
  }

  // Frees departed monitors of an adapter (after their cleanup callback). Not under `mu`.
  void ReapDeparted(AdapterObject* adapter) {
    std::vector<std::shared_ptr<MonitorObject>> gone;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto& list = adapter->monitors;
      for (auto it = list.begin(); it != list.end();) {
        // A monitor whose display thread still runs (it departed from one of its own callbacks)
        // waits for a later reaping: joining it here could wait on the caller's own locks.
        if ((*it)->state == MonitorObject::State::kDeparted &&
            (!(*it)->display || (*it)->display->finished())) {
          gone.push_back(*it);
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& monitor : gone) {
      RunCleanup(monitor.get(), "Monitor");
      std::lock_guard<std::mutex> lock(mu);
      objects.erase(monitor.get());
    }
  }

  // ---- PnP thread work ----

  NTSTATUS LoadDriver(const std::string& path, std::shared_ptr<DriverObject>* out) {
    std::lock_guard<std::mutex> load_lock(load_mu);
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = drivers.find(path);
      if (it != drivers.end()) {
        *out = it->second;
        return it->second->created ? STATUS_SUCCESS : it->second->entry_status;
      }
    }
    auto driver = std::make_shared<DriverObject>();
    driver->path = path;
    PFN_FX_DRIVER_ENTRY_UM entry = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto built_in = built_in_drivers.find(path);
      if (built_in != built_in_drivers.end()) entry = built_in->second;
    }
    if (entry == nullptr) {
      driver->module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (driver->module == nullptr) {
        std::fprintf(stderr, "xo-idd-host: cannot load %s: %s\n", path.c_str(), dlerror());
        return STATUS_UNSUCCESSFUL;  // not remembered: a later install may bring the file
      }
      entry = reinterpret_cast<PFN_FX_DRIVER_ENTRY_UM>(dlsym(driver->module, kDriverEntrySymbol));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      drivers[path] = driver;
      objects[driver.get()] = driver;
      loading_driver = driver.get();
    }
    *out = driver;
    if (entry == nullptr) {
      std::fprintf(stderr, "xo-idd-host: %s exports no %s\n", path.c_str(), kDriverEntrySymbol);
      driver->entry_status = STATUS_NOT_IMPLEMENTED;
    } else {
      UNICODE_STRING registry_path;
      static wchar_t kPath[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\XoIdd";
      registry_path.Buffer = kPath;
      registry_path.Length = static_cast<uint16_t>((sizeof(kPath) / sizeof(wchar_t) - 1) * 2);
      registry_path.MaximumLength = static_cast<uint16_t>(sizeof(kPath));
      Record("DriverEntry");
      driver->entry_status = entry(Framework::Functions(), nullptr, &registry_path);
      if (NT_SUCCESS(driver->entry_status) && !driver->created) {
        driver->entry_status = STATUS_INVALID_DEVICE_STATE;  // no WdfDriverCreate
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    loading_driver = nullptr;
    return driver->created ? STATUS_SUCCESS : driver->entry_status;
  }

  void StartNode(DeviceNode* node) {
    std::shared_ptr<DriverObject> driver;
    NTSTATUS status = LoadDriver(node->library, &driver);
    if (!NT_SUCCESS(status)) {
      FinishStart(node, status, false);
      return;
    }
    WDFDEVICE_INIT init;
    init.driver = driver.get();
    init.node = node;
    PWDFDEVICE_INIT init_ptr = &init;
    Record("DeviceAdd");
    status = driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver.get()), init_ptr);
    Record("DeviceAdd.return");
    std::shared_ptr<DeviceObject> device;
    {
      std::lock_guard<std::mutex> lock(mu);
      device = node->device;
    }
    if (!NT_SUCCESS(status) || !device) {
      if (NT_SUCCESS(status)) status = STATUS_INVALID_DEVICE_STATE;  // no WdfDeviceCreate
      if (device) TearDown(node);
      FinishStart(node, status, false);
      return;
    }
    if (device->pnp.EvtDeviceD0Entry != nullptr) {
      Record("D0Entry");
      status = device->pnp.EvtDeviceD0Entry(reinterpret_cast<WDFDEVICE>(device.get()),
                                            WdfPowerDeviceD3Final);
      Record("D0Entry.return");
      if (!NT_SUCCESS(status)) {
        TearDown(node);
        FinishStart(node, status, false);
        return;
      }
    }
    // The adapter's initialisation finishes after D0 entry has returned, on this thread.
    std::shared_ptr<AdapterObject> adapter;
    {
      std::lock_guard<std::mutex> lock(mu);
      adapter = device->adapter;
    }
    if (adapter) {
      node->pnp->Post([this, node, device, adapter] {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (device->removing) return;
          adapter->init_finished = true;
        }
        IDARG_IN_ADAPTER_INIT_FINISHED in;
        in.AdapterInitStatus = STATUS_SUCCESS;
        Record("AdapterInitFinished");
        device->idd.EvtIddCxAdapterInitFinished(reinterpret_cast<IDDCX_ADAPTER>(adapter.get()),
                                                &in);
        Record("AdapterInitFinished.return");
        PublishRegistry();
      });
    }
    FinishStart(node, STATUS_SUCCESS, true);
  }

  void FinishStart(DeviceNode* node, NTSTATUS status, bool started) {
    {
      std::lock_guard<std::mutex> lock(mu);
      node->status = status;
      node->started = started;
    }
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "xo-idd-host: device %s did not start: 0x%08X\n",
                   node->instance_id.c_str(), static_cast<unsigned>(status));
    }
  }

  // A power cycle on the PnP thread, as the OS makes one around sleep: the monitors' swap chains
  // are unassigned and their paths committed inactive, D0 exit, D0 entry (the driver initialises
  // its adapter again), adapter init finished, then the monitors get new swap chains.
  bool PowerCycle(DeviceNode* node) {
    std::shared_ptr<DeviceObject> device;
    std::vector<std::shared_ptr<MonitorObject>> monitors;
    {
      std::lock_guard<std::mutex> lock(mu);
      device = node->device;
      if (!device || device->removing || !node->started) return false;
      if (device->adapter) {
        for (auto& monitor : device->adapter->monitors) {
          if (monitor->state == MonitorObject::State::kArrived) monitors.push_back(monitor);
        }
      }
    }
    const WDFDEVICE handle = reinterpret_cast<WDFDEVICE>(device.get());
    Record("PowerDown");
    for (auto& monitor : monitors) {
      monitor->display->PostAndWait([&] {
        monitor->powered_down = true;
        UnassignCurrent(monitor.get(), device->idd);
        if (monitor->has_mode) Commit(monitor.get(), device->idd, false);
      });
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (device->adapter) device->adapter->init_finished = false;
      device->powering_up = true;
    }
    if (device->pnp.EvtDeviceD0Exit != nullptr) {
      Record("D0Exit");
      device->pnp.EvtDeviceD0Exit(handle, WdfPowerDeviceD3);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (device->pnp.EvtDeviceD0Entry != nullptr) {
      Record("D0Entry");
      status = device->pnp.EvtDeviceD0Entry(handle, WdfPowerDeviceD3);
      Record("D0Entry.return");
    }
    std::shared_ptr<AdapterObject> adapter;
    {
      std::lock_guard<std::mutex> lock(mu);
      device->powering_up = false;
      adapter = device->adapter;
      if (adapter) adapter->init_finished = true;
    }
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "xo-idd-host: device %s: D0 entry after a power cycle failed: 0x%08X\n",
                   node->instance_id.c_str(), static_cast<unsigned>(status));
    }
    if (adapter) {
      IDARG_IN_ADAPTER_INIT_FINISHED in;
      in.AdapterInitStatus = STATUS_SUCCESS;
      Record("AdapterInitFinished");
      device->idd.EvtIddCxAdapterInitFinished(reinterpret_cast<IDDCX_ADAPTER>(adapter.get()), &in);
      Record("AdapterInitFinished.return");
    }
    for (auto& monitor : monitors) {
      monitor->display->PostAndWait([&] {
        monitor->powered_down = false;
        if (!monitor->has_mode || !IsArrived(monitor.get())) return;
        Commit(monitor.get(), device->idd, true);
        AssignNew(monitor.get(), device->idd, &device->driver->services);
        PublishMode(monitor.get());
      });
    }
    PublishRegistry();
    return true;
  }

  // Removal on the PnP thread: monitors departed (their swap chains unassigned), then the cleanup
  // callbacks of monitors, adapter and device, in that order; objects freed last.
  void TearDown(DeviceNode* node) {
    std::shared_ptr<DeviceObject> device;
    std::shared_ptr<AdapterObject> adapter;
    std::vector<std::shared_ptr<MonitorObject>> monitors;
    {
      std::lock_guard<std::mutex> lock(mu);
      device = node->device;
      if (!device) return;
      device->removing = true;
      adapter = device->adapter;
      if (adapter) monitors = adapter->monitors;
    }
    Record("Remove");
    for (auto& monitor : monitors) Depart(monitor);
    // Joined here, so no monitor is ever freed on its own display thread.
    for (auto& monitor : monitors) {
      if (monitor->display) monitor->display->Stop();
    }
    // Monitor objects stay valid (for the driver's threads) until the device is gone.
    for (auto& monitor : monitors) RunCleanup(monitor.get(), "Monitor");
    if (device->pnp.EvtDeviceD0Exit != nullptr) {
      Record("D0Exit");
      device->pnp.EvtDeviceD0Exit(reinterpret_cast<WDFDEVICE>(device.get()), WdfPowerDeviceD3Final);
    }
    if (adapter) RunCleanup(adapter.get(), "Adapter");
    RunCleanup(device.get(), "Device");
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& monitor : monitors) objects.erase(monitor.get());
      if (adapter) {
        adapter->monitors.clear();
        objects.erase(adapter.get());
      }
      objects.erase(device.get());
      node->device.reset();
      node->attached = false;
      node->active_swap_chain.reset();
    }
  }
};

// The framework functions handed to drivers. Each validates its handles against the live objects.
struct FrameworkCalls {
  static Framework::Impl& I() { return *Framework::Instance().impl_; }

  static NTSTATUS BindDriverServices(const IddCxDriverServices* services) {
    auto& impl = I();
    std::lock_guard<std::mutex> lock(impl.mu);
    if (impl.loading_driver == nullptr || services == nullptr ||
        services->size < sizeof(IddCxDriverServices) || !services->CreateAutoResetEvent ||
        !services->SetEvent || !services->CloseEvent) {
      return STATUS_INVALID_PARAMETER;
    }
    impl.loading_driver->services = *services;
    return STATUS_SUCCESS;
  }

  static NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                                  PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
    auto& impl = I();
    std::lock_guard<std::mutex> lock(impl.mu);
    DriverObject* loading = impl.loading_driver;
    if (loading == nullptr || loading->created) return STATUS_INVALID_DEVICE_STATE;
    if (config == nullptr || config->EvtDriverDeviceAdd == nullptr) return STATUS_INVALID_PARAMETER;
    loading->config = *config;
    loading->created = true;
    if (driver) *driver = reinterpret_cast<WDFDRIVER>(loading);
    return STATUS_SUCCESS;
  }

  static void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init,
                                                     PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    if (init == nullptr || callbacks == nullptr) return;
    init->pnp = *callbacks;
  }

  static NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* config) {
    if (init == nullptr || config == nullptr) return STATUS_INVALID_PARAMETER;
    if (!config->EvtIddCxAdapterInitFinished || !config->EvtIddCxAdapterCommitModes ||
        !config->EvtIddCxParseMonitorDescription || !config->EvtIddCxMonitorQueryTargetModes ||
        !config->EvtIddCxMonitorAssignSwapChain || !config->EvtIddCxMonitorUnassignSwapChain) {
      return STATUS_INVALID_PARAMETER;
    }
    init->idd = *config;
    init->idd_configured = true;
    return STATUS_SUCCESS;
  }

  static NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                                  WDFDEVICE* device) {
    if (init == nullptr || *init == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    WDFDEVICE_INIT* record = *init;
    if (!record->idd_configured) return STATUS_INVALID_DEVICE_STATE;
    auto& impl = I();
    auto created = std::make_shared<DeviceObject>();
    if (!Framework::Impl::SetUpContext(created.get(), attributes)) return STATUS_NO_MEMORY;
    created->node = record->node;
    created->driver = record->driver;
    created->pnp = record->pnp;
    created->idd = record->idd;
    created->idd_configured = true;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      if (record->node->device) return STATUS_INVALID_DEVICE_STATE;
      impl.objects[created.get()] = created;
      record->node->device = created;
    }
    *init = nullptr;
    *device = reinterpret_cast<WDFDEVICE>(created.get());
    return STATUS_SUCCESS;
  }

  static NTSTATUS IddCxDeviceInitialize(WDFDEVICE handle) {
    auto& impl = I();
    std::lock_guard<std::mutex> lock(impl.mu);
    auto device = impl.FindLocked<DeviceObject>(handle, ObjectBase::Kind::kDevice);
    if (!device) return STATUS_INVALID_PARAMETER;
    device->idd_initialized = true;
    return STATUS_SUCCESS;
  }

  static void* WdfObjectGetTypedContextWorker(WDFOBJECT handle,
                                              const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
    if (type == nullptr) return nullptr;
    auto& impl = I();
    std::lock_guard<std::mutex> lock(impl.mu);
    auto it = impl.objects.find(handle);
    if (it == impl.objects.end() || !it->second->context) return nullptr;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* own = it->second->context_type;
    const bool same = own == type || (own->ContextName && type->ContextName &&
                                      std::strcmp(own->ContextName, type->ContextName) == 0 &&
                                      own->ContextSize == type->ContextSize);
    return same ? it->second->context.get() : nullptr;
  }

  static void WdfObjectDelete(WDFOBJECT handle) {
    auto& impl = I();
    std::shared_ptr<SwapChainObject> chain =
        impl.Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
    if (!chain) return;  // only swap chains are the driver's to delete
    if (chain->deleted_by_driver.exchange(true)) return;
    impl.Record("SwapChainDeleted");
    chain->runtime->Lose();
    MonitorObject* monitor = chain->monitor;
    if (monitor == nullptr) return;  // a test's loose swap chain: nothing replaces it
    // The monitor's display thread replaces it; posted, never waited for (this may be that thread).
    std::lock_guard<std::mutex> lock(impl.mu);
    if (monitor->display && monitor->state == MonitorObject::State::kArrived) {
      monitor->display->Post([&impl, monitor, chain] { impl.OnSwapChainDeleted(monitor, chain); });
    }
  }

  static NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in,
                                        IDARG_OUT_ADAPTER_INIT* out) {
    if (in == nullptr || out == nullptr || in->pCaps == nullptr) return STATUS_INVALID_PARAMETER;
    auto& impl = I();
    {
      // D0 entry of a power cycle: the adapter (and its context) stays the same.
      std::lock_guard<std::mutex> lock(impl.mu);
      auto device = impl.FindLocked<DeviceObject>(in->WdfDevice, ObjectBase::Kind::kDevice);
      if (device && device->adapter && device->powering_up && !device->removing) {
        out->AdapterObject = reinterpret_cast<IDDCX_ADAPTER>(device->adapter.get());
        return STATUS_SUCCESS;
      }
    }
    auto adapter = std::make_shared<AdapterObject>();
    if (!Framework::Impl::SetUpContext(adapter.get(), in->ObjectAttributes)) {
      return STATUS_NO_MEMORY;
    }
    adapter->max_monitors = std::max<ULONG>(in->pCaps->MaxMonitorsSupported, 1);
    std::lock_guard<std::mutex> lock(impl.mu);
    auto device = impl.FindLocked<DeviceObject>(in->WdfDevice, ObjectBase::Kind::kDevice);
    if (!device) return STATUS_INVALID_PARAMETER;
    if (device->adapter || device->removing) return STATUS_INVALID_DEVICE_STATE;
    adapter->device = device.get();
    adapter->luid = LUID{0x1000u + static_cast<uint32_t>(impl.next_instance), 0};
    device->adapter = adapter;
    DeviceNode* node = device->node;
    node->description = Narrow(in->pCaps->EndPointDiagnostics.pEndPointFriendlyName, 127);
    if (node->description.empty()) node->description = Narrow(kDefaultDescription, 127);
    impl.objects[adapter.get()] = adapter;
    out->AdapterObject = reinterpret_cast<IDDCX_ADAPTER>(adapter.get());
    return STATUS_SUCCESS;
  }

  static NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER handle, const IDARG_IN_MONITORCREATE* in,
                                     IDARG_OUT_MONITORCREATE* out) {
    if (in == nullptr || out == nullptr || in->pMonitorInfo == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    const IDDCX_MONITOR_DESCRIPTION& description = in->pMonitorInfo->MonitorDescription;
    if (description.DataSize > kMaxDescriptionSize ||
        (description.DataSize > 0 && description.pData == nullptr)) {
      return STATUS_INVALID_PARAMETER;
    }
    auto& impl = I();
    auto adapter = impl.Find<AdapterObject>(handle, ObjectBase::Kind::kAdapter);
    if (!adapter) return STATUS_INVALID_PARAMETER;
    impl.ReapDeparted(adapter.get());
    auto monitor = std::make_shared<MonitorObject>();
    if (!Framework::Impl::SetUpContext(monitor.get(), in->ObjectAttributes)) {
      return STATUS_NO_MEMORY;
    }
    const auto* bytes = static_cast<const uint8_t*>(description.pData);
    monitor->description.assign(bytes, bytes + description.DataSize);
    monitor->container = in->pMonitorInfo->MonitorContainerId;
    monitor->description_type = description.Type;
    monitor->adapter = adapter.get();
    std::lock_guard<std::mutex> lock(impl.mu);
    if (adapter->device->removing) return STATUS_DEVICE_REMOVED;
    if (!adapter->init_finished) return STATUS_INVALID_DEVICE_STATE;
    monitor->target_id = adapter->next_target_id++;
    adapter->monitors.push_back(monitor);
    impl.objects[monitor.get()] = monitor;
    out->MonitorObject = reinterpret_cast<IDDCX_MONITOR>(monitor.get());
    return STATUS_SUCCESS;
  }

  static NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR handle, IDARG_OUT_MONITORARRIVAL* out) {
    auto& impl = I();
    auto monitor = impl.Find<MonitorObject>(handle, ObjectBase::Kind::kMonitor);
    if (!monitor || out == nullptr) return STATUS_INVALID_PARAMETER;
    DeviceObject* device = monitor->adapter->device;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      if (device->removing) return STATUS_DEVICE_REMOVED;
      if (monitor->state != MonitorObject::State::kCreated) return STATUS_INVALID_DEVICE_STATE;
      ULONG active = 0;
      for (auto& other : monitor->adapter->monitors) {
        if (other->state == MonitorObject::State::kArrived ||
            other->state == MonitorObject::State::kDeparting) {
          ++active;
        }
      }
      if (active >= monitor->adapter->max_monitors) return STATUS_INVALID_PARAMETER;
    }
    impl.Record("MonitorArrival");
    // Parse on the caller's thread: a lock it holds and parse takes is re-entered, not waited for.
    IDARG_IN_PARSEMONITORDESCRIPTION in;
    in.MonitorDescription.Size = sizeof(IDDCX_MONITOR_DESCRIPTION);
    in.MonitorDescription.Type = monitor->description_type;
    in.MonitorDescription.DataSize = static_cast<ULONG>(monitor->description.size());
    in.MonitorDescription.pData = monitor->description.data();
    IDARG_OUT_PARSEMONITORDESCRIPTION parsed;
    impl.Record("ParseMonitorDescription");
    NTSTATUS status = device->idd.EvtIddCxParseMonitorDescription(&in, &parsed);
    if (!NT_SUCCESS(status)) return status;
    if (parsed.MonitorModeBufferOutputCount == 0 ||
        parsed.MonitorModeBufferOutputCount > kMaxModes) {
      return STATUS_INVALID_PARAMETER;
    }
    std::vector<IDDCX_MONITOR_MODE> modes(parsed.MonitorModeBufferOutputCount);
    in.MonitorModeBufferInputCount = parsed.MonitorModeBufferOutputCount;
    in.pMonitorModes = modes.data();
    impl.Record("ParseMonitorDescription");
    status = device->idd.EvtIddCxParseMonitorDescription(&in, &parsed);
    if (!NT_SUCCESS(status)) return status;
    modes.resize(std::min<std::size_t>(modes.size(), parsed.MonitorModeBufferOutputCount));
    monitor->monitor_modes = std::move(modes);
    monitor->preferred_mode = parsed.PreferredMonitorModeIdx;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      if (device->removing) return STATUS_DEVICE_REMOVED;
      if (monitor->state != MonitorObject::State::kCreated) return STATUS_INVALID_DEVICE_STATE;
      monitor->display = std::make_unique<TaskThread>("idd-display");
      monitor->state = MonitorObject::State::kArrived;
      MonitorObject* raw = monitor.get();
      monitor->display->Post([&impl, raw] { impl.BringUp(raw); });
    }
    out->OsAdapterLuid = monitor->adapter->luid;
    out->OsTargetId = monitor->target_id;
    impl.Record("MonitorArrival.return");
    return STATUS_SUCCESS;
  }

  static NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR handle) {
    auto& impl = I();
    auto monitor = impl.Find<MonitorObject>(handle, ObjectBase::Kind::kMonitor);
    if (!monitor) return STATUS_INVALID_PARAMETER;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      if (monitor->state == MonitorObject::State::kDeparted) {
        // Departed with its device's removal already: nothing left to do.
        return monitor->adapter->device->removing ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
      }
    }
    impl.Record("MonitorDeparture");
    impl.Depart(monitor);
    impl.Record("MonitorDeparture.return");
    return STATUS_SUCCESS;
  }

  static HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN handle,
                                         const IDARG_IN_SWAPCHAINSETDEVICE* in) {
    auto chain = I().Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
    if (!chain) return DXGI_ERROR_ACCESS_LOST;
    if (in == nullptr) return E_INVALIDARG;
    return chain->runtime->SetDevice(in->pDevice);
  }

  static HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN handle,
                                                       IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
    auto chain = I().Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
    if (!chain) return DXGI_ERROR_ACCESS_LOST;
    return chain->runtime->ReleaseAndAcquire(out);
  }

  static HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN handle) {
    auto chain = I().Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
    if (!chain) return DXGI_ERROR_ACCESS_LOST;
    return chain->runtime->FinishedProcessingFrame();
  }

  static void DebugPrint(ULONG, ULONG, const char* text) {
    if (text != nullptr) std::fprintf(stderr, "%s", text);
  }
};

Framework& Framework::Instance() {
  // Never destroyed: driver threads may still call in while the process exits.
  static Framework* framework = new Framework();
  return *framework;
}

Framework::Framework() : impl_(std::make_unique<Impl>()) {}
Framework::~Framework() = default;

const IddCxFrameworkFunctions* Framework::Functions() {
  static const IddCxFrameworkFunctions table = [] {
    IddCxFrameworkFunctions t;
    t.BindDriverServices = &FrameworkCalls::BindDriverServices;
    t.WdfDriverCreate = &FrameworkCalls::WdfDriverCreate;
    t.WdfDeviceInitSetPnpPowerEventCallbacks =
        &FrameworkCalls::WdfDeviceInitSetPnpPowerEventCallbacks;
    t.WdfDeviceCreate = &FrameworkCalls::WdfDeviceCreate;
    t.WdfObjectGetTypedContextWorker = &FrameworkCalls::WdfObjectGetTypedContextWorker;
    t.WdfObjectDelete = &FrameworkCalls::WdfObjectDelete;
    t.IddCxDeviceInitConfig = &FrameworkCalls::IddCxDeviceInitConfig;
    t.IddCxDeviceInitialize = &FrameworkCalls::IddCxDeviceInitialize;
    t.IddCxAdapterInitAsync = &FrameworkCalls::IddCxAdapterInitAsync;
    t.IddCxMonitorCreate = &FrameworkCalls::IddCxMonitorCreate;
    t.IddCxMonitorArrival = &FrameworkCalls::IddCxMonitorArrival;
    t.IddCxMonitorDeparture = &FrameworkCalls::IddCxMonitorDeparture;
    t.IddCxSwapChainSetDevice = &FrameworkCalls::IddCxSwapChainSetDevice;
    t.IddCxSwapChainReleaseAndAcquireBuffer =
        &FrameworkCalls::IddCxSwapChainReleaseAndAcquireBuffer;
    t.IddCxSwapChainFinishedProcessingFrame =
        &FrameworkCalls::IddCxSwapChainFinishedProcessingFrame;
    t.CreateDXGIFactory2 = &ShimCreateDXGIFactory2;
    t.D3D11CreateDevice = &ShimD3D11CreateDevice;
    t.DebugPrint = &FrameworkCalls::DebugPrint;
    return t;
  }();
  return &table;
}

NodeInfo Framework::AddNode(const std::string& hardware_id, const std::string& library,
                            const display::Mode& registry) {
  Impl& impl = *impl_;
  auto owned = std::make_unique<DeviceNode>();
  DeviceNode* node = owned.get();
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    char instance[64];
    std::snprintf(instance, sizeof(instance), "ROOT\\DISPLAY\\%04u", impl.next_instance++);
    node->instance_id = instance;
    node->hardware_id = hardware_id;
    node->display_name = "DISPLAY" + std::to_string(impl.next_display++);
    node->library = library;
    node->registry = registry;
    node->pnp = std::make_unique<TaskThread>("idd-pnp");
    impl.nodes.push_back(std::move(owned));
  }
  node->pnp->PostAndWait([&impl, node] { impl.StartNode(node); });
  // Let the adapter's initialisation (queued behind the start) finish before answering.
  node->pnp->PostAndWait([] {});
  std::lock_guard<std::mutex> lock(impl.mu);
  return NodeInfo{node->instance_id, node->hardware_id, node->display_name, node->library,
                  node->status,      node->started,     node->registry};
}

int Framework::RemoveNodes(const std::string& hardware_id) {
  Impl& impl = *impl_;
  std::vector<DeviceNode*> victims;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    for (auto& node : impl.nodes) {
      if (!node->removed && strcasecmp(node->hardware_id.c_str(), hardware_id.c_str()) == 0) {
        victims.push_back(node.get());
      }
    }
  }
  for (DeviceNode* node : victims) {
    node->pnp->PostAndWait([&impl, node] { impl.TearDown(node); });
    node->pnp->Stop();
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      node->removed = true;
      node->started = false;
    }
  }
  if (!victims.empty()) impl.PublishRegistry();
  return static_cast<int>(victims.size());
}

int Framework::PowerCycle(const std::string& hardware_id) {
  Impl& impl = *impl_;
  std::vector<DeviceNode*> nodes;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    for (auto& node : impl.nodes) {
      if (!node->removed && strcasecmp(node->hardware_id.c_str(), hardware_id.c_str()) == 0) {
        nodes.push_back(node.get());
      }
    }
  }
  int cycled = 0;
  for (DeviceNode* node : nodes) {
    bool done = false;
    node->pnp->PostAndWait([&impl, node, &done] { done = impl.PowerCycle(node); });
    if (done) ++cycled;
  }
  return cycled;
}

void Framework::RemoveAllNodes() {
  std::vector<std::string> ids;
  for (const NodeInfo& node : Nodes()) ids.push_back(node.hardware_id);
  for (const std::string& id : ids) RemoveNodes(id);
  impl_->PublishRegistry();
}

std::vector<NodeInfo> Framework::Nodes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<NodeInfo> result;
  for (auto& node : impl_->nodes) {
    if (node->removed) continue;
    result.push_back(NodeInfo{node->instance_id, node->hardware_id, node->display_name,
                              node->library, node->status, node->started, node->registry});
  }
  return result;
}

int32_t Framework::ChangeDisplayMode(const std::string& display_name, const display::Mode& mode,
                                     uint32_t flags) {
  constexpr int32_t kSuccessful = 0, kFailed = -1, kBadMode = -2, kBadParam = -5;
  Impl& impl = *impl_;
  if (mode.width == 0 || mode.height == 0 || mode.width > kMaxSurfaceSide ||
      mode.height > kMaxSurfaceSide || mode.orientation > 3 || mode.frequency > 1000) {
    return kBadMode;
  }
  std::shared_ptr<MonitorObject> monitor;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    DeviceNode* node = impl.NodeByDisplayLocked(display_name);
    if (node == nullptr || !node->started) return kBadParam;
    if (node->device && node->device->adapter) {
      for (auto& m : node->device->adapter->monitors) {
        if (m->state == MonitorObject::State::kArrived) monitor = m;
      }
    }
    if (!monitor) {
      if (flags & 0x2) return kSuccessful;  // CDS_TEST
      if (!(flags & 0x1)) return kFailed;   // only a stored change without a monitor
      node->registry = mode;
    }
  }
  if (!monitor) {
    impl.PublishRegistry();
    return kSuccessful;
  }
  int32_t result = kFailed;
  MonitorObject* raw = monitor.get();
  if (!monitor->display->PostAndWait([&] {
        {
          std::lock_guard<std::mutex> lock(impl.mu);
          if (raw->state != MonitorObject::State::kArrived) return;
        }
        result = raw->target_modes.empty() ? kFailed : impl.ApplyModeChange(raw, mode, flags);
      })) {
    return kFailed;
  }
  return result;
}

std::vector<display::VirtualDisplay> Framework::Displays() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<display::VirtualDisplay> result;
  for (auto& node : impl_->nodes) {
    if (node->removed || !node->started) continue;
    display::VirtualDisplay d;
    d.name = node->display_name;
    d.instance_id = node->instance_id;
    d.hardware_id = node->hardware_id;
    d.description = node->description;
    d.registry = node->registry;
    d.attached = node->attached;
    if (node->attached) {
      d.current = node->current;
      d.modes = node->modes;
    }
    result.push_back(std::move(d));
  }
  return result;
}

Framework::SwapChainStats Framework::Stats(const std::string& display_name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  SwapChainStats stats;
  for (auto& node : impl_->nodes) {
    if (node->removed || node->display_name != display_name) continue;
    stats.assignments = node->assignments;
    if (auto chain = node->active_swap_chain) {
      stats.presented = chain->runtime->frames_presented();
      stats.acquired = chain->runtime->frames_acquired();
      stats.width = chain->runtime->params().width;
      stats.height = chain->runtime->params().height;
      stats.orientation = chain->runtime->params().orientation;
    }
  }
  return stats;
}

void Framework::RegisterBuiltInDriver(const std::string& library, PFN_FX_DRIVER_ENTRY_UM entry) {
  Impl& impl = *Instance().impl_;
  std::lock_guard<std::mutex> lock(impl.mu);
  impl.built_in_drivers.emplace(library, entry);
}

void Framework::SetManualPresents(bool manual) { impl_->manual_presents.store(manual); }

bool Framework::PresentOnDisplay(const std::string& display_name,
                                 const SwapChainRuntime::DrawFunction& draw, uint32_t width,
                                 uint32_t height) {
  std::shared_ptr<SwapChainObject> chain;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    DeviceNode* node = impl_->NodeByDisplayLocked(display_name);
    if (node != nullptr) chain = node->active_swap_chain;
  }
  if (!chain || !chain->runtime->params().manual) return false;
  const auto& params = chain->runtime->params();
  return chain->runtime->Present(draw, width != 0 ? width : params.width,
                                 height != 0 ? height : params.height);
}

WDFDEVICE Framework::DeviceHandle(const std::string& instance_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& node : impl_->nodes) {
    if (!node->removed && node->instance_id == instance_id && node->device) {
      return reinterpret_cast<WDFDEVICE>(node->device.get());
    }
  }
  return nullptr;
}

std::vector<Framework::MonitorReport> Framework::Monitors(const std::string& display_name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<MonitorReport> reports;
  DeviceNode* node = impl_->NodeByDisplayLocked(display_name);
  if (node == nullptr || !node->device || !node->device->adapter) return reports;
  for (auto& monitor : node->device->adapter->monitors) {
    MonitorReport report;
    report.handle = reinterpret_cast<IDDCX_MONITOR>(monitor.get());
    report.arrived = monitor->state == MonitorObject::State::kArrived;
    report.departed = monitor->state == MonitorObject::State::kDeparted;
    report.description = monitor->description;
    report.container = monitor->container;
    // Written by the arrival before the monitor leaves the created state.
    if (monitor->state != MonitorObject::State::kCreated) {
      report.monitor_modes = monitor->monitor_modes;
    }
    report.target_modes = monitor->reported_target_modes;
    report.swap_chains_assigned = monitor->swap_chains_assigned;
    reports.push_back(std::move(report));
  }
  return reports;
}

IDDCX_SWAPCHAIN Framework::CreateLooseSwapChain(const IddCxDriverServices* services,
                                                win32::HANDLE* new_surface_event) {
  auto chain = std::make_shared<SwapChainObject>();
  SwapChainRuntime::Params params;
  params.width = 64;  // the first picture presented gives the size
  params.height = 64;
  params.manual = true;
  chain->runtime = std::make_unique<SwapChainRuntime>(params, services);
  if (!chain->runtime->Start()) return nullptr;
  chain->assigned_at = std::chrono::steady_clock::now();
  if (new_surface_event != nullptr) *new_surface_event = chain->runtime->new_surface_event();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->objects[chain.get()] = chain;
  return reinterpret_cast<IDDCX_SWAPCHAIN>(chain.get());
}

bool Framework::PresentOn(IDDCX_SWAPCHAIN handle, const SwapChainRuntime::DrawFunction& draw,
                          uint32_t width, uint32_t height) {
  auto chain = impl_->Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
  return chain && chain->runtime->Present(draw, width, height);
}

bool Framework::IsSwapChainDeleted(IDDCX_SWAPCHAIN handle) const {
  auto chain = impl_->Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
  return !chain || chain->deleted_by_driver.load();
}

uint64_t Framework::FramesAcquired(IDDCX_SWAPCHAIN handle) const {
  auto chain = impl_->Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
  return chain ? chain->runtime->frames_acquired() : 0;
}

void Framework::DestroyLooseSwapChain(IDDCX_SWAPCHAIN handle) {
  auto chain = impl_->Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
  if (!chain || chain->monitor != nullptr) return;
  chain->runtime->Stop();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->objects.erase(chain.get());
}

std::vector<TraceEntry> Framework::Trace() const {
  std::lock_guard<std::mutex> lock(impl_->trace_mu);
  return std::vector<TraceEntry>(impl_->trace.begin(), impl_->trace.end());
}

void Framework::ClearTrace() {
  std::lock_guard<std::mutex> lock(impl_->trace_mu);
  impl_->trace.clear();
}

}  // namespace iddhost
