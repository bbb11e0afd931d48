// The driver framework as an indirect display driver sees it: WDF objects (driver, device, object
// contexts) and the IddCx class extension (adapter, monitors, modes, swap chains).
//
// A driver is a shared library that exports `FxDriverEntryUm` (defined by the xo_iddcx stub that
// the driver links; the driver itself defines `DriverEntry`). The driver host `xo-idd-host` loads
// it, binds the framework through that entry and then calls the driver back exactly as the real
// framework orders its callbacks:
//
//   DriverEntry -> EvtDriverDeviceAdd -> EvtDeviceD0Entry -> (after D0 entry has returned)
//   EvtIddCxAdapterInitFinished; then, per monitor that the driver creates and reports with
//   IddCxMonitorArrival: EvtIddCxParseMonitorDescription on the thread that calls
//   IddCxMonitorArrival (inside that call), then on the monitor's own display thread
//   EvtIddCxMonitorQueryTargetModes, EvtIddCxAdapterCommitModes and
//   EvtIddCxMonitorAssignSwapChain. IddCxMonitorDeparture returns only after the display thread
//   has run EvtIddCxMonitorUnassignSwapChain to completion. Device removal unassigns every swap
//   chain and runs the monitors' and the adapter's cleanup callbacks before the device's.
//
// Threads: EvtDriverDeviceAdd, EvtDeviceD0Entry, EvtIddCxAdapterInitFinished and the cleanup
// callbacks of device removal run on the device's PnP thread; the monitor callbacks on the
// monitor's display thread (except parse, see above). The framework never holds a lock of its own
// while it calls the driver, so a driver may call any framework function from any callback.
//
// A swap chain that the driver deletes (WdfObjectDelete), while its monitor is still active and
// the swap chain is still the assigned one, is replaced by a fresh assignment, as the OS does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/iddcx/d3d11.h"
#include "platform/iddcx/nt-types.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle.h"

// ---------------------------------------------------------------------------------------------
// Object handles. All framework objects are opaque; WDFOBJECT accepts any of them.

struct WDFOBJECT__;
struct WDFDRIVER__;
struct WDFDEVICE__;
struct WDFDEVICE_INIT;
struct IDDCX_ADAPTER__;
struct IDDCX_MONITOR__;
struct IDDCX_SWAPCHAIN__;
struct DRIVER_OBJECT;

using WDFOBJECT = void*;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;
using IDDCX_ADAPTER = IDDCX_ADAPTER__*;
using IDDCX_MONITOR = IDDCX_MONITOR__*;
using IDDCX_SWAPCHAIN = IDDCX_SWAPCHAIN__*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

// Counted UTF-16-like string of the driver's registry path (wchar_t here). Length in bytes.
struct UNICODE_STRING {
  std::uint16_t Length = 0;
  std::uint16_t MaximumLength = 0;
  wchar_t* Buffer = nullptr;
};
using PCUNICODE_STRING = const UNICODE_STRING*;

using GUID = win32::GUID;

// ---------------------------------------------------------------------------------------------
// Object attributes and typed contexts.

enum WDF_EXECUTION_LEVEL { WdfExecutionLevelInvalid = 0, WdfExecutionLevelInheritFromParent };
enum WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent
};

struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size = 0;
  const char* ContextName = nullptr;
  std::size_t ContextSize = 0;
};

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = void(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size = 0;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback = nullptr;
  WDF_EXECUTION_LEVEL ExecutionLevel = WdfExecutionLevelInvalid;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope = WdfSynchronizationScopeInvalid;
  WDFOBJECT ParentObject = nullptr;
  std::size_t ContextSizeOverride = 0;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo = nullptr;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

// Clears the record and sets inherited execution level and synchronisation scope.
void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes);

// The context memory of an object: zero-filled when the object is created, valid until the
// framework frees the object (after its cleanup callback). Null when the object has no context of
// that type.
void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type);

// Declares the context type info of `type` and the accessor `accessor(handle)` returning `type*`.
#define WDF_DECLARE_OBJECT_CONTEXT_TYPE_WITH_NAME(type, accessor)                               \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {                          \
      sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type)};                               \
  inline type* accessor(WDFOBJECT handle) {                                                     \
    return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, &WDF_##type##_TYPE_INFO)); \
  }
#define WDF_DECLARE_OBJECT_CONTEXT_TYPE(type) \
  WDF_DECLARE_OBJECT_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)

