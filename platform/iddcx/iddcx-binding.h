// The binding between a driver library and the driver host.
//
// The host resolves the driver's exported `FxDriverEntryUm` with dlopen/dlsym and passes it a
// table of the framework's functions; the xo_iddcx stub inside the driver keeps the table and
// forwards every framework call of the driver through it (so the driver links no host code, and
// one framework instance serves it). In return the stub hands the host the few kernel-object
// services it needs in the driver's own platform/win32 instance: the new-surface events are
// created, signalled and closed there, so the driver can wait on them together with its own events.
//
// The table's layout is versioned by `size`; the host refuses a driver whose stub is older.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/iddcx/iddcx.h"

struct IddCxDriverServices {
  std::uint32_t size = sizeof(IddCxDriverServices);
  // An unnamed auto-reset event, non-signalled; null on failure.
  win32::HANDLE (*CreateAutoResetEvent)() = nullptr;
  bool (*SetEvent)(win32::HANDLE event) = nullptr;
  void (*CloseEvent)(win32::HANDLE event) = nullptr;
};

struct IddCxFrameworkFunctions {
  std::uint32_t size = sizeof(IddCxFrameworkFunctions);

  // Called by the stub first, before DriverEntry.
  NTSTATUS (*BindDriverServices)(const IddCxDriverServices* services) = nullptr;

  NTSTATUS (*WdfDriverCreate)
  (PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG,
   WDFDRIVER*) = nullptr;
  void (*WdfDeviceInitSetPnpPowerEventCallbacks)(PWDFDEVICE_INIT,
                                                 PWDF_PNPPOWER_EVENT_CALLBACKS) = nullptr;
  NTSTATUS (*WdfDeviceCreate)(PWDFDEVICE_INIT*, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE*) = nullptr;
  void* (*WdfObjectGetTypedContextWorker)(WDFOBJECT, const WDF_OBJECT_CONTEXT_TYPE_INFO*) = nullptr;
  void (*WdfObjectDelete)(WDFOBJECT) = nullptr;

  NTSTATUS (*IddCxDeviceInitConfig)(PWDFDEVICE_INIT, const IDD_CX_CLIENT_CONFIG*) = nullptr;
  NTSTATUS (*IddCxDeviceInitialize)(WDFDEVICE) = nullptr;
  NTSTATUS (*IddCxAdapterInitAsync)
  (const IDARG_IN_ADAPTER_INIT*, IDARG_OUT_ADAPTER_INIT*) = nullptr;
  NTSTATUS (*IddCxMonitorCreate)
  (IDDCX_ADAPTER, const IDARG_IN_MONITORCREATE*, IDARG_OUT_MONITORCREATE*) = nullptr;
  NTSTATUS (*IddCxMonitorArrival)(IDDCX_MONITOR, IDARG_OUT_MONITORARRIVAL*) = nullptr;
  NTSTATUS (*IddCxMonitorDeparture)(IDDCX_MONITOR) = nullptr;
  HRESULT (*IddCxSwapChainSetDevice)(IDDCX_SWAPCHAIN, const IDARG_IN_SWAPCHAINSETDEVICE*) = nullptr;
  HRESULT (*IddCxSwapChainReleaseAndAcquireBuffer)
  (IDDCX_SWAPCHAIN, IDARG_OUT_RELEASEANDACQUIREBUFFER*) = nullptr;
  HRESULT (*IddCxSwapChainFinishedProcessingFrame)(IDDCX_SWAPCHAIN) = nullptr;

  HRESULT (*CreateDXGIFactory2)(UINT, REFIID, void**) = nullptr;
  HRESULT (*D3D11CreateDevice)
  (IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT, UINT,
   ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**) = nullptr;

  void (*DebugPrint)(ULONG component_id, ULONG level, const char* text) = nullptr;
};

// The exported entry's name, for dlsym.
inline constexpr const char kDriverEntrySymbol[] = "FxDriverEntryUm";
using PFN_FX_DRIVER_ENTRY_UM = NTSTATUS (*)(const IddCxFrameworkFunctions*, PDRIVER_OBJECT,
                                            PCUNICODE_STRING);
