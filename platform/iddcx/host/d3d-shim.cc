/*
 * Implements the DXGI and Direct3D 11 interfaces of d3d11.h as CPU objects backed by heap buffers:
 * a factory hands out adapters, a device creates textures and owns one immediate context, and the
 * context copies and maps textures. Each object but the context carries a RefCount and deletes
 * itself on its last Release; the context borrows its device's count. Process-wide atomics hold
 * the lost-adapter flag, injected failure counts and object counters. A framework device, made
 * once, creates swap-chain surfaces and is exempt from loss and injected texture failures;
 * OpenSurfaceOn hands a surface to a driver device so its context can copy it.
 */
#include "platform/iddcx/host/d3d-shim.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace iddhost {
namespace {

using Microsoft::WRL::ComPtr;

// Set by SetRenderAdapterLost; while true, driver devices fail to create textures, new devices and
// adapter lookups fail, and GetDeviceRemovedReason reports removal.
std::atomic<bool> g_adapter_lost{false};
// Number of RefCount instances alive, that is Adapter, Factory, Texture and Device objects; once
// FrameworkDevice has run, its device and adapter stay counted.
std::atomic<int64_t> g_live_objects{0};
// Counts textures created by driver devices; it is never decremented.
std::atomic<int64_t> g_driver_textures{0};
constexpr int kFailureKinds = static_cast<int>(InjectedFailure::kAcquire) + 1;
// One remaining-failure count per InjectedFailure kind, indexed by the enum's value up to
// kAcquire.
std::atomic<int> g_injected[kFailureKinds] = {};

// Largest accepted width or height; at 16384 the pitch is 65536 + 64 = 65600 bytes, so the largest
// texture takes 65600 x 16384 bytes.
constexpr UINT kMaxTextureSide = 16384;

// Reference count shared by every shim object; `delete` happens in the most derived class.
class RefCount {
 public:
  RefCount() { g_live_objects.fetch_add(1); }
  ~RefCount() { g_live_objects.fetch_sub(1); }
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;
  // Add and Drop return the count after the change; each Release deletes its object when Drop
  // returns 0.
  ULONG Add() { return count_.fetch_add(1) + 1; }
  ULONG Drop() { return count_.fetch_sub(1) - 1; }

 private:
  // Starts at 1: the creator holds the first reference, so new objects are handed out without an
  // extra AddRef.
  std::atomic<ULONG> count_{1};
};

// Exact id match only, so each QueryInterface tests every base interface's id one by one.
template <typename T>
bool IsIid(REFIID iid) {
  return iid == IidOf<T>();
}

class Adapter final : public IDXGIAdapter1 {
 public:
  Adapter() = default;
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Every accepted id yields the same IDXGIAdapter1 pointer with one added reference; unknown
    // ids leave *object null.
    if (IsIid<IUnknown>(iid) || IsIid<IDXGIObject>(iid) || IsIid<IDXGIAdapter>(iid) ||
        IsIid<IDXGIAdapter1>(iid)) {
      *object = static_cast<IDXGIAdapter1*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    *desc = DXGI_ADAPTER_DESC1{};
    const wchar_t kName[] = L"Xo Render Adapter";
    // The copy includes the terminating null, which sizeof counts; Flags stays 0 from the reset
    // above.
    std::memcpy(desc->Description, kName, sizeof(kName));
    desc->AdapterLuid = kRenderAdapterLuid;
    return S_OK;
  }

