// A device node on its PnP thread: the driver loaded, the device added and started, and removed.
#include <dlfcn.h>

#include <cstdio>

#include "platform/iddcx/host/framework-objects.h"

namespace iddhost {

NTSTATUS Framework::Impl::LoadDriver(const std::string& path, std::shared_ptr<DriverObject>* out) {
  // load_mu is held for the whole load so that two nodes naming the same library never both run
  // its entry; mu guards only the maps and is released around dlopen and the entry call.
  std::lock_guard<std::mutex> load_lock(load_mu);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = drivers.find(path);
    if (it != drivers.end()) {
      *out = it->second;
      // A driver already in the map returns its first outcome; a failed entry stays remembered and
      // is never run again.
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
    // A missing entry symbol is not rejected here: the driver is still registered below and
    // remembered as STATUS_NOT_IMPLEMENTED.
    entry = reinterpret_cast<PFN_FX_DRIVER_ENTRY_UM>(dlsym(driver->module, kDriverEntrySymbol));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // The driver is registered before its entry runs, and loading_driver lets BindDriverServices
    // and WdfDriverCreate, called from inside the entry, attach to this driver.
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
    // Length counts the bytes without the terminating null, while MaximumLength includes it.
    registry_path.Length = static_cast<uint16_t>((sizeof(kPath) / sizeof(wchar_t) - 1) * 2);
    registry_path.MaximumLength = static_cast<uint16_t>(sizeof(kPath));
    Record("DriverEntry");
    driver->entry_status = entry(Framework::Functions(), nullptr, &registry_path);
    if (NT_SUCCESS(driver->entry_status) && !driver->created) {
      driver->entry_status = STATUS_INVALID_DEVICE_STATE;  // no WdfDriverCreate
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  // Cleared so that WdfDriverCreate and BindDriverServices are refused outside a driver's entry.
  loading_driver = nullptr;
  return driver->created ? STATUS_SUCCESS : driver->entry_status;
}

void Framework::Impl::StartNode(DeviceNode* node) {
  std::shared_ptr<DriverObject> driver;
  NTSTATUS status = LoadDriver(node->library, &driver);
  if (!NT_SUCCESS(status)) {
    FinishStart(node, status, false);
    return;
  }
  // The init record lives on this stack and is valid only during EvtDriverDeviceAdd;
  // WdfDeviceCreate copies what it needs from it.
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
    // node->device is set by WdfDeviceCreate, under mu, while the add callback runs.
    device = node->device;
  }
  if (!NT_SUCCESS(status) || !device) {
    if (NT_SUCCESS(status)) status = STATUS_INVALID_DEVICE_STATE;  // no WdfDeviceCreate
    // The add callback failed after creating the device, so the device is torn down before the
    // failure is reported.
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
    // Posted to the PnP thread, so it runs only after StartNode has returned and the node is
    // marked started; a removal that sets `removing` before then skips it.
    node->pnp->Post([this, node, device, adapter] {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (device->removing) return;
        adapter->init_finished = true;
      }
      IDARG_IN_ADAPTER_INIT_FINISHED in;
      in.AdapterInitStatus = STATUS_SUCCESS;
      Record("AdapterInitFinished");
      device->idd.EvtIddCxAdapterInitFinished(reinterpret_cast<IDDCX_ADAPTER>(adapter.get()), &in);
      Record("AdapterInitFinished.return");
      PublishRegistry();
    });
  }
  FinishStart(node, STATUS_SUCCESS, true);
}

void Framework::Impl::FinishStart(DeviceNode* node, NTSTATUS status, bool started) {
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

// Removal on the PnP thread: monitors departed (their swap chains unassigned), then the cleanup
// callbacks of monitors, adapter and device, in that order; objects freed last.
void Framework::Impl::TearDown(DeviceNode* node) {
  std::shared_ptr<DeviceObject> device;
  std::shared_ptr<AdapterObject> adapter;
  std::vector<std::shared_ptr<MonitorObject>> monitors;
  {
    std::lock_guard<std::mutex> lock(mu);
    device = node->device;
    // A node without a device has nothing to tear down, which also makes a second TearDown do
    // nothing.
    if (!device) return;
    // Set first so that monitor creation, arrival and the posted init-finished task all refuse
    // from now on.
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
    // Handles are erased only after every cleanup callback, so the driver can still resolve them
    // (and their contexts) inside those callbacks.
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

}  // namespace iddhost
