// The framework functions handed to drivers (the table Framework::Functions returns).
#include <cstring>

#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/framework-objects.h"

namespace iddhost {

// The framework functions handed to drivers. Each validates its handles against the live objects.
struct FrameworkCalls {
  // Every call below reaches the one Framework instance's state through this.
  static Framework::Impl& I() { return *Framework::Instance().impl_; }

  static NTSTATUS BindDriverServices(const IddCxDriverServices* services) {
    auto& impl = I();
    std::lock_guard<std::mutex> lock(impl.mu);
    // Only accepted while a driver's entry is running; a larger `size` is allowed, and the three
    // event functions are required.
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
    // A driver may create itself only once per load, and only from within its entry.
    if (loading == nullptr || loading->created) return STATUS_INVALID_DEVICE_STATE;
    if (config == nullptr || config->EvtDriverDeviceAdd == nullptr) return STATUS_INVALID_PARAMETER;
    loading->config = *config;
    loading->created = true;
    if (driver) *driver = reinterpret_cast<WDFDRIVER>(loading);
    return STATUS_SUCCESS;
  }

  static void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init,
                                                     PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    // Null arguments are ignored silently, because the function has no status to return.
    if (init == nullptr || callbacks == nullptr) return;
    init->pnp = *callbacks;
  }

  static NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* config) {
    if (init == nullptr || config == nullptr) return STATUS_INVALID_PARAMETER;
    // These six callbacks are required; any other member of the config may be null.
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
    // The context is allocated before the lock is taken, so a failure here leaves nothing
    // registered.
    if (!Framework::Impl::SetUpContext(created.get(), attributes)) return STATUS_NO_MEMORY;
    created->node = record->node;
    created->driver = record->driver;
    created->pnp = record->pnp;
    created->idd = record->idd;
    created->idd_configured = true;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      // A second create for the same node fails, and the unregistered object is freed when
      // `created` goes out of scope.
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
    // The type info matches if it is the same object or if it has the same name and the same size.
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
    // exchange makes a repeated delete of the same swap chain a no-op.
    if (chain->deleted_by_driver.exchange(true)) return;
    impl.Record("SwapChainDeleted");
    // The runtime is lost at once, so the driver's next acquire fails even before the replacement
    // is made.
    chain->runtime->Lose();
    MonitorObject* monitor = chain->monitor;
    if (monitor == nullptr) return;  // a test's loose swap chain: nothing replaces it
    // The monitor's display thread replaces it; posted, never waited for (this may be that thread).
    std::lock_guard<std::mutex> lock(impl.mu);
    if (monitor->display && monitor->state == MonitorObject::State::kArrived) {
      // Capturing `chain` keeps the deleted swap chain alive until the display thread has handled
      // it.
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
      // A power cycle reuses the existing adapter; this path is taken only while the device is
      // powering up and not being removed.
      if (device && device->adapter && device->powering_up && !device->removing) {
        out->AdapterObject = reinterpret_cast<IDDCX_ADAPTER>(device->adapter.get());
        return STATUS_SUCCESS;
      }
    }
    auto adapter = std::make_shared<AdapterObject>();
    // The context is set up before the lock is taken; on failure nothing is registered.
    if (!Framework::Impl::SetUpContext(adapter.get(), in->ObjectAttributes)) {
      return STATUS_NO_MEMORY;
    }
    // A cap of zero is raised to one.
    adapter->max_monitors = std::max<ULONG>(in->pCaps->MaxMonitorsSupported, 1);
    std::lock_guard<std::mutex> lock(impl.mu);
    auto device = impl.FindLocked<DeviceObject>(in->WdfDevice, ObjectBase::Kind::kDevice);
    if (!device) return STATUS_INVALID_PARAMETER;
    if (device->adapter || device->removing) return STATUS_INVALID_DEVICE_STATE;
    adapter->device = device.get();
    // The LUID's low part is 0x1000 plus next_instance, so 3 gives 0x1003; next_instance is only
    // read here.
    adapter->luid = LUID{0x1000u + static_cast<uint32_t>(impl.next_instance), 0};
    device->adapter = adapter;
    DeviceNode* node = device->node;
    // The friendly name is cut to 127 characters, and an empty name falls back to
    // kDefaultDescription.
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
    // A description may be empty with a null pointer, but one that has bytes needs data and at
    // most kMaxDescriptionSize of them.
    if (description.DataSize > kMaxDescriptionSize ||
        (description.DataSize > 0 && description.pData == nullptr)) {
      return STATUS_INVALID_PARAMETER;
    }
    auto& impl = I();
    auto adapter = impl.Find<AdapterObject>(handle, ObjectBase::Kind::kAdapter);
    if (!adapter) return STATUS_INVALID_PARAMETER;
    // Departed monitors are reaped before a new monitor is added to this adapter.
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
    // Removal and init_finished are checked only now, under mu, after the unlocked copying; an
    // early return frees the unregistered monitor.
    if (adapter->device->removing) return STATUS_DEVICE_REMOVED;
    if (!adapter->init_finished) return STATUS_INVALID_DEVICE_STATE;
    // Target IDs are handed out consecutively per adapter and are not reused.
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
      // Departing monitors still count, so with max_monitors 1 and one monitor departing, a second
      // arrival is refused.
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
    // The first pass only asks how many modes there are; zero or more than kMaxModes is rejected.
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
    // The second pass may report fewer modes than the first, so the list is trimmed, never grown.
    modes.resize(std::min<std::size_t>(modes.size(), parsed.MonitorModeBufferOutputCount));
    monitor->monitor_modes = std::move(modes);
    monitor->preferred_mode = parsed.PreferredMonitorModeIdx;
    {
      // Checked again because removal or another arrival may have happened during the unlocked
      // parse.
      std::lock_guard<std::mutex> lock(impl.mu);
      if (device->removing) return STATUS_DEVICE_REMOVED;
      if (monitor->state != MonitorObject::State::kCreated) return STATUS_INVALID_DEVICE_STATE;
      // Each arrived monitor gets its own display thread, and BringUp runs on it after this call
      // returns.
      monitor->display = std::make_unique<TaskThread>("idd-display");
      monitor->state = MonitorObject::State::kArrived;
      MonitorObject* raw = monitor.get();
      monitor->display->Post([&impl, raw] { impl.BringUp(raw); });
    }
    // The LUID and target ID are filled in only on success.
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
      // A monitor already departed by a device removal reports success; departing it twice
      // otherwise is an error.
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
    // An unknown or freed swap chain reports DXGI_ERROR_ACCESS_LOST, the same status a lost chain
    // gives.
    if (!chain) return DXGI_ERROR_ACCESS_LOST;
    if (in == nullptr) return E_INVALIDARG;
    return chain->runtime->SetDevice(in->pDevice);
  }

  static HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN handle,
                                                       IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
    auto chain = I().Find<SwapChainObject>(handle, ObjectBase::Kind::kSwapChain);
    if (!chain) return DXGI_ERROR_ACCESS_LOST;
    // A null `out` is passed through to the runtime rather than checked here.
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

const IddCxFrameworkFunctions* Framework::Functions() {
  // Built once, on first use, by a function-local static; the two Direct3D entries point into the
  // CPU shim.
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

}  // namespace iddhost