 private:
  ~Adapter() = default;
  RefCount refs_;
};

class Factory final : public IDXGIFactory5 {
 public:
  Factory() = default;
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsIid<IUnknown>(iid) || IsIid<IDXGIObject>(iid) || IsIid<IDXGIFactory5>(iid)) {
      *object = static_cast<IDXGIFactory5*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  HRESULT EnumAdapterByLuid(LUID luid, REFIID iid, void** adapter) override {
    if (adapter == nullptr) return E_POINTER;
    *adapter = nullptr;
    // A lost adapter is reported as not found, the same as an unknown LUID.
    if (luid != kRenderAdapterLuid || IsRenderAdapterLost()) return DXGI_ERROR_NOT_FOUND;
    // Each successful call makes a new Adapter; QueryInterface adds the caller's reference and
    // Release drops the creation one, so on an unsupported iid the adapter is deleted again.
    Adapter* created = new (std::nothrow) Adapter();
    if (created == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = created->QueryInterface(iid, adapter);
    created->Release();
    return hr;
  }

 private:
  ~Factory() = default;
  RefCount refs_;
};

class Device;

// One object behind three interfaces; QueryInterface picks the base pointer for the asked id, so
// pointers from different ids differ in address but share one count.
class Texture final : public ID3D11Texture2D, public IDXGISurface, public IDXGIResource {
 public:
  // The ComPtr member adds a reference to `device`, so a texture keeps its device alive; the pitch
  // is fixed at creation from the width.
  Texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc, std::unique_ptr<uint8_t[]> data)
      : device_(device), desc_(desc), pitch_(TexturePitch(desc.Width)), data_(std::move(data)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsIid<IUnknown>(iid) || IsIid<ID3D11DeviceChild>(iid) || IsIid<ID3D11Resource>(iid) ||
        IsIid<ID3D11Texture2D>(iid)) {
      *object = static_cast<ID3D11Texture2D*>(this);
    } else if (IsIid<IDXGIObject>(iid) || IsIid<IDXGIResource>(iid)) {
      *object = static_cast<IDXGIResource*>(this);
    } else if (IsIid<IDXGISurface>(iid)) {
      // An injected kSurfaceQuery failure refuses only the IDXGISurface id and adds no reference.
      if (TakeInjectedFailure(InjectedFailure::kSurfaceQuery)) return E_NOINTERFACE;
      *object = static_cast<IDXGISurface*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }

  void GetDevice(ID3D11Device** device) override {
    if (device == nullptr) return;
    std::lock_guard<std::mutex> lock(device_mu_);
    *device = device_.Get();
    if (*device) (*device)->AddRef();
  }
  // The device the texture belongs to (compared, never dereferenced).
  const ID3D11Device* Owner() {
    std::lock_guard<std::mutex> lock(device_mu_);
    return device_.Get();
  }
  // A shared surface opened on another device belongs to that device from then on.
  void MoveTo(ID3D11Device* device) {
    std::lock_guard<std::mutex> lock(device_mu_);
    device_ = ComPtr<ID3D11Device>(device);
  }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  HRESULT GetDesc(DXGI_SURFACE_DESC* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    desc->Width = desc_.Width;
    desc->Height = desc_.Height;
    desc->Format = desc_.Format;
    desc->SampleDesc = desc_.SampleDesc;
    return S_OK;
  }
  HRESULT Map(DXGI_MAPPED_RECT* locked_rect, UINT map_flags) override {
    if (locked_rect == nullptr || map_flags != DXGI_MAP_READ || !CpuReadable()) {
      return E_INVALIDARG;
    }
    // Argument checks come first, then an injected kMap failure is consumed, then the mapped flag
    // is tested; that flag is the one the context's Map sets, so a texture mapped either way
    // cannot be mapped again until unmapped.
    if (TakeInjectedFailure(InjectedFailure::kMap)) return E_FAIL;
    if (mapped_.exchange(true)) return E_INVALIDARG;
    locked_rect->Pitch = static_cast<int32_t>(pitch_);
    locked_rect->pBits = data_.get();
    return S_OK;
  }
  HRESULT Unmap() override {
    // Unmapping a texture that is not mapped is reported here, unlike the context's Unmap, which
    // ignores it.
    if (!mapped_.exchange(false)) return DXGI_ERROR_INVALID_CALL;
    return S_OK;
  }

  bool CpuReadable() const {
    return desc_.Usage == D3D11_USAGE_STAGING && (desc_.CPUAccessFlags & D3D11_CPU_ACCESS_READ);
  }
  // True only when the flag changed; e.g. SetMapped(true) on an already mapped texture returns
  // false.
  bool SetMapped(bool mapped) { return mapped_.exchange(mapped) != mapped; }
  uint8_t* data() { return data_.get(); }
  UINT pitch() const { return pitch_; }
  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }

 private:
  ~Texture() = default;
  RefCount refs_;
  std::mutex device_mu_;
  ComPtr<ID3D11Device> device_;
  const D3D11_TEXTURE2D_DESC desc_;
  const UINT pitch_;
  std::unique_ptr<uint8_t[]> data_;
  std::atomic<bool> mapped_{false};
};

// Null for resources not made by this shim, which the context's methods treat as a no-op or
// E_INVALIDARG.
Texture* AsTexture(ID3D11Resource* resource) { return dynamic_cast<Texture*>(resource); }

