// The DXGI / Direct3D 11 subset an indirect display driver uses, as a small CPU shim.
//
// Objects are reference counted (AddRef/Release, QueryInterface between the interfaces one object
// implements) and live in the driver host. Textures are heap buffers whose row pitch is always
// larger than width x 4 (padded to 256 bytes plus 64), so every reader must honour the pitch.
// Only staging textures with CPU read access can be mapped; the swap chain's surfaces cannot,
// they must be copied with CopyResource first, as on the real platform.
//
// Threads: an immediate context is for one thread at a time (as on the real platform); textures
// and devices may be released from any thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/iddcx/nt-types.h"

// Interface ids: one small number per interface (no GUIDs needed in-process).
struct IID {
  std::uint32_t value = 0;
};
inline bool operator==(const IID& a, const IID& b) { return a.value == b.value; }
using REFIID = const IID&;

// IID of an interface type: each interface names its own id as kIid.
template <typename T>
constexpr IID IidOf() {
  return IID{T::kIid};
}
template <typename T>
void** PpvArgsHelper(T** pp) {
  return reinterpret_cast<void**>(pp);
}
#define XO_IID_OF(pp) IidOf<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>()
#define IID_PPV_ARGS(pp) XO_IID_OF(pp), PpvArgsHelper(pp)

class IUnknown {
 public:
  static constexpr std::uint32_t kIid = 1;
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  template <typename Q>
  HRESULT QueryInterface(Q** object) {
    return QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(object));
  }

 protected:
  ~IUnknown() = default;
};

// ---------------------------------------------------------------------------------------------
// Formats and descriptions.

enum DXGI_FORMAT : std::uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
};

struct DXGI_SAMPLE_DESC {
  UINT Count = 0;
  UINT Quality = 0;
};

enum D3D11_USAGE : std::uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;
inline constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr UINT D3D11_SDK_VERSION = 7;

struct D3D11_TEXTURE2D_DESC {
  UINT Width = 0;
  UINT Height = 0;
  UINT MipLevels = 0;
  UINT ArraySize = 0;
  DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage = D3D11_USAGE_DEFAULT;
  UINT BindFlags = 0;
  UINT CPUAccessFlags = 0;
  UINT MiscFlags = 0;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem = nullptr;
  UINT SysMemPitch = 0;
  UINT SysMemSlicePitch = 0;
};

enum D3D11_MAP : std::uint32_t {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData = nullptr;
  UINT RowPitch = 0;
  UINT DepthPitch = 0;
};

struct DXGI_SURFACE_DESC {
  UINT Width = 0;
  UINT Height = 0;
  DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
  DXGI_SAMPLE_DESC SampleDesc;
};

inline constexpr UINT DXGI_MAP_READ = 1;
inline constexpr UINT DXGI_MAP_WRITE = 2;

struct DXGI_MAPPED_RECT {
  std::int32_t Pitch = 0;
  BYTE* pBits = nullptr;
};

enum D3D_DRIVER_TYPE : std::uint32_t {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
};
enum D3D_FEATURE_LEVEL : std::uint32_t {
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

struct DXGI_ADAPTER_DESC1 {
  wchar_t Description[128] = {};
  LUID AdapterLuid;
  UINT Flags = 0;
};

using HMODULE = void*;

// ---------------------------------------------------------------------------------------------
// DXGI.

class IDXGIObject : public IUnknown {
 public:
  static constexpr std::uint32_t kIid = 10;

 protected:
  ~IDXGIObject() = default;
};

class IDXGIAdapter : public IDXGIObject {
 public:
  static constexpr std::uint32_t kIid = 11;

 protected:
  ~IDXGIAdapter() = default;
};

class IDXGIAdapter1 : public IDXGIAdapter {
 public:
  static constexpr std::uint32_t kIid = 12;
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

class IDXGIFactory5 : public IDXGIObject {
 public:
  static constexpr std::uint32_t kIid = 13;
  // DXGI_ERROR_NOT_FOUND for an unknown (or lost) adapter.
  virtual HRESULT EnumAdapterByLuid(LUID luid, REFIID iid, void** adapter) = 0;

