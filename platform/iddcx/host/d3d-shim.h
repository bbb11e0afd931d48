#pragma once

#include <atomic>
#include <cstdint>

#include "platform/iddcx/d3d11.h"

namespace iddhost {

// The CPU implementation of the Direct3D/DXGI subset of platform/iddcx/d3d11.h.
//
// One render adapter exists per process (kRenderAdapterLuid). It can be marked lost (tests): its
// devices then fail texture creation with DXGI_ERROR_DEVICE_REMOVED, the factory no longer finds
// it, and swap chains stop handing out frames, until it is restored.
// All objects are reference counted with atomics; any thread may AddRef/Release them.

inline constexpr LUID kRenderAdapterLuid = {0x00C0FFEEu, 0};

void SetRenderAdapterLost(bool lost);
bool IsRenderAdapterLost();

// Failures that tests make happen (the driver host takes them only with XO_IDD_TEST_HOOKS=1, see
// HostService): each makes that many next calls of its kind fail, as a real device can.
enum class InjectedFailure {
  kCreateDevice,   // D3D11CreateDevice: E_FAIL
  kCreateTexture,  // ID3D11Device::CreateTexture2D of the driver's devices: E_OUTOFMEMORY
  kMap,            // IDXGISurface::Map / ID3D11DeviceContext::Map: E_FAIL
  kSurfaceQuery,   // a texture's IDXGISurface interface: E_NOINTERFACE
  kAcquire,        // IddCxSwapChainReleaseAndAcquireBuffer: DXGI_ERROR_ACCESS_LOST
};
void InjectFailures(InjectedFailure what, int count);
// True (and one fewer left) when a failure of this kind is due.
bool TakeInjectedFailure(InjectedFailure what);

HRESULT ShimCreateDXGIFactory2(UINT flags, REFIID iid, void** factory);
HRESULT ShimD3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software,
                              UINT flags, const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                              UINT sdk_version, ID3D11Device** device,
                              D3D_FEATURE_LEVEL* feature_level, ID3D11DeviceContext** context);

// The row pitch every texture of this size gets: width x 4 rounded up to 256, plus 64.
UINT TexturePitch(UINT width);

// A swap-chain surface (default usage, render target, not mappable) owned by the framework's own
// device. The caller owns the returned reference. Null on allocation failure.
ID3D11Texture2D* CreateSurfaceTexture(UINT width, UINT height);

// Direct access to a texture's pixels, for the compositor. Null for a foreign object.
struct TextureBits {
  uint8_t* data = nullptr;
  UINT pitch = 0;
  UINT width = 0;
  UINT height = 0;
};
TextureBits GetTextureBits(ID3D11Texture2D* texture);

// Whether `device` is one of this shim's devices on the render adapter.
bool IsRenderAdapterDevice(IDXGIDevice* device);

// Opens a swap-chain surface on the driver's device (a shared surface): from then on it belongs
// to that device, and only that device's context copies from it. False for foreign objects.
bool OpenSurfaceOn(ID3D11Texture2D* surface, IDXGIDevice* device);

// Number of live shim objects (textures, devices, contexts, adapters, factories): tests use it to
// find leaks.
int64_t LiveShimObjects();
// Textures the drivers' devices created so far.
int64_t DriverTexturesCreated();

}  // namespace iddhost