// The immediate context lives inside its device and shares its reference count, so neither keeps
// the other alive in a cycle.
class DeviceContext final : public ID3D11DeviceContext {
 public:
  // `owner` is the enclosing Device; the context is a member of it and never outlives it.
  explicit DeviceContext(ID3D11Device* owner) : owner_(owner) {}
  ~DeviceContext() = default;
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsIid<IUnknown>(iid) || IsIid<ID3D11DeviceChild>(iid) || IsIid<ID3D11DeviceContext>(iid)) {
      *object = static_cast<ID3D11DeviceContext*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Counting goes to the device, so a held context keeps the whole device alive.
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  void GetDevice(ID3D11Device** device) override {
    if (device == nullptr) return;
    owner_->AddRef();
    *device = owner_;
  }

  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
    Texture* dst = AsTexture(destination);
    Texture* src = AsTexture(source);
    // Copying a texture onto itself does nothing.
    if (dst == nullptr || src == nullptr || dst == src) return;
    // As on a real device, a resource of another device is not usable here: nothing is copied.
    if (dst->Owner() != owner_ || src->Owner() != owner_) {
      if (!warned_foreign_.exchange(true)) {
        std::fprintf(stderr, "xo-idd-host: CopyResource with a texture of another device\n");
      }
      return;
    }
    const auto& d = dst->desc();
    const auto& s = src->desc();
    if (d.Width != s.Width || d.Height != s.Height || d.Format != s.Format) return;
    const std::size_t row_bytes = static_cast<std::size_t>(d.Width) * 4;
    // Rows are copied one by one at each texture's own pitch, Width x 4 bytes each, so padding
    // bytes stay as they were.
    for (UINT y = 0; y < d.Height; ++y) {
      std::memcpy(dst->data() + static_cast<std::size_t>(y) * dst->pitch(),
                  src->data() + static_cast<std::size_t>(y) * src->pitch(), row_bytes);
    }
  }
  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override {
    Texture* texture = AsTexture(resource);
    // Only a read map of subresource 0 without flags on a CPU-readable staging texture is
    // accepted.
    if (texture == nullptr || mapped == nullptr || subresource != 0 || map_flags != 0 ||
        map_type != D3D11_MAP_READ || !texture->CpuReadable()) {
      return E_INVALIDARG;
    }
    if (TakeInjectedFailure(InjectedFailure::kMap)) return E_FAIL;
    if (!texture->SetMapped(true)) return E_INVALIDARG;
    mapped->pData = texture->data();
    mapped->RowPitch = texture->pitch();
    // e.g. for 1920 x 1080 the row pitch is 7744 and DepthPitch is 7744 x 1080 = 8363520.
    mapped->DepthPitch = texture->pitch() * texture->desc().Height;
    return S_OK;
  }
  void Unmap(ID3D11Resource* resource, UINT subresource) override {
    Texture* texture = AsTexture(resource);
    // The flag is cleared whether or not it was set.
    if (texture != nullptr && subresource == 0) texture->SetMapped(false);
  }

 private:
  ID3D11Device* owner_;  // the device this context is part of
  std::atomic<bool> warned_foreign_{false};
};