// WDF_OBJECT_ATTRIBUTES_INIT followed by the context type of `type` (declared above).
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
  do {                                                            \
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);                       \
    (attributes)->ContextTypeInfo = &WDF_##type##_TYPE_INFO;      \
  } while (false)

// Deletes an object the driver may delete: only a swap chain (the driver's way of giving one
// back). Runs the object's cleanup. Any thread, any time, also inside a framework callback.
void WdfObjectDelete(WDFOBJECT object);

// ---------------------------------------------------------------------------------------------
// Driver and device.

using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER driver, PWDFDEVICE_INIT device_init);
using PFN_WDF_DRIVER_DEVICE_ADD = EVT_WDF_DRIVER_DEVICE_ADD*;
using EVT_WDF_DRIVER_UNLOAD = void(WDFDRIVER driver);
using PFN_WDF_DRIVER_UNLOAD = EVT_WDF_DRIVER_UNLOAD*;

struct WDF_DRIVER_CONFIG {
  ULONG Size = 0;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd = nullptr;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload = nullptr;
  ULONG DriverInitFlags = 0;
  ULONG DriverPoolTag = 0;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;
void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD device_add);

// `attributes` may be null (WDF_NO_OBJECT_ATTRIBUTES); `driver` may be null (WDF_NO_HANDLE).
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config,
                         WDFDRIVER* driver);
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

enum WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
};

using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
using PFN_WDF_DEVICE_D0_ENTRY = EVT_WDF_DEVICE_D0_ENTRY*;
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
using PFN_WDF_DEVICE_D0_EXIT = EVT_WDF_DEVICE_D0_EXIT*;

struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size = 0;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry = nullptr;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit = nullptr;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;
void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT device_init,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS callbacks);

// Creates the device from its init record (which it consumes: *device_init becomes null).
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* device_init, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFDEVICE* device);

// ---------------------------------------------------------------------------------------------
// Modes.

struct DISPLAYCONFIG_RATIONAL {
  std::uint32_t Numerator = 0;
  std::uint32_t Denominator = 0;
};
struct DISPLAYCONFIG_2DREGION {
  std::uint32_t cx = 0;
  std::uint32_t cy = 0;
};
enum DISPLAYCONFIG_SCANLINE_ORDERING {
  DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED = 0,
  DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1,
  DISPLAYCONFIG_SCANLINE_ORDERING_INTERLACED = 2,
};
// Plain members instead of Windows' bit fields (same meaning, no narrowing on assignment).
struct DISPLAYCONFIG_ADDITIONAL_SIGNAL_INFO {
  std::uint32_t videoStandard = 0;     // 255: other
  std::uint32_t vSyncFreqDivider = 0;  // 0 in monitor modes, 1 in target modes
};
struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
  std::uint64_t pixelRate = 0;
  DISPLAYCONFIG_RATIONAL hSyncFreq;
  DISPLAYCONFIG_RATIONAL vSyncFreq;
  DISPLAYCONFIG_2DREGION activeSize;
  DISPLAYCONFIG_2DREGION totalSize;
  DISPLAYCONFIG_ADDITIONAL_SIGNAL_INFO AdditionalSignalInfo;
  DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
};
struct DISPLAYCONFIG_TARGET_MODE {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
};

enum IDDCX_MONITOR_MODE_ORIGIN {
  IDDCX_MONITOR_MODE_ORIGIN_UNINITIALIZED = 0,
  IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR = 1,
  IDDCX_MONITOR_MODE_ORIGIN_DRIVER = 2,
};

struct IDDCX_MONITOR_MODE {
  ULONG Size = 0;
  IDDCX_MONITOR_MODE_ORIGIN Origin = IDDCX_MONITOR_MODE_ORIGIN_UNINITIALIZED;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
};

struct IDDCX_TARGET_MODE {
  ULONG Size = 0;
  DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
  std::uint64_t RequiredBandwidth = 0;
};

enum IDDCX_MONITOR_DESCRIPTION_TYPE {
  IDDCX_MONITOR_DESCRIPTION_TYPE_UNINITIALIZED = 0,
  IDDCX_MONITOR_DESCRIPTION_TYPE_EDID = 1,
};

