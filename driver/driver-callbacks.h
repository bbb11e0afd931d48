#pragma once

// The driver's framework callbacks: thin functions that find the right context and hand over.
// The framework calls them on its own threads (see platform/iddcx/iddcx.h); DriverEntry (the
// framework's entry, declared there) registers IddEvtDeviceAdd, which registers the rest.

#include "platform/iddcx/iddcx.h"

namespace xo {

// The single-instance mutex that a device holds for its life.
inline constexpr char kSingleInstanceMutexName[] = "Global\\XoVirtualMonitorDriverSingleMutex";

NTSTATUS IddEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT device_init);
NTSTATUS CreateIndirectDevice(PWDFDEVICE_INIT device_init);
NTSTATUS IddEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
void CleanupDeviceContext(WDFOBJECT object);

NTSTATUS IddEvtAdapterInitFinished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in);
NTSTATUS IddEvtAdapterCommitModes(IDDCX_ADAPTER adapter, const IDARG_IN_COMMITMODES* in);

// Answers with the two computed modes (requested first) when the description is our EDID.
NTSTATUS IddEvtParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                       IDARG_OUT_PARSEMONITORDESCRIPTION* out);
NTSTATUS IddEvtMonitorGetDefaultModes(IDDCX_MONITOR monitor,
                                      const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                      IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out);
NTSTATUS IddEvtMonitorQueryModes(IDDCX_MONITOR monitor, const IDARG_IN_QUERYTARGETMODES* in,
                                 IDARG_OUT_QUERYTARGETMODES* out);
NTSTATUS IddEvtMonitorAssignSwapChain(IDDCX_MONITOR monitor, const IDARG_IN_SETSWAPCHAIN* in);
NTSTATUS IddEvtMonitorUnassignSwapChain(IDDCX_MONITOR monitor);

}  // namespace xo
