/*
 * Public face of the driver host's framework: a process-wide singleton whose methods delegate to
 * Impl. Node operations pick matching nodes under the one lock `mu`, then run the real work on
 * each node's PnP thread or a monitor's display thread with PostAndWait, so the caller blocks
 * until it is done. Afterwards they republish the display registry. The file also holds the
 * helpers that give framework objects their driver context and run their cleanup callback once. It
 * keeps test hooks for loose swap chains, which sit in the same handle table as assigned ones but
 * have no monitor, and a trace read under its own lock.
 */
#include "platform/iddcx/host/framework.h"

#include <strings.h>

#include <cstdio>

#include "platform/devcon/saved-nodes.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/framework-objects.h"

namespace iddhost {
namespace {

// A started node as the display registry lists it; the mode, modes and source only while its
// monitor is attached.
display::VirtualDisplay Listed(const DeviceNode& node) {
  display::VirtualDisplay d;
  d.name = node.display_name;
  d.instance_id = node.instance_id;
  d.hardware_id = node.hardware_id;
  d.description = node.description;
  d.registry = node.registry;
  d.attached = node.attached;
  // When the node is not attached, current, source and modes keep their default values, so a
  // detached display lists no mode.
  if (node.attached) {
    d.current = node.current;
    d.source = node.source;
    d.modes = node.modes;
  }
  return d;
}

}  // namespace

// With null attributes, the object gets neither a cleanup callback nor a context. The size is the
// larger of the override and the type's size, rounded up to whole max_align_t units and
// zero-filled. For example, 20 bytes with a 16-byte max_align_t gives 2 units (32 bytes), and size
// 0 still gets 1 unit. It returns false above kMaxContextSize or when allocation fails, but the
// cleanup callback is already stored by then.
bool Framework::Impl::SetUpContext(ObjectBase* object, const WDF_OBJECT_ATTRIBUTES* attributes) {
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

void Framework::Impl::RunCleanup(ObjectBase* object, const char* what) {
  // The exchange lets the callback run at most once per object, even when both a swap-chain drop
  // and a teardown reach the same object.
  if (object->cleaned_up.exchange(true)) return;
  if (object->cleanup != nullptr) {
    Record(std::string("Cleanup.") + what);
    object->cleanup(object);
  }
}

void Framework::Impl::PublishRegistry() {
  // registry_mu is held for the whole publish so two publishers cannot interleave their writes.
  // The node snapshot is taken under mu, and the writes happen after mu is released.
  std::lock_guard<std::mutex> write_lock(registry_mu);
  std::vector<display::VirtualDisplay> displays;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> edids;
  std::vector<std::string> no_edid;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& node : nodes) {
      if (node->removed || !node->started) continue;
      displays.push_back(Listed(*node));
      if (node->attached) {
        edids.emplace_back(node->display_name, node->edid);
      } else {
        no_edid.push_back(node->display_name);
      }
    }
    // Removed nodes are skipped by the first loop, so their EDIDs are removed here instead.
    for (auto& node : nodes) {
      if (node->removed) no_edid.push_back(node->display_name);
    }
  }
  for (auto& [name, edid] : edids) display::WriteEdid(name, edid);
  for (auto& name : no_edid) display::RemoveEdid(name);
  display::WriteRegistry(displays);
}

Framework& Framework::Instance() {
  // Never destroyed: driver threads may still call in while the process exits.
  static Framework* framework = new Framework();
  return *framework;
}

Framework::Framework() : impl_(std::make_unique<Impl>()) {}
Framework::~Framework() = default;

NodeInfo Framework::AddNode(const std::string& hardware_id, const std::string& library,
                            const display::Mode& registry) {
  Impl& impl = *impl_;
  auto owned = std::make_unique<DeviceNode>();
  DeviceNode* node = owned.get();
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    // Instance numbers and DISPLAY numbers come from counters that are never reused. A node added
    // after a removal therefore gets a fresh name.
    node->instance_id = devcon::NodeInstanceId(impl.next_instance++);
    node->hardware_id = hardware_id;
    node->display_name = "DISPLAY" + std::to_string(impl.next_display++);
    node->library = library;
    node->registry = registry;
    node->pnp = std::make_unique<TaskThread>("idd-pnp");
    impl.nodes.push_back(std::move(owned));
  }
  // The start runs on the node's own PnP thread, which is also where any later adapter
  // initialisation is queued.
  node->pnp->PostAndWait([&impl, node] { impl.StartNode(node); });
  // Let the adapter's initialisation (queued behind the start) finish before answering.
  node->pnp->PostAndWait([] {});
  // The answer is a snapshot taken under mu after both posted tasks have finished.
  std::lock_guard<std::mutex> lock(impl.mu);
  return NodeInfo{node->instance_id, node->hardware_id, node->display_name, node->library,
                  node->status,      node->started,     node->registry};
}