struct IDDCX_MONITOR_DESCRIPTION {
  ULONG Size = 0;
  IDDCX_MONITOR_DESCRIPTION_TYPE Type = IDDCX_MONITOR_DESCRIPTION_TYPE_UNINITIALIZED;
  ULONG DataSize = 0;
  const void* pData = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Adapter.

enum IDDCX_ADAPTER_FLAGS {
  IDDCX_ADAPTER_FLAGS_NONE = 0,
  IDDCX_ADAPTER_FLAGS_USE_SMALLEST_MODE = 1,
  IDDCX_ADAPTER_FLAGS_CAN_USE_MOVE_REGIONS = 2,
};
enum IDDCX_TRANSMISSION_TYPE {
  IDDCX_TRANSMISSION_TYPE_UNINITIALIZED = 0,
  IDDCX_TRANSMISSION_TYPE_WIRED_USB = 1,
  IDDCX_TRANSMISSION_TYPE_WIRELESS_MIRACAST = 2,
  IDDCX_TRANSMISSION_TYPE_WIRED_OTHER = 3,
  IDDCX_TRANSMISSION_TYPE_WIRELESS_OTHER = 4,
  IDDCX_TRANSMISSION_TYPE_NETWORK_OTHER = 5,
};
enum IDDCX_FEATURE_IMPLEMENTATION {
  IDDCX_FEATURE_IMPLEMENTATION_UNINITIALIZED = 0,
  IDDCX_FEATURE_IMPLEMENTATION_NONE = 1,
  IDDCX_FEATURE_IMPLEMENTATION_HARDWARE = 2,
  IDDCX_FEATURE_IMPLEMENTATION_SOFTWARE = 3,
};

struct IDDCX_ENDPOINT_VERSION {
  ULONG Size = 0;
  ULONG MajorVer = 0;
  ULONG MinorVer = 0;
  ULONG Build = 0;
  std::uint64_t SKU = 0;
};

struct IDDCX_ENDPOINT_DIAGNOSTIC_INFO {
  ULONG Size = 0;
  IDDCX_TRANSMISSION_TYPE TransmissionType = IDDCX_TRANSMISSION_TYPE_UNINITIALIZED;
  PCWSTR pEndPointFriendlyName = nullptr;
  PCWSTR pEndPointModelName = nullptr;
  PCWSTR pEndPointManufacturerName = nullptr;
  const IDDCX_ENDPOINT_VERSION* pHardwareVersion = nullptr;
  const IDDCX_ENDPOINT_VERSION* pFirmwareVersion = nullptr;
  IDDCX_FEATURE_IMPLEMENTATION GammaSupport = IDDCX_FEATURE_IMPLEMENTATION_UNINITIALIZED;
};

struct IDDCX_ADAPTER_CAPS {
  ULONG Size = 0;
  ULONG Flags = IDDCX_ADAPTER_FLAGS_NONE;
  std::uint64_t MaxDisplayPipelineRate = 0;
  ULONG MaxMonitorsSupported = 0;
  IDDCX_ENDPOINT_DIAGNOSTIC_INFO EndPointDiagnostics;
  ULONG StaticDesktopReencodeFrameCount = 0;
};

struct IDARG_IN_ADAPTER_INIT {
  WDFDEVICE WdfDevice = nullptr;
  IDDCX_ADAPTER_CAPS* pCaps = nullptr;
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes = nullptr;
};
struct IDARG_OUT_ADAPTER_INIT {
  IDDCX_ADAPTER AdapterObject = nullptr;
};

// Starts the adapter's initialisation. Call it from EvtDeviceD0Entry; the adapter object is
// returned at once (with its context), EvtIddCxAdapterInitFinished follows after D0 entry has
// returned. Fails with STATUS_INVALID_PARAMETER on missing arguments, and with
// STATUS_INVALID_DEVICE_STATE when the device has an adapter already.
NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out);

struct IDARG_IN_ADAPTER_INIT_FINISHED {
  NTSTATUS AdapterInitStatus = STATUS_SUCCESS;
};

