// A monitor on its display thread: target modes, the mode chosen and committed, its place on the
// X desktop, mode changes and departure.
#include <cstdio>

#include "platform/iddcx/host/framework-objects.h"

namespace iddhost {

bool Framework::Impl::ChooseMode(MonitorObject* monitor, const display::Mode& wanted,
                                 ActiveMode* out) {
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

bool Framework::Impl::IsArrived(MonitorObject* monitor) {
  std::lock_guard<std::mutex> lock(mu);
  return monitor->state == MonitorObject::State::kArrived;
}

void Framework::Impl::Commit(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd, bool active) {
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

// Makes the monitor part of the X desktop at its desktop size (turned for 90 and 270), right of
// everything X shows (the virtual displays attached before it among them); the swap chain composes
// from there.
void Framework::Impl::ShowOnDesktop(MonitorObject* monitor) {
  const ActiveMode& m = monitor->mode;
  const bool turned = Turned(m.orientation);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu);
    name = monitor->adapter->device->node->display_name;
  }
  monitor->source = XDesktop::Instance().Show(name, turned ? m.height : m.width,
                                              turned ? m.width : m.height, m.hz);
}

void Framework::Impl::PublishMode(MonitorObject* monitor) {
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

void Framework::Impl::BringUp(MonitorObject* monitor) {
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

int32_t Framework::Impl::ApplyModeChange(MonitorObject* monitor, const display::Mode& wanted,
                                         uint32_t flags) {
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

void Framework::Impl::DepartOnDisplayThread(MonitorObject* monitor) {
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
void Framework::Impl::Depart(const std::shared_ptr<MonitorObject>& monitor) {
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
void Framework::Impl::ReapDeparted(AdapterObject* adapter) {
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

}  // namespace iddhost
