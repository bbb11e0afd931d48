/*
 * Connects the indirect-display framework to this driver. DriverEntry registers device add.
 * CreateIndirectDevice then claims a machine-wide mutex, registers the power and display
 * callbacks, and attaches an IndirectDeviceContext to the new device. D0 entry starts the adapter,
 * and the adapter's init-finished callback starts its I/O thread. The mode callbacks answer from
 * the requested mode, read under ModeLock. The swap-chain callbacks hand over to the monitor's
 * context.
 */
#include <algorithm>
#include <mutex>

#include "driver/driver-callbacks.h"
#include "driver/indirect-device-context.h"
#include "driver/indirect-monitor-context.h"
#include "driver/monitor-edid.h"
#include "driver/monitor-modes.h"
#include "platform/win32/named-mutex.h"

namespace xo {
namespace {


// Copies the computed timing field by field; scan-line ordering is always progressive.
DISPLAYCONFIG_VIDEO_SIGNAL_INFO ToSignalInfo(const ModeSignal& s) {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO info;
  info.pixelRate = s.pixel_rate;
  info.hSyncFreq.Numerator = s.hsync_numerator;
  info.hSyncFreq.Denominator = s.hsync_denominator;
  info.vSyncFreq.Numerator = s.vsync_numerator;
  info.vSyncFreq.Denominator = s.vsync_denominator;
  info.activeSize.cx = s.active_width;
  info.activeSize.cy = s.active_height;
  info.totalSize.cx = s.total_width;
  info.totalSize.cy = s.total_height;
  info.AdditionalSignalInfo.videoStandard = s.video_standard;
  info.AdditionalSignalInfo.vSyncFreqDivider = s.vsync_divider;
  info.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return info;
}

// Monitor and target modes come from the same size and refresh and differ only in the last
// argument to MakeModeSignal.
IDDCX_MONITOR_MODE MakeMonitorMode(uint32_t width, uint32_t height, uint32_t refresh) {
  IDDCX_MONITOR_MODE mode;
  mode.Size = sizeof(mode);
  mode.Origin = IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR;
  mode.MonitorVideoSignalInfo = ToSignalInfo(MakeModeSignal(width, height, refresh, 0));
  return mode;
}

IDDCX_TARGET_MODE MakeTargetMode(uint32_t width, uint32_t height, uint32_t refresh) {
  IDDCX_TARGET_MODE mode;
  mode.Size = sizeof(mode);
  mode.TargetVideoSignalInfo.targetVideoSignalInfo =
      ToSignalInfo(MakeModeSignal(width, height, refresh, 1));
  mode.RequiredBandwidth = 0;
  return mode;
}

// Null until InitAdapter has attached the device context to the adapter's wrapper; callbacks
// arriving before that do nothing.
IndirectDeviceContext* AdapterContext(IDDCX_ADAPTER adapter) {
  IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(adapter);
  return wrapper != nullptr ? wrapper->context_ : nullptr;
}

}  // namespace

NTSTATUS IddEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE /*previous*/) {
  IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(device);
  if (wrapper != nullptr && wrapper->context_ != nullptr) {
    // Without an adapter the driver never listens; D0 entry succeeds all the same.
    wrapper->context_->InitAdapter();
  }
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtAdapterInitFinished(IDDCX_ADAPTER adapter,
                                   const IDARG_IN_ADAPTER_INIT_FINISHED* /*in*/) {
  if (IndirectDeviceContext* context = AdapterContext(adapter)) context->StartIOThread();
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtAdapterCommitModes(IDDCX_ADAPTER /*adapter*/, const IDARG_IN_COMMITMODES* /*in*/) {
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                       IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  // The count is set before the buffer check, so a call with no buffer or fewer than two slots
  // learns the size it needs and succeeds without any write.
  out->MonitorModeBufferOutputCount = 2;
  if (in->MonitorModeBufferInputCount < 2 || in->pMonitorModes == nullptr) return STATUS_SUCCESS;
  // A description other than this driver's EDID is refused, but only once a buffer is offered.
  if (!IsMonitorEdid(in->MonitorDescription.pData, in->MonitorDescription.DataSize)) {
    return STATUS_INVALID_PARAMETER;
  }
  // A recursive mutex, because CreateNewMonitor holds ModeLock while monitor arrival runs this
  // callback on the same thread.
  std::lock_guard<std::recursive_mutex> lock(ModeLock());
  const RequestedMode requested = GetRequestedModeLocked();
  // Slot 0 holds the host's requested size and is the preferred mode; slot 1 holds the secondary
  // size at the same refresh.
  const ModeSize secondary = SecondaryModeSize(requested.width, requested.height);
  in->pMonitorModes[0] = MakeMonitorMode(requested.width, requested.height, requested.refresh);
  in->pMonitorModes[1] = MakeMonitorMode(secondary.width, secondary.height, requested.refresh);
  out->PreferredMonitorModeIdx = 0;
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtMonitorGetDefaultModes(IDDCX_MONITOR /*monitor*/,
                                      const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                      IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out) {
  // One default mode, the requested one, written only when the caller supplied at least one slot.
  out->DefaultMonitorModeBufferOutputCount = 1;
  if (in->DefaultMonitorModeBufferInputCount >= 1 && in->pDefaultMonitorModes != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(ModeLock());
    const RequestedMode requested = GetRequestedModeLocked();
    in->pDefaultMonitorModes[0] =
        MakeMonitorMode(requested.width, requested.height, requested.refresh);
    out->PreferredMonitorModeIdx = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtMonitorQueryModes(IDDCX_MONITOR /*monitor*/, const IDARG_IN_QUERYTARGETMODES* in,
                                 IDARG_OUT_QUERYTARGETMODES* out) {
  // The modes are built under the lock and copied out after it is released; they are written only
  // when the caller offers two slots.
  IDDCX_TARGET_MODE modes[2];
  {
    std::lock_guard<std::recursive_mutex> lock(ModeLock());
    const RequestedMode requested = GetRequestedModeLocked();
    const ModeSize secondary = SecondaryModeSize(requested.width, requested.height);
    modes[0] = MakeTargetMode(requested.width, requested.height, requested.refresh);
    modes[1] = MakeTargetMode(secondary.width, secondary.height, requested.refresh);
  }
  out->TargetModeBufferOutputCount = 2;
  if (in->TargetModeBufferInputCount >= 2 && in->pTargetModes != nullptr) {
    std::copy(std::begin(modes), std::end(modes), in->pTargetModes);
  }
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtMonitorAssignSwapChain(IDDCX_MONITOR monitor, const IDARG_IN_SETSWAPCHAIN* in) {
  // The shared pointer keeps the monitor context alive for this call even while the monitor is
  // being detached.
  if (std::shared_ptr<IndirectMonitorContext> context = GetMonitorContext(monitor)) {
    context->AssignSwapChain(in->hSwapChain, in->RenderAdapterLuid, in->hNextSurfaceAvailable);
  } else {
    WdfObjectDelete(in->hSwapChain);  // a monitor on its way out takes no swap chain
  }
  return STATUS_SUCCESS;
}

NTSTATUS IddEvtMonitorUnassignSwapChain(IDDCX_MONITOR monitor) {
  // When the monitor no longer has a context, there is nothing to unassign.
  if (std::shared_ptr<IndirectMonitorContext> context = GetMonitorContext(monitor)) {
    context->UnassignSwapChain();
  }
  return STATUS_SUCCESS;
}

void CleanupDeviceContext(WDFOBJECT object) {
  IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(object);
  if (wrapper == nullptr) return;
  // Deleting the context ends its I/O thread and monitor worker before the single-instance mutex
  // closes, so a new device cannot claim the name while this one still runs.
  delete wrapper->context_;
  wrapper->context_ = nullptr;
  if (wrapper->instance_mutex_ != nullptr) {
    win32::CloseHandle(wrapper->instance_mutex_);
    wrapper->instance_mutex_ = nullptr;
  }
}

NTSTATUS CreateIndirectDevice(PWDFDEVICE_INIT device_init) {
  // The handle closes itself on every early return, which releases the name when creation fails.
  win32::UniqueHandle mutex(win32::CreateMutex(/*initial_owner=*/false, kSingleInstanceMutexName));
  if (!mutex) return STATUS_UNSUCCESSFUL;
  // Only one device of this driver can exist on the machine.
  if (win32::GetLastError() == win32::ERROR_ALREADY_EXISTS) return STATUS_UNSUCCESSFUL;

  WDF_PNPPOWER_EVENT_CALLBACKS power;
  // Only D0 entry is set; the INIT macro leaves the other power callbacks empty.
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
  power.EvtDeviceD0Entry = IddEvtDeviceD0Entry;
  WdfDeviceInitSetPnpPowerEventCallbacks(device_init, &power);

  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxAdapterInitFinished = IddEvtAdapterInitFinished;
  config.EvtIddCxAdapterCommitModes = IddEvtAdapterCommitModes;
  config.EvtIddCxParseMonitorDescription = IddEvtParseMonitorDescription;
  config.EvtIddCxMonitorGetDefaultDescriptionModes = IddEvtMonitorGetDefaultModes;
  config.EvtIddCxMonitorQueryTargetModes = IddEvtMonitorQueryModes;
  config.EvtIddCxMonitorAssignSwapChain = IddEvtMonitorAssignSwapChain;
  config.EvtIddCxMonitorUnassignSwapChain = IddEvtMonitorUnassignSwapChain;
  // The display callbacks must be configured on device_init before WdfDeviceCreate consumes it.
  NTSTATUS status = IddCxDeviceInitConfig(device_init, &config);
  if (!NT_SUCCESS(status)) return status;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectDeviceContextWrapper);
  attributes.EvtCleanupCallback = CleanupDeviceContext;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&device_init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;

  // The context is attached whatever IddCxDeviceInitialize returned, so once the wrapper exists
  // the cleanup callback owns both the context and the mutex.
  status = IddCxDeviceInitialize(device);
  IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(device);
  if (wrapper != nullptr) {
    wrapper->context_ = new IndirectDeviceContext(device);
    // Ownership of the mutex moves to the wrapper, and CleanupDeviceContext closes it.
    wrapper->instance_mutex_ = mutex.release();
  }
  return status;
}

NTSTATUS IddEvtDeviceAdd(WDFDRIVER /*driver*/, PWDFDEVICE_INIT device_init) {
  return CreateIndirectDevice(device_init);
}

}  // namespace xo

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  // Only device add is registered here; CreateIndirectDevice registers every other callback.
  WDF_DRIVER_CONFIG_INIT(&config, xo::IddEvtDeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config,
                         WDF_NO_HANDLE);
}
