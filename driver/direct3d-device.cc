/*
 * Opens a Direct3D 11 device on the adapter with a given LUID: Init creates a DXGI factory, finds
 * that adapter, and creates the device and its immediate context on it.
 */
#include "driver/direct3d-device.h"

namespace xo {

Direct3DDevice::Direct3DDevice(LUID adapter_luid) : adapter_luid_(adapter_luid) {}

Direct3DDevice::~Direct3DDevice() {
  device_context_.Reset();
  device_.Reset();
  adapter_.Reset();
  factory_.Reset();
}

HRESULT Direct3DDevice::Init() {
  HRESULT hr = CreateDXGIFactory2(0, IID_PPV_ARGS(&factory_));
  if (FAILED(hr)) return hr;
  hr = factory_->EnumAdapterByLuid(adapter_luid_, IID_PPV_ARGS(&adapter_));
  if (FAILED(hr)) return hr;
  // An explicit adapter requires the unknown driver type.
  hr = D3D11CreateDevice(adapter_.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                         D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION, &device_,
                         nullptr, &device_context_);
  if (FAILED(hr)) return hr;
  return S_OK;
}

}  // namespace xo