// Matches are collected under mu, but the teardown runs outside it on each node's PnP thread,
// because it calls into the driver. The thread is stopped only after teardown. Nodes stay in
// impl.nodes flagged removed, so their names keep blocking the counters and their EDIDs are
// removed on each publish.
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
  // The registry is republished only when something was removed; with no match this returns 0
  // without writing.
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
    // Impl::PowerCycle returns false for a node with no device, one being removed, or one that
    // never started. Such nodes are not counted.
    node->pnp->PostAndWait([&impl, node, &done] { done = impl.PowerCycle(node); });
    if (done) ++cycled;
  }
  return cycled;
}

void Framework::RemoveAllNodes() {
  std::vector<std::string> ids;
  // The same hardware id may appear several times. The later RemoveNodes calls find those nodes
  // already removed and remove nothing.
  for (const NodeInfo& node : Nodes()) ids.push_back(node.hardware_id);
  for (const std::string& id : ids) RemoveNodes(id);
  // Publishes even when there were no nodes, so the registry is rewritten from the current state.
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

// Rejects zero or oversized sides, orientations above 3 and rates above 1000 before looking
// anything up. When several monitors have arrived, the last one in the list is used. Without a
// monitor, flag 0x2 succeeds at once; otherwise only flag 0x1 succeeds, storing the mode as the
// node's registry mode. For example, flags 0 with no monitor returns -1.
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
          // The monitor may have departed between the lookup and this task running on its display
          // thread, so arrival is checked again under mu.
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
    result.push_back(Listed(*node));
  }
  return result;
}

Framework::SwapChainStats Framework::Stats(const std::string& display_name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  SwapChainStats stats;
  for (auto& node : impl_->nodes) {
    if (node->removed || node->display_name != display_name) continue;
    // Display names are unique because of the counter, so at most one non-removed node matches.
    // Without an active chain, all fields other than assignments stay 0.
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
  // Only chains created while manual presents was on accept pictures. A width or height of 0 falls
  // back to the chain's own size.
  if (!chain || !chain->runtime->params().manual) return false;
  const auto& params = chain->runtime->params();
  return chain->runtime->Present(draw, width != 0 ? width : params.width,
                                 height != 0 ? height : params.height);
}

WDFDEVICE Framework::DeviceHandle(const std::string& instance_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& node : impl_->nodes) {
    if (!node->removed && node->instance_id == instance_id && node->device) {
      // The handle is the DeviceObject's address; it stays valid only while the node's device
      // exists.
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
  // The chain's monitor stays null, so it never becomes a node's active chain and DropSwapChain is
  // never called for it.
  auto chain = std::make_shared<SwapChainObject>();
  SwapChainRuntime::Params params;
  params.width = 64;  // the first picture presented gives the size
  params.height = 64;
  params.manual = true;
  chain->runtime = std::make_unique<SwapChainRuntime>(params, services);
  // When the runtime fails to start, the chain is freed here and nullptr is returned; nothing is
  // registered.
  if (!chain->runtime->Start()) return nullptr;
  chain->assigned_at = std::chrono::steady_clock::now();
  if (new_surface_event != nullptr) *new_surface_event = chain->runtime->new_surface_event();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Registering the chain in objects is what lets Find turn the returned handle back into this
  // chain.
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
  // A handle that is not found, or not a swap chain, counts as deleted.
  return !chain || chain->deleted_by_driver.load();
}

uint64_t Framework::FramesAcquired(IDDCX_SWAPCHAIN handle) const {
  auto chain = impl_->Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
  return chain ? chain->runtime->frames_acquired() : 0;
}

void Framework::DestroyLooseSwapChain(IDDCX_SWAPCHAIN handle) {
  auto chain = impl_->Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
  // Chains that belong to a monitor are left alone. A loose chain is stopped and unregistered
  // without running any cleanup callback.
  if (!chain || chain->monitor != nullptr) return;
  chain->runtime->Stop();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->objects.erase(chain.get());
}

std::vector<TraceEntry> Framework::Trace() const {
  std::lock_guard<std::mutex> lock(impl_->trace_mu);
  // Returns a copy taken under trace_mu, so the caller can read it while new events are recorded.
  return std::vector<TraceEntry>(impl_->trace.begin(), impl_->trace.end());
}

void Framework::ClearTrace() {
  std::lock_guard<std::mutex> lock(impl_->trace_mu);
  impl_->trace.clear();
}

}  // namespace iddhost