enum IDDCX_PATH_FLAGS {
  IDDCX_PATH_FLAGS_NONE = 0,
  IDDCX_PATH_FLAGS_CHANGED = 1,
  IDDCX_PATH_FLAGS_ACTIVE = 2,
};
struct IDDCX_PATH {
  ULONG Size = 0;
  IDDCX_MONITOR MonitorObject = nullptr;
  ULONG Flags = IDDCX_PATH_FLAGS_NONE;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO TargetVideoSignalInfo;
};
struct IDARG_IN_COMMITMODES {
  UINT PathCount = 0;
  const IDDCX_PATH* pPaths = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Monitor description parsing and modes.

struct IDARG_IN_PARSEMONITORDESCRIPTION {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT MonitorModeBufferInputCount = 0;
  IDDCX_MONITOR_MODE* pMonitorModes = nullptr;
};
struct IDARG_OUT_PARSEMONITORDESCRIPTION {
  UINT MonitorModeBufferOutputCount = 0;
  UINT PreferredMonitorModeIdx = 0;
};

struct IDARG_IN_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferInputCount = 0;
  IDDCX_MONITOR_MODE* pDefaultMonitorModes = nullptr;
};
struct IDARG_OUT_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferOutputCount = 0;
  UINT PreferredMonitorModeIdx = 0;
};

struct IDARG_IN_QUERYTARGETMODES {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT TargetModeBufferInputCount = 0;
  IDDCX_TARGET_MODE* pTargetModes = nullptr;
};
struct IDARG_OUT_QUERYTARGETMODES {
  UINT TargetModeBufferOutputCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Monitors.

enum DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY {
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER = -1,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HD15 = 0,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DVI = 4,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL = 10,
  DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED = 16,
};

struct IDDCX_MONITOR_INFO {
  ULONG Size = 0;
  DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER;
  ULONG ConnectorIndex = 0;
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  GUID MonitorContainerId{};
};

struct IDARG_IN_MONITORCREATE {
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes = nullptr;
  IDDCX_MONITOR_INFO* pMonitorInfo = nullptr;
};
struct IDARG_OUT_MONITORCREATE {
  IDDCX_MONITOR MonitorObject = nullptr;
};

// Creates a monitor object on the adapter (not yet visible). The description is copied.
// STATUS_INVALID_PARAMETER on missing arguments or a description larger than 4096 bytes;
// STATUS_DEVICE_REMOVED while the device is being removed; STATUS_INVALID_DEVICE_STATE before
// EvtIddCxAdapterInitFinished.
NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                            IDARG_OUT_MONITORCREATE* out);

struct IDARG_OUT_MONITORARRIVAL {
  LUID OsAdapterLuid;
  UINT OsTargetId = 0;
};

// Reports the monitor as plugged in. Calls EvtIddCxParseMonitorDescription on this thread (so a
// lock the caller holds, and that parse takes, is re-entered, not waited for), then hands the rest
// of the bring-up (target modes, commit, swap-chain assignment) to the monitor's display thread and
// returns without waiting for it. Fails with the parse callback's status, with
// STATUS_INVALID_PARAMETER when parse reports no usable mode or the adapter already has
// MaxMonitorsSupported active monitors, and STATUS_INVALID_DEVICE_STATE for a monitor that has
// arrived already or has departed.
NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out);

// Reports the monitor as unplugged. Returns after the display thread has run
// EvtIddCxMonitorUnassignSwapChain (when a swap chain was assigned) and committed the path as
// inactive. The monitor object and its context stay valid until the next IddCxMonitorCreate on
// the adapter or the device's removal, whichever comes first; its cleanup callback runs then.
NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor);

// ---------------------------------------------------------------------------------------------
// Swap chains.

// The new-surface event is an auto-reset event of platform/win32, owned by the framework and valid
// until the swap chain is unassigned or deleted; it is signalled whenever a new frame is ready.
struct IDARG_IN_SETSWAPCHAIN {
  IDDCX_SWAPCHAIN hSwapChain = nullptr;
  win32::HANDLE hNextSurfaceAvailable = nullptr;
  LUID RenderAdapterLuid;
};

struct IDARG_IN_SWAPCHAINSETDEVICE {
  IDXGIDevice* pDevice = nullptr;
};

// The device must belong to the render adapter of the assignment; E_INVALIDARG otherwise,
// DXGI_ERROR_ACCESS_LOST for a deleted or unassigned swap chain.
HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swap_chain, const IDARG_IN_SWAPCHAINSETDEVICE* in);

struct IDDCX_METADATA {
  ULONG Size = 0;
  UINT64 PresentationFrameNumber = 0;
  UINT DirtyRectCount = 0;
  UINT MoveRegionCount = 0;
  // One reference for the caller: release it after IddCxSwapChainFinishedProcessingFrame at the
  // latest. Its picture stays unchanged until the next IddCxSwapChainReleaseAndAcquireBuffer.
  IDXGIResource* pSurface = nullptr;
};
struct IDARG_OUT_RELEASEANDACQUIREBUFFER {
  IDDCX_METADATA MetaData;
};