 protected:
  ~IDXGIFactory5() = default;
};

class IDXGIDevice : public IDXGIObject {
 public:
  static constexpr std::uint32_t kIid = 14;
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;

 protected:
  ~IDXGIDevice() = default;
};

class IDXGIResource : public IDXGIObject {
 public:
  static constexpr std::uint32_t kIid = 15;

 protected:
  ~IDXGIResource() = default;
};

class IDXGISurface : public IDXGIObject {
 public:
  static constexpr std::uint32_t kIid = 16;
  virtual HRESULT GetDesc(DXGI_SURFACE_DESC* desc) = 0;
  // DXGI_MAP_READ on a staging texture with CPU read access; E_INVALIDARG otherwise or when
  // mapped already.
  virtual HRESULT Map(DXGI_MAPPED_RECT* locked_rect, UINT map_flags) = 0;
  virtual HRESULT Unmap() = 0;

 protected:
  ~IDXGISurface() = default;
};

// Creates the factory (flags must be 0). The only interface offered is IDXGIFactory5.
HRESULT CreateDXGIFactory2(UINT flags, REFIID iid, void** factory);

// ---------------------------------------------------------------------------------------------
// Direct3D 11.

class ID3D11Device;

class ID3D11DeviceChild : public IUnknown {
 public:
  static constexpr std::uint32_t kIid = 20;
  virtual void GetDevice(ID3D11Device** device) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

class ID3D11Resource : public ID3D11DeviceChild {
 public:
  static constexpr std::uint32_t kIid = 21;

 protected:
  ~ID3D11Resource() = default;
};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  static constexpr std::uint32_t kIid = 22;
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  static constexpr std::uint32_t kIid = 23;
  // Copies the whole picture; does nothing when sizes or formats differ or when either texture
  // belongs to another device (a swap chain's surfaces belong to the device given to
  // IddCxSwapChainSetDevice), as the real call.
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type,
                      UINT map_flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

class ID3D11Device : public IUnknown {
 public:
  static constexpr std::uint32_t kIid = 24;
  // B8G8R8A8 only, one mip level, one array slice, one sample. DXGI_ERROR_DEVICE_REMOVED once the
  // adapter was lost; E_INVALIDARG for a zero or too large size (above 16384 x 16384).
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial_data,
                                  ID3D11Texture2D** texture) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  virtual HRESULT GetDeviceRemovedReason() = 0;

 protected:
  ~ID3D11Device() = default;
};

// `adapter` must come from the factory; the driver type must be D3D_DRIVER_TYPE_UNKNOWN with an
// adapter (D3D_DRIVER_TYPE_HARDWARE without one picks the render adapter).
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software,
                          UINT flags, const D3D_FEATURE_LEVEL* feature_levels, UINT levels,
                          UINT sdk_version, ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** context);

// ---------------------------------------------------------------------------------------------
// Owning smart pointer for these objects.

namespace Microsoft::WRL {

template <typename T>
class ComPtr final {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr other) noexcept {
    T* old = p_;
    p_ = other.p_;
    other.p_ = old;
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and gives the address for an out parameter.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  T** GetAddressOf() { return &p_; }
  T** operator&() { return ReleaseAndGetAddressOf(); }  // NOLINT(google-runtime-operator)
  ULONG Reset() {
    T* old = p_;
    p_ = nullptr;
    return old ? old->Release() : 0;
  }
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  template <typename U>
  HRESULT As(ComPtr<U>* other) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<U>(),
                              reinterpret_cast<void**>(other->ReleaseAndGetAddressOf()));
  }
  // For `ptr.As(&other)`, where `&other` already released `other` and gives its slot.
  template <typename U>
  HRESULT As(U** other) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<U>(), reinterpret_cast<void**>(other));
  }

 private:
  T* p_ = nullptr;
};

}  // namespace Microsoft::WRL
