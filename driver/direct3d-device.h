#pragma once

#include "platform/iddcx/d3d11.h"

namespace xo {

// A Direct3D 11 device on the render adapter that the framework named in a swap-chain
// assignment. Shared between the monitor context that makes it and the worker that uses it; the
// immediate context is used only by the worker thread.
class Direct3DDevice final {
 public:
  explicit Direct3DDevice(LUID adapter_luid);
  ~Direct3DDevice();
  Direct3DDevice(const Direct3DDevice&) = delete;
  Direct3DDevice& operator=(const Direct3DDevice&) = delete;

  // Factory, adapter by LUID, device with BGRA support and its immediate context; the first
  // failure is returned.
  HRESULT Init();

  ID3D11Device* device() const { return device_.Get(); }
  ID3D11DeviceContext* device_context() const { return device_context_.Get(); }

 private:
  LUID adapter_luid_;
  Microsoft::WRL::ComPtr<IDXGIFactory5> factory_;
  Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter_;
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> device_context_;
};

}  // namespace xo
