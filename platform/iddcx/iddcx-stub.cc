// The driver's side of the framework binding: the exported entry, the forwarding of every
// framework call through the host's table, and the record initialisers. Everything is in this one
// file so that any framework call of a driver links the entry in with it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/iddcx/iddcx-binding.h"
#include "platform/iddcx/iddcx.h"
#include "platform/win32/sync.h"

namespace {

// Written once by FxDriverEntryUm before DriverEntry runs; read-only afterwards.
const IddCxFrameworkFunctions* g_framework = nullptr;

// These thunks reach the host through kDriverServices, so the new-surface events are created,
// signalled and closed by the driver's own platform/win32 instance.
win32::HANDLE CreateAutoResetEventThunk() { return win32::CreateEvent(false, false); }
bool SetEventThunk(win32::HANDLE event) { return win32::SetEvent(event); }
void CloseEventThunk(win32::HANDLE event) { win32::CloseHandle(event); }

// size comes first and holds this stub's record size, so the host can check the layout.
const IddCxDriverServices kDriverServices = {
    sizeof(IddCxDriverServices), &CreateAutoResetEventThunk, &SetEventThunk, &CloseEventThunk};

// Every forwarding wrapper below checks this. Before FxDriverEntryUm has run, a wrapper returns
// STATUS_INVALID_DEVICE_STATE or E_FAIL to match its return type, returns null, or does nothing.
bool Bound() { return g_framework != nullptr; }

}  // namespace

// Default visibility lets the host's dlsym find the entry under kDriverEntrySymbol.
extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(
    const IddCxFrameworkFunctions* framework, PDRIVER_OBJECT driver_object,
    PCUNICODE_STRING registry_path) {
  // A table smaller than the one this stub was built against lacks entries the wrappers would
  // call, so the driver is not started.
  if (framework == nullptr || framework->size < sizeof(IddCxFrameworkFunctions)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  // The table is stored before anything else, so framework calls made from within DriverEntry
  // already forward. The services are bound before DriverEntry; if the host refuses them, its
  // status is returned and DriverEntry never runs.
  g_framework = framework;
  NTSTATUS status = framework->BindDriverServices(&kDriverServices);
  if (!NT_SUCCESS(status)) return status;
  return DriverEntry(driver_object, registry_path);
}

// Each record initialiser zeroes the whole record and then sets Size to the record's own size.
// Attributes default to inheriting execution level and synchronisation scope from the parent.
void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) {
  *attributes = WDF_OBJECT_ATTRIBUTES{};
  attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Besides Size, the device-add callback is the only field set.
void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD device_add) {
  *config = WDF_DRIVER_CONFIG{};
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = device_add;
}

void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  *callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
  callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

void IDD_CX_CLIENT_CONFIG_INIT(IDD_CX_CLIENT_CONFIG* config) {
  *config = IDD_CX_CLIENT_CONFIG{};
  config->Size = sizeof(IDD_CX_CLIENT_CONFIG);
}

// Without a table there is no context to find, so the result is null.
void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
  return Bound() ? g_framework->WdfObjectGetTypedContextWorker(object, type) : nullptr;
}

void WdfObjectDelete(WDFOBJECT object) {
  if (Bound()) g_framework->WdfObjectDelete(object);
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config,
                         WDFDRIVER* driver) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->WdfDriverCreate(driver_object, registry_path, attributes, config, driver);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT device_init,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
  if (Bound()) g_framework->WdfDeviceInitSetPnpPowerEventCallbacks(device_init, callbacks);
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* device_init, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFDEVICE* device) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->WdfDeviceCreate(device_init, attributes, device);
}

NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT device_init, const IDD_CX_CLIENT_CONFIG* config) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->IddCxDeviceInitConfig(device_init, config);
}

NTSTATUS IddCxDeviceInitialize(WDFDEVICE device) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->IddCxDeviceInitialize(device);
}

NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->IddCxAdapterInitAsync(in, out);
}

NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                            IDARG_OUT_MONITORCREATE* out) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->IddCxMonitorCreate(adapter, in, out);
}

NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->IddCxMonitorArrival(monitor, out);
}

NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor) {
  if (!Bound()) return STATUS_INVALID_DEVICE_STATE;
  return g_framework->IddCxMonitorDeparture(monitor);
}

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swap_chain, const IDARG_IN_SWAPCHAINSETDEVICE* in) {
  if (!Bound()) return E_FAIL;
  return g_framework->IddCxSwapChainSetDevice(swap_chain, in);
}

HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swap_chain,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  if (!Bound()) return E_FAIL;
  return g_framework->IddCxSwapChainReleaseAndAcquireBuffer(swap_chain, out);
}

HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swap_chain) {
  if (!Bound()) return E_FAIL;
  return g_framework->IddCxSwapChainFinishedProcessingFrame(swap_chain);
}

// The graphics entry points also go through the host's table, so the driver uses the DXGI and
// D3D11 functions the host supplies.
HRESULT CreateDXGIFactory2(UINT flags, REFIID iid, void** factory) {
  if (!Bound()) return E_FAIL;
  return g_framework->CreateDXGIFactory2(flags, iid, factory);
}

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software,
                          UINT flags, const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                          UINT sdk_version, ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** context) {
  if (!Bound()) return E_FAIL;
  return g_framework->D3D11CreateDevice(adapter, driver_type, software, flags, feature_levels,
                                        levels, sdk_version, device, feature_level, context);
}

// Formats into a 1024-byte buffer, so longer text is cut at 1023 characters. The text goes to the
// host's DebugPrint when bound and is dropped otherwise. Returns 0 in every case.
ULONG DbgPrintEx(ULONG component_id, ULONG level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (Bound()) g_framework->DebugPrint(component_id, level, text);
  return 0;
}