class Device final : public ID3D11Device, public IDXGIDevice {
 public:
  // The framework's own device keeps making surfaces while the adapter is marked lost (the
  // driver's devices are the ones that fail).
  Device(IDXGIAdapter* adapter, bool framework_owned)
      : adapter_(adapter), context_(this), framework_owned_(framework_owned) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown maps to the ID3D11Device base, so identity through IUnknown uses that pointer.
    if (IsIid<IUnknown>(iid) || IsIid<ID3D11Device>(iid)) {
      *object = static_cast<ID3D11Device*>(this);
    } else if (IsIid<IDXGIObject>(iid) || IsIid<IDXGIDevice>(iid)) {
      *object = static_cast<IDXGIDevice*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                          const D3D11_SUBRESOURCE_DATA* initial_data,
                          ID3D11Texture2D** texture) override {
    if (texture == nullptr || desc == nullptr) return E_INVALIDARG;
    *texture = nullptr;
    // The loss check runs before the injection check, so a kCreateTexture count is not consumed
    // while the adapter is lost; the framework device skips both.
    if (!framework_owned_ && IsRenderAdapterLost()) return DXGI_ERROR_DEVICE_REMOVED;
    if (!framework_owned_ && TakeInjectedFailure(InjectedFailure::kCreateTexture)) {
      return E_OUTOFMEMORY;
    }
    // MipLevels of 0 and of 1 are both accepted and stored as 1 below.
    if (desc->Width == 0 || desc->Height == 0 || desc->Width > kMaxTextureSide ||
        desc->Height > kMaxTextureSide || desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM ||
        desc->MipLevels > 1 || desc->ArraySize != 1 || desc->SampleDesc.Count != 1) {
      return E_INVALIDARG;
    }
    if (desc->Usage == D3D11_USAGE_STAGING && desc->BindFlags != 0) return E_INVALIDARG;
    const UINT pitch = TexturePitch(desc->Width);
    // e.g. 1920 x 1080: pitch 7744, so 8363520 bytes.
    const std::size_t bytes = static_cast<std::size_t>(pitch) * desc->Height;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[bytes]);
    if (!data) return E_OUTOFMEMORY;
    // Padding bytes get a fixed non-zero pattern so a reader that ignores the pitch shows.
    std::memset(data.get(), 0xCD, bytes);
    if (initial_data != nullptr && initial_data->pSysMem != nullptr) {
      const std::size_t row_bytes = static_cast<std::size_t>(desc->Width) * 4;
      // The source pitch is checked only after allocation; a short pitch frees the buffer and
      // returns E_INVALIDARG.
      if (initial_data->SysMemPitch < row_bytes) return E_INVALIDARG;
      for (UINT y = 0; y < desc->Height; ++y) {
        std::memcpy(data.get() + static_cast<std::size_t>(y) * pitch,
                    static_cast<const uint8_t*>(initial_data->pSysMem) +
                        static_cast<std::size_t>(y) * initial_data->SysMemPitch,
                    row_bytes);
      }
    }
    D3D11_TEXTURE2D_DESC stored = *desc;
    stored.MipLevels = 1;
    // Texture's constructor adds a reference to this device; the texture's own count of 1 goes to
    // the caller.
    Texture* created = new (std::nothrow) Texture(this, stored, std::move(data));
    if (created == nullptr) return E_OUTOFMEMORY;
    // Only textures of driver devices are counted.
    if (!framework_owned_) g_driver_textures.fetch_add(1);
    *texture = created;
    return S_OK;
  }
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (context == nullptr) return;
    // The context's AddRef adds to this device's count.
    context_.AddRef();
    *context = &context_;
  }
  HRESULT GetDeviceRemovedReason() override {
    return IsRenderAdapterLost() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
  }
  // For a driver device this is the adapter passed to ShimD3D11CreateDevice or the one made there.
  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    if (adapter == nullptr) return E_POINTER;
    *adapter = adapter_.Get();
    if (*adapter) (*adapter)->AddRef();
    return S_OK;
  }

 private:
  ~Device() = default;
  RefCount refs_;
  ComPtr<IDXGIAdapter> adapter_;
  DeviceContext context_;
  const bool framework_owned_;
};

// The framework's own device, which owns the swap chains' surfaces; made once, kept for the
// process's life.
ID3D11Device* FrameworkDevice() {
  // Made once even with concurrent first calls, as function-local statics are. The adapter's count
  // goes 1, then 2 when the Device's ComPtr holds it, then back to 1, so the device is its only
  // owner; the device's count is never dropped, so it lives until exit.
  static ID3D11Device* device = [] {
    Adapter* adapter = new Adapter();
    Device* created = new Device(adapter, true);
    adapter->Release();
    return static_cast<ID3D11Device*>(created);
  }();
  return device;
}

}  // namespace

void SetRenderAdapterLost(bool lost) { g_adapter_lost.store(lost); }

// Replaces the remaining count for that kind rather than adding to it; negative counts become 0.
void InjectFailures(InjectedFailure what, int count) {
  g_injected[static_cast<int>(what)].store(count > 0 ? count : 0);
}

bool TakeInjectedFailure(InjectedFailure what) {
  std::atomic<int>& left = g_injected[static_cast<int>(what)];
  int value = left.load();
  // compare_exchange_weak reloads `value` when another thread changed it, so each injected failure
  // is taken by exactly one caller; e.g. after InjectFailures(kMap, 2) the next two maps fail and
  // the third succeeds.
  while (value > 0) {
    if (left.compare_exchange_weak(value, value - 1)) return true;
  }
  return false;
}
bool IsRenderAdapterLost() { return g_adapter_lost.load(); }