// Gives back the previously acquired surface and acquires the newest presented one: S_OK with the
// surface, E_PENDING when no frame was presented since the last acquisition (wait on the
// new-surface event), DXGI_ERROR_ACCESS_LOST when the swap chain was deleted or unassigned or the
// render adapter was lost, E_INVALIDARG before IddCxSwapChainSetDevice, DXGI_ERROR_INVALID_CALL
// while the previously acquired surface is not finished (IddCxSwapChainFinishedProcessingFrame).
HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swap_chain,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* out);

// The driver is done with the acquired surface. DXGI_ERROR_ACCESS_LOST as above,
// DXGI_ERROR_INVALID_CALL when no surface is acquired (none yet, or finished already).
HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swap_chain);

// ---------------------------------------------------------------------------------------------
// IddCx client configuration.

using EVT_IDD_CX_DEVICE_IO_CONTROL = void(WDFDEVICE device, void* request,
                                          std::size_t output_length, std::size_t input_length,
                                          ULONG io_control_code);
using EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION = NTSTATUS(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                                      IDARG_OUT_PARSEMONITORDESCRIPTION* out);
using EVT_IDD_CX_ADAPTER_INIT_FINISHED = NTSTATUS(IDDCX_ADAPTER adapter,
                                                  const IDARG_IN_ADAPTER_INIT_FINISHED* in);
using EVT_IDD_CX_ADAPTER_COMMIT_MODES = NTSTATUS(IDDCX_ADAPTER adapter,
                                                 const IDARG_IN_COMMITMODES* in);
using EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES =
    NTSTATUS(IDDCX_MONITOR monitor, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
             IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out);
using EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES = NTSTATUS(IDDCX_MONITOR monitor,
                                                       const IDARG_IN_QUERYTARGETMODES* in,
                                                       IDARG_OUT_QUERYTARGETMODES* out);
using EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN = NTSTATUS(IDDCX_MONITOR monitor,
                                                     const IDARG_IN_SETSWAPCHAIN* in);
using EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN = NTSTATUS(IDDCX_MONITOR monitor);

struct IDD_CX_CLIENT_CONFIG {
  ULONG Size = 0;
  EVT_IDD_CX_DEVICE_IO_CONTROL* EvtIddCxDeviceIoControl = nullptr;
  EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION* EvtIddCxParseMonitorDescription = nullptr;
  EVT_IDD_CX_ADAPTER_INIT_FINISHED* EvtIddCxAdapterInitFinished = nullptr;
  EVT_IDD_CX_ADAPTER_COMMIT_MODES* EvtIddCxAdapterCommitModes = nullptr;
  EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES* EvtIddCxMonitorGetDefaultDescriptionModes =
      nullptr;
  EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES* EvtIddCxMonitorQueryTargetModes = nullptr;
  EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN* EvtIddCxMonitorAssignSwapChain = nullptr;
  EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN* EvtIddCxMonitorUnassignSwapChain = nullptr;
};
void IDD_CX_CLIENT_CONFIG_INIT(IDD_CX_CLIENT_CONFIG* config);

// Registers the IddCx callbacks on the device init record. Parse, query target modes, commit,
// assign, unassign and adapter-init-finished are required: STATUS_INVALID_PARAMETER without them.
NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT device_init, const IDD_CX_CLIENT_CONFIG* config);
// Completes the device's IddCx set-up after WdfDeviceCreate.
NTSTATUS IddCxDeviceInitialize(WDFDEVICE device);

// ---------------------------------------------------------------------------------------------
// Debug output (goes to the driver host's standard error).

inline constexpr ULONG DPFLTR_DEFAULT_ID = 101;
inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;
ULONG DbgPrintEx(ULONG component_id, ULONG level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------------------------
// Entry points. The driver defines DriverEntry; the xo_iddcx stub defines and exports
// FxDriverEntryUm, which binds the framework and calls DriverEntry.

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path);

struct IddCxFrameworkFunctions;  // the driver host's side of the binding (iddcx-binding.h)
extern "C" NTSTATUS FxDriverEntryUm(const IddCxFrameworkFunctions* framework,
                                    PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path);
