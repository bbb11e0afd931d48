// A device's power cycle, as the OS makes one around sleep.
#include <cstdio>

#include "platform/iddcx/host/framework-objects.h"

namespace iddhost {

// A power cycle on the PnP thread, as the OS makes one around sleep: the monitors' swap chains
// are unassigned and their paths committed inactive, D0 exit, D0 entry (the driver initialises
// its adapter again), adapter init finished, then the monitors get new swap chains.
bool Framework::Impl::PowerCycle(DeviceNode* node) {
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

}  // namespace iddhost