// Rounds Width x 4 up to a multiple of 256 and adds 64: width 1920 gives 7680 + 64 = 7744, width
// 100 gives 512 + 64 = 576.
UINT TexturePitch(UINT width) { return ((width * 4 + 255) / 256) * 256 + 64; }

HRESULT ShimCreateDXGIFactory2(UINT flags, REFIID iid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  if (flags != 0) return E_INVALIDARG;
  Factory* created = new (std::nothrow) Factory();
  if (created == nullptr) return E_OUTOFMEMORY;
  // The factory's creation reference is dropped after QueryInterface, so an unsupported iid
  // deletes it and returns E_NOINTERFACE.
  HRESULT hr = created->QueryInterface(iid, factory);
  created->Release();
  return hr;
}

// Flags and feature levels are ignored; success always reports 11_1.
HRESULT ShimD3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software,
                              UINT /*flags*/, const D3D_FEATURE_LEVEL* /*feature_levels*/,
                              UINT /*levels*/, UINT sdk_version, ID3D11Device** device,
                              D3D_FEATURE_LEVEL* feature_level, ID3D11DeviceContext** context) {
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  if (sdk_version != D3D11_SDK_VERSION || software != nullptr) return E_INVALIDARG;
  if (adapter != nullptr && driver_type != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
  if (adapter == nullptr && driver_type != D3D_DRIVER_TYPE_HARDWARE) return E_INVALIDARG;
  // Loss is checked after the argument checks but before the injected kCreateDevice failure and
  // the adapter's type check.
  if (IsRenderAdapterLost()) return DXGI_ERROR_DEVICE_REMOVED;
  if (TakeInjectedFailure(InjectedFailure::kCreateDevice)) return E_FAIL;
  // Holds a reference on the caller's adapter for this call only; the Device takes its own.
  ComPtr<IDXGIAdapter> chosen(adapter);
  if (!chosen) {
    Adapter* created = new (std::nothrow) Adapter();
    if (created == nullptr) return E_OUTOFMEMORY;
    // Attach takes the new adapter's creation reference without adding one.
    chosen.Attach(created);
  } else if (dynamic_cast<Adapter*>(adapter) == nullptr) {
    return E_INVALIDARG;
  }
  Device* created = new (std::nothrow) Device(chosen.Get(), false);
  if (created == nullptr) return E_OUTOFMEMORY;
  if (feature_level) *feature_level = D3D_FEATURE_LEVEL_11_1;
  // The context reference counts on the device, so when `device` is null but `context` is not, the
  // Release below leaves the device alive through the context.
  if (context) created->GetImmediateContext(context);
  if (device) {
    *device = created;
  } else {
    created->Release();
  }
  return S_OK;
}

// Surfaces come from the framework device, so loss and injected texture failures never affect
// them; null for a zero or oversized size, and the caller owns the returned reference.
ID3D11Texture2D* CreateSurfaceTexture(UINT width, UINT height) {
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  ID3D11Texture2D* texture = nullptr;
  HRESULT hr = FrameworkDevice()->CreateTexture2D(&desc, nullptr, &texture);
  return SUCCEEDED(hr) ? texture : nullptr;
}

// Zeroed bits for a texture this shim did not make; the data pointer stays valid only while the
// texture lives.
TextureBits GetTextureBits(ID3D11Texture2D* texture) {
  Texture* t = dynamic_cast<Texture*>(texture);
  if (t == nullptr) return {};
  return {t->data(), t->pitch(), t->desc().Width, t->desc().Height};
}

// True for any shim device, the framework's included.
bool IsRenderAdapterDevice(IDXGIDevice* device) { return dynamic_cast<Device*>(device) != nullptr; }

bool OpenSurfaceOn(ID3D11Texture2D* surface, IDXGIDevice* device) {
  Texture* texture = dynamic_cast<Texture*>(surface);
  Device* owner = dynamic_cast<Device*>(device);
  if (texture == nullptr || owner == nullptr) return false;
  // MoveTo drops the texture's reference on its old device and takes one on `owner`, after which
  // only `owner`'s context copies it.
  texture->MoveTo(owner);
  return true;
}

int64_t LiveShimObjects() { return g_live_objects.load(); }

int64_t DriverTexturesCreated() { return g_driver_textures.load(); }

}  // namespace iddhost
