/*
 * Stands in for the IddCx/WDF framework and for Direct3D 11/DXGI, so the driver's entry and
 * callbacks run inside a test process. Load hands the driver the function table from Table().
 * AddDevice, StartDevice and RemoveDevice then drive its PnP callbacks on one "pnp" TaskQueue
 * thread, and each arrived monitor gets a "display" queue that queries target modes, commits modes
 * and assigns or unassigns swap chains. All framework objects live in State under one mutex, whose
 * condition variable wakes WaitFor. Present puts a drawn texture on the active swap chain, and
 * FwReleaseAndAcquire hands that texture to the driver; counters from failures() make chosen calls
 * fail a set number of times.
 */
#include "tests/driver/device/fake-framework.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/iddcx/iddcx-binding.h"
#include "platform/win32/sync.h"

namespace xo::test {
namespace {

// The only adapter LUID the fakes know: it is given to the driver on swap chain assignment and on
// arrival, and EnumAdapterByLuid finds nothing for any other LUID.
constexpr LUID kFakeRenderLuid = {0x1234u, 0};
// Each fake D3D/DXGI constructor adds one and each destructor removes one, so LiveD3DObjects
// returns to its earlier value only once every reference has been released.
std::atomic<int64_t> g_live_d3d{0};
// Counts only textures made through CreateTexture2D; surfaces made by PresentOn are not counted.
std::atomic<int> g_textures_created{0};
// Appended to each logged call as name@role; a TaskQueue thread sets its own role when it starts,
// and any other thread logs as other.
thread_local const char* t_role = "other";

// ---------------------------------------------------------------------------------------------
// A thread that runs posted tasks in order.

class TaskQueue final {
 public:
  // thread_ is declared last, so role_, the mutex and the deque are built before the new thread
  // enters Run.
  explicit TaskQueue(const char* role) : role_(role), thread_([this] { Run(); }) {}
  ~TaskQueue() { Stop(); }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Once Stop has been called, posted tasks are dropped without running.
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // On the queue's own thread the task runs inline, because waiting for it there would never end.
  // On any other thread the wait also ends once the queue is stopped and drained, so a task that
  // Post dropped after Stop does not block the caller.
  void PostAndWait(std::function<void()> task) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      task();
      return;
    }
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    Post([&] {
      task();
      std::lock_guard<std::mutex> lock(done_mu);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done_mu);
    done_cv.wait(lock, [&] { return done || Stopped(); });
  }
  // Run keeps taking tasks until the deque is empty, so tasks posted before Stop still run.
  // Joining is skipped when a task calls Stop on its own queue, because a thread cannot join
  // itself.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  }

 private:
  bool Stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_ && tasks_.empty();
  }
  // Each task runs outside mu, so it can post further tasks; the loop returns only when the queue
  // is stopping and no task is left.
  void Run() {
    t_role = role_;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const char* role_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Direct3D / DXGI fakes.

#define XO_FAKE_REFCOUNT                                       \
  ULONG AddRef() override { return ++refs_; }                  \
  ULONG Release() override {                                   \
    const ULONG left = --refs_;                                \
    if (left == 0) delete this;                                \
    return left;                                               \
  }                                                            \
  std::atomic<ULONG> refs_{1};

// One object answers as the D3D11 texture, the DXGI surface and the DXGI resource, so the driver
// can move between these interfaces through QueryInterface and reach the same pixels_ buffer.
class FakeTexture final : public ID3D11Texture2D, public IDXGISurface, public IDXGIResource {
 public:
  FakeTexture(UINT width, UINT height, bool mappable)
      : width_(width),
        height_(height),
        pitch_((width * 4 + 255) / 256 * 256 + 64),
        mappable_(mappable),
        pixels_(static_cast<size_t>(pitch_) * height, 0) {
    ++g_live_d3d;
  }
  // Only the surface queries can be made to fail; every success adds a reference that the caller
  // must release.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    switch (iid.value) {
      case IUnknown::kIid:
      case ID3D11DeviceChild::kIid:
      case ID3D11Resource::kIid:
      case ID3D11Texture2D::kIid:
        *object = static_cast<ID3D11Texture2D*>(this);
        break;
      case IDXGIObject::kIid:
      case IDXGISurface::kIid:
        // While the counter is above zero, each query fails and counts it down. The first call
        // that sees 0 passes and stores 0, so a count of 2 fails exactly two queries and the
        // counter does not stay negative. Map, CreateTexture2D, acquire and device creation use
        // the same pattern.
        if (FakeFramework::Instance().failures().surface_query.fetch_sub(1) > 0) {
          *object = nullptr;
          return E_NOINTERFACE;
        }
        FakeFramework::Instance().failures().surface_query.store(0);
        *object = static_cast<IDXGISurface*>(this);
        break;
      case IDXGIResource::kIid:
        *object = static_cast<IDXGIResource*>(this);
        break;
      default:
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Starts at one reference, owned by the creator, and deletes itself when the count reaches zero;
  // this is why the destructors are private.
  XO_FAKE_REFCOUNT
  void GetDevice(ID3D11Device** device) override { *device = nullptr; }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    *desc = D3D11_TEXTURE2D_DESC{};
    desc->Width = width_;
    desc->Height = height_;
    desc->MipLevels = 1;
    desc->ArraySize = 1;
    desc->Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc->SampleDesc.Count = 1;
    // A mappable texture reports staging usage with CPU read access, and any other texture reports
    // default usage, matching how CreateTexture2D decides mappable.
    desc->Usage = mappable_ ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
    desc->CPUAccessFlags = mappable_ ? D3D11_CPU_ACCESS_READ : 0;
  }
  HRESULT GetDesc(DXGI_SURFACE_DESC* desc) override {
    desc->Width = width_;
    desc->Height = height_;
    desc->Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc->SampleDesc.Count = 1;
    desc->SampleDesc.Quality = 0;
    return S_OK;
  }
  HRESULT Map(DXGI_MAPPED_RECT* rect, UINT flags) override {
    if (FakeFramework::Instance().failures().map.fetch_sub(1) > 0) return E_FAIL;
    FakeFramework::Instance().failures().map.store(0);
    // Past the injected failures, mapping succeeds only for a mappable texture that is not already
    // mapped, and only with DXGI_MAP_READ. The rect points straight into pixels_ with the padded
    // pitch.
    if (!mappable_ || mapped_ || flags != DXGI_MAP_READ) return E_INVALIDARG;
    mapped_ = true;
    rect->pBits = pixels_.data();
    rect->Pitch = static_cast<int32_t>(pitch_);
    return S_OK;
  }
  HRESULT Unmap() override {
    // Unmap without an earlier Map is rejected.
    if (!mapped_) return E_INVALIDARG;
    mapped_ = false;
    return S_OK;
  }

  UINT width() const { return width_; }
  UINT height() const { return height_; }
  UINT pitch() const { return pitch_; }
  uint8_t* pixels() { return pixels_.data(); }

 private:
  ~FakeTexture() { --g_live_d3d; }
  const UINT width_;
  const UINT height_;
  const UINT pitch_;
  const bool mappable_;
  bool mapped_ = false;
  std::vector<uint8_t> pixels_;
};

class FakeDxgiAdapter final : public IDXGIAdapter1 {
 public:
  FakeDxgiAdapter() { ++g_live_d3d; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid.value == IUnknown::kIid || iid.value == IDXGIObject::kIid ||
        iid.value == IDXGIAdapter::kIid || iid.value == IDXGIAdapter1::kIid) {
      *object = static_cast<IDXGIAdapter1*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  XO_FAKE_REFCOUNT
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    *desc = DXGI_ADAPTER_DESC1{};
    // Only the LUID is filled in; every other field of the description stays zeroed.
    desc->AdapterLuid = kFakeRenderLuid;
    return S_OK;
  }

 private:
  ~FakeDxgiAdapter() { --g_live_d3d; }
};

class FakeFactory final : public IDXGIFactory5 {
 public:
  FakeFactory() { ++g_live_d3d; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid.value == IUnknown::kIid || iid.value == IDXGIObject::kIid ||
        iid.value == IDXGIFactory5::kIid) {
      *object = static_cast<IDXGIFactory5*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  XO_FAKE_REFCOUNT
  HRESULT EnumAdapterByLuid(LUID luid, REFIID iid, void** adapter) override {
    *adapter = nullptr;
    if (luid != kFakeRenderLuid) return DXGI_ERROR_NOT_FOUND;
    // The new adapter starts with one reference. QueryInterface adds the caller's reference and
    // Release drops the creator's, so on success the caller holds the only reference, and on
    // failure the adapter is deleted at once.
    auto* a = new FakeDxgiAdapter();
    const HRESULT hr = a->QueryInterface(iid, adapter);
    a->Release();
    return hr;
  }

 private:
  ~FakeFactory() { --g_live_d3d; }
};

class FakeContext final : public ID3D11DeviceContext {
 public:
  FakeContext() { ++g_live_d3d; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid.value == IUnknown::kIid || iid.value == ID3D11DeviceChild::kIid ||
        iid.value == ID3D11DeviceContext::kIid) {
      *object = static_cast<ID3D11DeviceContext*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  XO_FAKE_REFCOUNT
  void GetDevice(ID3D11Device** device) override { *device = nullptr; }
  // Copies only between two FakeTextures of equal size, and silently does nothing otherwise. Each
  // row moves width * 4 bytes using each texture's own pitch, so the padding bytes are left
  // untouched.
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
    auto* dst = dynamic_cast<FakeTexture*>(destination);
    auto* src = dynamic_cast<FakeTexture*>(source);
    if (dst == nullptr || src == nullptr || dst->width() != src->width() ||
        dst->height() != src->height()) {
      return;
    }
    for (UINT row = 0; row < src->height(); ++row) {
      std::memcpy(dst->pixels() + static_cast<size_t>(row) * dst->pitch(),
                  src->pixels() + static_cast<size_t>(row) * src->pitch(), src->width() * 4u);
    }
  }
  // The context offers no CPU access; a mappable texture is read through its own IDXGISurface Map.
  HRESULT Map(ID3D11Resource*, UINT, D3D11_MAP, UINT, D3D11_MAPPED_SUBRESOURCE*) override {
    return E_NOTIMPL;
  }
  void Unmap(ID3D11Resource*, UINT) override {}

 private:
  ~FakeContext() { --g_live_d3d; }
};

class FakeDevice final : public ID3D11Device, public IDXGIDevice {
 public:
  // Answers as both the D3D11 device and the DXGI device, and holds one reference to its immediate
  // context for its whole life.
  FakeDevice() : context_(new FakeContext()) { ++g_live_d3d; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    switch (iid.value) {
      case IUnknown::kIid:
      case ID3D11Device::kIid:
        *object = static_cast<ID3D11Device*>(this);
        break;
      case IDXGIObject::kIid:
      case IDXGIDevice::kIid:
        *object = static_cast<IDXGIDevice*>(this);
        break;
      default:
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  XO_FAKE_REFCOUNT
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA*,
                          ID3D11Texture2D** texture) override {
    *texture = nullptr;
    if (FakeFramework::Instance().failures().create_texture.fetch_sub(1) > 0) {
      return E_OUTOFMEMORY;
    }
    FakeFramework::Instance().failures().create_texture.store(0);
    // Accepts sizes from 1 to 16384 in each dimension, and only the B8G8R8A8 format.
    if (desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
      return E_INVALIDARG;
    }
    // Only a staging texture with CPU read access can be mapped later.
    const bool mappable =
        desc->Usage == D3D11_USAGE_STAGING && (desc->CPUAccessFlags & D3D11_CPU_ACCESS_READ) != 0;
    *texture = new FakeTexture(desc->Width, desc->Height, mappable);
    ++g_textures_created;
    return S_OK;
  }
  // Returns the same context each time, with a reference added for the caller.
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    context_->AddRef();
    *context = context_;
  }
  HRESULT GetDeviceRemovedReason() override { return S_OK; }
  // Makes a new adapter on each call; the caller owns its single reference.
  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    *adapter = new FakeDxgiAdapter();
    return S_OK;
  }

 private:
  ~FakeDevice() {
    // Drops the reference taken in the constructor; the context is deleted once no caller still
    // holds it.
    context_->Release();
    --g_live_d3d;
  }
  FakeContext* context_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Framework objects.

struct FakeFramework::State {
  // Each framework handle given to the driver is a pointer to one of these, cast to the handle
  // type. kind tells the four object types apart, because the handles themselves are opaque.
  struct Object {
    enum Kind { kDevice, kAdapter, kMonitor, kSwapChain } kind;
    // One zero-filled buffer per context type, returned by FwGetContext.
    std::map<const WDF_OBJECT_CONTEXT_TYPE_INFO*, std::unique_ptr<uint8_t[]>> contexts;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    // Set by RunCleanup, so the cleanup callback runs at most once.
    bool cleaned = false;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
  };
  struct Device;
  struct Adapter;
  struct SwapChain;
  struct Monitor : Object {
    Monitor() : Object(kMonitor) {}
    Adapter* adapter = nullptr;
    FakeMonitorState st;
    // Created on arrival, and reset or stopped when the monitor is cleaned up; target-mode queries
    // and swap chain assignment run on it.
    std::unique_ptr<TaskQueue> display;
    SwapChain* swap_chain = nullptr;
  };
  struct SwapChain : Object {
    SwapChain() : Object(kSwapChain) {}
    Monitor* monitor = nullptr;
    // Auto-reset event that PresentOn sets for each new frame.
    win32::HANDLE event = nullptr;
    bool assigned = false;
    bool deleted = false;
    bool device_set = false;
    // Holds one reference to the newest presented frame; fresh stays true until
    // FwReleaseAndAcquire hands that frame out.
    FakeTexture* latest = nullptr;
    bool fresh = false;
  };
  struct Adapter : Object {
    Adapter() : Object(kAdapter) {}
    Device* device = nullptr;
    bool init_finished = false;
    std::vector<Monitor*> monitors;
  };
  // Built by AddDevice and passed to the driver as its PWDFDEVICE_INIT; the init calls fill it in
  // until WdfDeviceCreate copies it into a Device.
  struct DeviceInit {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    IDD_CX_CLIENT_CONFIG config;
    bool configured = false;
  };
  struct Device : Object {
    Device() : Object(kDevice) {}
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    IDD_CX_CLIENT_CONFIG config;
    Adapter* adapter = nullptr;
    // Set first by RemoveDevice; from then on MonitorCreate fails and ActiveMonitor skips this
    // device's monitors.
    bool removing = false;
  };

  // mu guards every field and object here; cv is notified on each change that WaitFor may be
  // waiting for.
  std::mutex mu;
  std::condition_variable cv;
  PFN_WDF_DRIVER_DEVICE_ADD device_add = nullptr;
  bool loaded = false;
  NTSTATUS load_status = STATUS_UNSUCCESSFUL;
  // Deleting or removing an object only sets flags, so a handle stays usable afterwards.
  std::vector<std::unique_ptr<Object>> objects;  // kept for the process's life
  std::vector<std::unique_ptr<DeviceInit>> inits;
  // Logged framework calls, in order and each as name@role, returned by Calls.
  std::vector<std::string> calls;
  std::vector<std::string> debug_lines;
  int monitors_created = 0;
  int frames_acquired = 0;
  // Runs device add, D0 entry, adapter init finished and removal in the order they are posted.
  TaskQueue pnp{"pnp"};

  // Every caller already holds mu, which guards objects.
  template <typename T>
  T* New() {
    auto object = std::make_unique<T>();
    T* raw = object.get();
    objects.push_back(std::move(object));
    return raw;
  }
  void Log(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(name + "@" + t_role);
    cv.notify_all();
  }
  void Changed() {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
};

namespace {

using State = FakeFramework::State;

State& S() { return FakeFramework::Instance().state(); }

// Allocates a zero-filled context of at least one byte, so a zero-size type still gets a non-null
// pointer; a second context of the same type replaces the first. The cleanup callback is recorded
// even when no context type is given.
void SetContexts(State::Object* object, const WDF_OBJECT_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return;
  if (attributes->ContextTypeInfo != nullptr) {
    const size_t size = std::max<size_t>(attributes->ContextTypeInfo->ContextSize, 1);
    object->contexts[attributes->ContextTypeInfo] = std::make_unique<uint8_t[]>(size);
  }
  object->cleanup = attributes->EvtCleanupCallback;
}

// The callback runs outside mu, because a callback that calls back into any function taking the
// non-recursive mu would otherwise deadlock. The object pointer itself is passed as the handle.
void RunCleanup(State::Object* object) {
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (object->cleaned) return;
    object->cleaned = true;
    cleanup = object->cleanup;
  }
  if (cleanup != nullptr) cleanup(object);
}

State::Object* AsObject(void* handle) { return static_cast<State::Object*>(handle); }

FakeMode ToFakeMode(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
  FakeMode m;
  m.width = s.activeSize.cx;
  m.height = s.activeSize.cy;
  // Integer refresh: 144000/1000 gives 144 and 60000/1001 gives 59; a zero denominator gives 0.
  m.refresh = s.vSyncFreq.Denominator != 0 ? s.vSyncFreq.Numerator / s.vSyncFreq.Denominator : 0;
  m.vsync_divider = s.AdditionalSignalInfo.vSyncFreqDivider;
  m.pixel_rate = s.pixelRate;
  m.hsync = s.hSyncFreq.Numerator;
  return m;
}

// On the monitor's display thread.
void AssignNewSwapChain(State::Monitor* monitor) {
  State& s = S();
  State::SwapChain* chain = nullptr;
  IDD_CX_CLIENT_CONFIG config;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // A monitor that departed before this task ran gets no new chain.
    if (monitor->st.departed) return;
    chain = s.New<State::SwapChain>();
    chain->monitor = monitor;
    chain->event = win32::CreateEvent(false, false);
    chain->assigned = true;
    monitor->swap_chain = chain;
    ++monitor->st.swap_chains_assigned;
    // Copied under mu so that the driver's callback can be called after the lock is released.
    config = monitor->adapter->device->config;
  }
  s.Log("AssignSwapChain");
  IDARG_IN_SETSWAPCHAIN in;
  in.hSwapChain = reinterpret_cast<IDDCX_SWAPCHAIN>(static_cast<State::Object*>(chain));
  // The driver is given the chain's own event, which PresentOn sets for each frame.
  in.hNextSurfaceAvailable = chain->event;
  in.RenderAdapterLuid = kFakeRenderLuid;
  config.EvtIddCxMonitorAssignSwapChain(
      reinterpret_cast<IDDCX_MONITOR>(static_cast<State::Object*>(monitor)), &in);
  s.Changed();
}

// On the monitor's display thread: unassigns its swap chain (when any) and commits.
void UnassignSwapChain(State::Monitor* monitor) {
  State& s = S();
  IDD_CX_CLIENT_CONFIG config;
  State::SwapChain* chain = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Cleared under mu before the callback, so a delete of this chain no longer triggers a
    // reassignment.
    chain = monitor->swap_chain;
    monitor->swap_chain = nullptr;
    if (chain != nullptr) chain->assigned = false;
    config = monitor->adapter->device->config;
  }
  IDDCX_MONITOR handle = reinterpret_cast<IDDCX_MONITOR>(static_cast<State::Object*>(monitor));
  if (chain != nullptr) {
    s.Log("UnassignSwapChain");
    config.EvtIddCxMonitorUnassignSwapChain(handle);
  }
  // Modes are committed even when no chain was assigned.
  s.Log("CommitModes");
  IDARG_IN_COMMITMODES commit;
  config.EvtIddCxAdapterCommitModes(
      reinterpret_cast<IDDCX_ADAPTER>(static_cast<State::Object*>(monitor->adapter)), &commit);
  s.Changed();
}

// ---------------------------------------------------------------------------------------------
// The framework table.

NTSTATUS FwBindDriverServices(const IddCxDriverServices*) { return STATUS_SUCCESS; }

NTSTATUS FwWdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                           PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
  // Only the device-add callback is kept; Load must have run this before AddDevice can reach the
  // driver.
  if (config == nullptr || config->EvtDriverDeviceAdd == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(S().mu);
  S().device_add = config->EvtDriverDeviceAdd;
  if (driver != nullptr) *driver = nullptr;
  return STATUS_SUCCESS;
}

void FwSetPnpPower(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
  // The init handle is a DeviceInit made by AddDevice, not a real WDF structure.
  reinterpret_cast<State::DeviceInit*>(init)->pnp = *callbacks;
}

NTSTATUS FwIddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* config) {
  // All six callbacks are required; without a successful config, WdfDeviceCreate fails with
  // STATUS_INVALID_DEVICE_STATE.
  if (config->EvtIddCxParseMonitorDescription == nullptr ||
      config->EvtIddCxMonitorQueryTargetModes == nullptr ||
      config->EvtIddCxAdapterCommitModes == nullptr ||
      config->EvtIddCxMonitorAssignSwapChain == nullptr ||
      config->EvtIddCxMonitorUnassignSwapChain == nullptr ||
      config->EvtIddCxAdapterInitFinished == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* device_init = reinterpret_cast<State::DeviceInit*>(init);
  device_init->config = *config;
  device_init->configured = true;
  return STATUS_SUCCESS;
}

NTSTATUS FwWdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                           WDFDEVICE* device) {
  auto* device_init = reinterpret_cast<State::DeviceInit*>(*init);
  if (!device_init->configured) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard<std::mutex> lock(S().mu);
  // The init is consumed: its callbacks and config are copied into the new Device, and *init is
  // set to null.
  State::Device* d = S().New<State::Device>();
  d->pnp = device_init->pnp;
  d->config = device_init->config;
  SetContexts(d, attributes);
  *init = nullptr;
  *device = reinterpret_cast<WDFDEVICE>(static_cast<State::Object*>(d));
  return STATUS_SUCCESS;
}

void* FwGetContext(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
  // Returns null for a null object, or for a type that was never attached.
  if (object == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(S().mu);
  auto& contexts = AsObject(object)->contexts;
  auto it = contexts.find(type);
  return it == contexts.end() ? nullptr : it->second.get();
}

void FwWdfObjectDelete(WDFOBJECT object) {
  State& s = S();
  State::Monitor* reassign = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    State::Object* o = AsObject(object);
    // Only swap chains are deleted here; deleting an object of any other kind is ignored.
    if (o->kind != State::Object::kSwapChain) return;
    auto* chain = static_cast<State::SwapChain*>(o);
    if (chain->deleted) {
      // A second delete is recorded in calls as SwapChainDeletedTwice, so tests can see it, and
      // changes nothing else.
      s.calls.push_back("SwapChainDeletedTwice@" + std::string(t_role));
      return;
    }
    chain->deleted = true;
    ++chain->monitor->st.swap_chains_deleted;
    // The reference to the unacquired frame is released along with the chain.
    if (chain->latest != nullptr) {
      chain->latest->Release();
      chain->latest = nullptr;
    }
    State::Monitor* monitor = chain->monitor;
    // As the OS does: a swap chain given back while still assigned to an active monitor is
    // replaced by a new assignment.
    if (chain->assigned && monitor->swap_chain == chain && monitor->st.arrived &&
        !monitor->st.departed) {
      chain->assigned = false;
      monitor->swap_chain = nullptr;
      reassign = monitor;
    }
    s.cv.notify_all();
  }
  // Posted rather than run, so the new assignment happens later, on the display thread and outside
  // mu; a monitor without a display queue gets no replacement.
  if (reassign != nullptr && reassign->display) {
    reassign->display->Post([reassign] { AssignNewSwapChain(reassign); });
  }
}

NTSTATUS FwIddCxDeviceInitialize(WDFDEVICE) { return STATUS_SUCCESS; }

NTSTATUS FwAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out) {
  if (in == nullptr || out == nullptr || in->WdfDevice == nullptr || in->pCaps == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(S().mu);
  auto* device = static_cast<State::Device*>(AsObject(in->WdfDevice));
  // Each device gets one adapter; a second call fails with STATUS_INVALID_DEVICE_STATE.
  if (device->adapter != nullptr) return STATUS_INVALID_DEVICE_STATE;
  State::Adapter* adapter = S().New<State::Adapter>();
  adapter->device = device;
  SetContexts(adapter, in->ObjectAttributes);
  device->adapter = adapter;
  out->AdapterObject = reinterpret_cast<IDDCX_ADAPTER>(static_cast<State::Object*>(adapter));
  return STATUS_SUCCESS;
}

NTSTATUS FwMonitorCreate(IDDCX_ADAPTER adapter_handle, const IDARG_IN_MONITORCREATE* in,
                         IDARG_OUT_MONITORCREATE* out) {
  State& s = S();
  auto* adapter = static_cast<State::Adapter*>(AsObject(adapter_handle));
  std::vector<State::Monitor*> departed;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Checks run in this order: a removed device, an adapter whose init has not finished, then bad
    // input, including descriptions over 4096 bytes.
    if (adapter->device->removing) return STATUS_DEVICE_REMOVED;
    if (!adapter->init_finished) return STATUS_INVALID_DEVICE_STATE;
    if (in == nullptr || in->pMonitorInfo == nullptr ||
        in->pMonitorInfo->MonitorDescription.DataSize > 4096) {
      return STATUS_INVALID_PARAMETER;
    }
    for (State::Monitor* m : adapter->monitors) {
      // Only departed monitors that are not yet cleaned up are collected; their cleanup runs
      // outside mu below.
      if (m->st.departed && !m->cleaned) departed.push_back(m);
    }
  }
  // Departed monitors go when the next one is created.
  for (State::Monitor* m : departed) {
    RunCleanup(m);
    // Resetting the queue stops and joins its thread before the new monitor is made.
    m->display.reset();
  }
  std::lock_guard<std::mutex> lock(s.mu);
  State::Monitor* monitor = s.New<State::Monitor>();
  monitor->adapter = adapter;
  const auto& description = in->pMonitorInfo->MonitorDescription;
  const auto* bytes = static_cast<const uint8_t*>(description.pData);
  // A null data pointer leaves the description empty.
  if (bytes != nullptr) monitor->st.description.assign(bytes, bytes + description.DataSize);
  monitor->st.container = in->pMonitorInfo->MonitorContainerId;
  SetContexts(monitor, in->ObjectAttributes);
  adapter->monitors.push_back(monitor);
  ++s.monitors_created;
  out->MonitorObject = reinterpret_cast<IDDCX_MONITOR>(static_cast<State::Object*>(monitor));
  return STATUS_SUCCESS;
}

NTSTATUS FwMonitorArrival(IDDCX_MONITOR handle, IDARG_OUT_MONITORARRIVAL* out) {
  State& s = S();
  auto* monitor = static_cast<State::Monitor*>(AsObject(handle));
  IDD_CX_CLIENT_CONFIG config;
  std::vector<uint8_t> description;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // A monitor arrives once, and only while no other monitor of the adapter is active.
    if (monitor->st.arrived || monitor->st.departed) return STATUS_INVALID_DEVICE_STATE;
    for (State::Monitor* m : monitor->adapter->monitors) {
      if (m->st.arrived && !m->st.departed) return STATUS_INVALID_PARAMETER;
    }
    config = monitor->adapter->device->config;
    description = monitor->st.description;
  }
  // Parse on this thread: first for the count, then with room for it.
  s.Log("ParseMonitorDescription");
  IDARG_IN_PARSEMONITORDESCRIPTION parse_in;
  parse_in.MonitorDescription.Size = sizeof(parse_in.MonitorDescription);
  parse_in.MonitorDescription.Type = IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
  parse_in.MonitorDescription.DataSize = static_cast<ULONG>(description.size());
  parse_in.MonitorDescription.pData = description.data();
  IDARG_OUT_PARSEMONITORDESCRIPTION parse_out;
  NTSTATUS status = config.EvtIddCxParseMonitorDescription(&parse_in, &parse_out);
  if (!NT_SUCCESS(status)) return status;
  // The first parse only reports the count. Zero modes is rejected before the second parse fills
  // the buffer, and a failed parse leaves the monitor not arrived.
  std::vector<IDDCX_MONITOR_MODE> modes(parse_out.MonitorModeBufferOutputCount);
  if (modes.empty()) return STATUS_INVALID_PARAMETER;
  parse_in.MonitorModeBufferInputCount = static_cast<UINT>(modes.size());
  parse_in.pMonitorModes = modes.data();
  status = config.EvtIddCxParseMonitorDescription(&parse_in, &parse_out);
  if (!NT_SUCCESS(status)) return status;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& m : modes) monitor->st.monitor_modes.push_back(ToFakeMode(m.MonitorVideoSignalInfo));
    monitor->st.arrived = true;
    // The display queue exists only from arrival on, so departure and reassignment need an arrived
    // monitor.
    monitor->display = std::make_unique<TaskQueue>("display");
    s.cv.notify_all();
  }
  if (out != nullptr) {
    out->OsAdapterLuid = kFakeRenderLuid;
    out->OsTargetId = 0;
  }
  // Runs after this function returns: the target modes, the first commit and the first swap chain
  // all come later on the display thread, which is why callers wait for an assignment.
  monitor->display->Post([monitor, config, handle] {
    State& st = S();
    st.Log("QueryTargetModes");
    IDARG_IN_QUERYTARGETMODES query_in;
    IDARG_OUT_QUERYTARGETMODES query_out;
    config.EvtIddCxMonitorQueryTargetModes(handle, &query_in, &query_out);
    std::vector<IDDCX_TARGET_MODE> targets(query_out.TargetModeBufferOutputCount);
    query_in.TargetModeBufferInputCount = static_cast<UINT>(targets.size());
    query_in.pTargetModes = targets.data();
    // Same two-pass pattern as the parse: first a count, then a buffer of that size.
    config.EvtIddCxMonitorQueryTargetModes(handle, &query_in, &query_out);
    {
      std::lock_guard<std::mutex> lock(st.mu);
      for (const auto& t : targets) {
        monitor->st.target_modes.push_back(
            ToFakeMode(t.TargetVideoSignalInfo.targetVideoSignalInfo));
      }
      // The monitor's current size comes from the first target mode; Present uses it when no size
      // is given.
      if (!monitor->st.target_modes.empty()) {
        monitor->st.width = monitor->st.target_modes[0].width;
        monitor->st.height = monitor->st.target_modes[0].height;
      }
    }
    st.Log("CommitModes");
    IDARG_IN_COMMITMODES commit;
    config.EvtIddCxAdapterCommitModes(
        reinterpret_cast<IDDCX_ADAPTER>(static_cast<State::Object*>(monitor->adapter)), &commit);
    AssignNewSwapChain(monitor);
  });
  return STATUS_SUCCESS;
}

NTSTATUS FwMonitorDeparture(IDDCX_MONITOR handle) {
  State& s = S();
  auto* monitor = static_cast<State::Monitor*>(AsObject(handle));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Only an arrived monitor that has not yet departed can depart.
    if (!monitor->st.arrived || monitor->st.departed) return STATUS_INVALID_DEVICE_STATE;
    monitor->st.departed = true;
    s.cv.notify_all();
  }
  s.Log("MonitorDeparture");
  // Blocks until the chain is unassigned and the modes are committed on the display thread.
  monitor->display->PostAndWait([monitor] { UnassignSwapChain(monitor); });
  return STATUS_SUCCESS;
}

HRESULT FwSwapChainSetDevice(IDDCX_SWAPCHAIN handle, const IDARG_IN_SWAPCHAINSETDEVICE* in) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* chain = static_cast<State::SwapChain*>(AsObject(handle));
  // A deleted or unassigned chain reports access lost before the device is checked.
  if (chain->deleted || !chain->assigned) return DXGI_ERROR_ACCESS_LOST;
  // Only a device made by FwCreateDevice is accepted.
  if (in == nullptr || dynamic_cast<FakeDevice*>(in->pDevice) == nullptr) return E_INVALIDARG;
  chain->device_set = true;
  return S_OK;
}

HRESULT FwReleaseAndAcquire(IDDCX_SWAPCHAIN handle, IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* chain = static_cast<State::SwapChain*>(AsObject(handle));
  // Injected failures are checked first and look like a lost chain.
  if (FakeFramework::Instance().failures().acquire.fetch_sub(1) > 0) return DXGI_ERROR_ACCESS_LOST;
  FakeFramework::Instance().failures().acquire.store(0);
  if (chain->deleted || !chain->assigned) return DXGI_ERROR_ACCESS_LOST;
  if (!chain->device_set) return E_INVALIDARG;
  // Returns E_PENDING until PresentOn has left a frame that is not yet acquired; each frame is
  // handed out once.
  if (!chain->fresh || chain->latest == nullptr) return E_PENDING;
  chain->fresh = false;
  // The driver receives its own reference, separate from the one that latest keeps.
  chain->latest->AddRef();
  out->MetaData.pSurface = static_cast<IDXGIResource*>(chain->latest);
  ++S().frames_acquired;
  S().cv.notify_all();
  return S_OK;
}

HRESULT FwFinishedProcessing(IDDCX_SWAPCHAIN handle) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto* chain = static_cast<State::SwapChain*>(AsObject(handle));
  // Only a deleted chain fails.
  return chain->deleted ? DXGI_ERROR_ACCESS_LOST : S_OK;
}

HRESULT FwCreateFactory(UINT flags, REFIID iid, void** factory) {
  *factory = nullptr;
  // Any nonzero flag is rejected.
  if (flags != 0) return E_INVALIDARG;
  // Same ownership hand-off as EnumAdapterByLuid: on success the caller holds the only reference.
  auto* f = new FakeFactory();
  const HRESULT hr = f->QueryInterface(iid, factory);
  f->Release();
  return hr;
}

HRESULT FwCreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE, HMODULE, UINT,
                       const D3D_FEATURE_LEVEL*, UINT, UINT, ID3D11Device** device,
                       D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  // Injected failures are counted before the adapter check, so a call with a null adapter still
  // uses one up.
  if (FakeFramework::Instance().failures().create_device.fetch_sub(1) > 0) return E_FAIL;
  FakeFramework::Instance().failures().create_device.store(0);
  if (adapter == nullptr) return E_INVALIDARG;
  auto* d = new FakeDevice();
  if (level != nullptr) *level = D3D_FEATURE_LEVEL_11_1;
  // The context gets its own reference. When the device pointer is null, the device is released at
  // once, and the caller's context reference keeps the context alive.
  if (context != nullptr) d->GetImmediateContext(context);
  if (device != nullptr) {
    *device = d;
  } else {
    d->Release();
  }
  return S_OK;
}

void FwDebugPrint(ULONG, ULONG, const char* text) {
  std::lock_guard<std::mutex> lock(S().mu);
  // Kept in order and returned by DebugLines.
  S().debug_lines.emplace_back(text);
}

const IddCxFrameworkFunctions& Table() {
  // Built once; Load passes its address to the driver entry.
  static const IddCxFrameworkFunctions table = [] {
    IddCxFrameworkFunctions t;
    t.BindDriverServices = FwBindDriverServices;
    t.WdfDriverCreate = FwWdfDriverCreate;
    t.WdfDeviceInitSetPnpPowerEventCallbacks = FwSetPnpPower;
    t.WdfDeviceCreate = FwWdfDeviceCreate;
    t.WdfObjectGetTypedContextWorker = FwGetContext;
    t.WdfObjectDelete = FwWdfObjectDelete;
    t.IddCxDeviceInitConfig = FwIddCxDeviceInitConfig;
    t.IddCxDeviceInitialize = FwIddCxDeviceInitialize;
    t.IddCxAdapterInitAsync = FwAdapterInitAsync;
    t.IddCxMonitorCreate = FwMonitorCreate;
    t.IddCxMonitorArrival = FwMonitorArrival;
    t.IddCxMonitorDeparture = FwMonitorDeparture;
    t.IddCxSwapChainSetDevice = FwSwapChainSetDevice;
    t.IddCxSwapChainReleaseAndAcquireBuffer = FwReleaseAndAcquire;
    t.IddCxSwapChainFinishedProcessingFrame = FwFinishedProcessing;
    t.CreateDXGIFactory2 = FwCreateFactory;
    t.D3D11CreateDevice = FwCreateDevice;
    t.DebugPrint = FwDebugPrint;
    return t;
  }();
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FakeFramework::FakeFramework() : state_(std::make_unique<State>()) {}

FakeFramework& FakeFramework::Instance() {
  // Built on first use; every fake and framework function reaches State through it.
  static FakeFramework* instance = new FakeFramework();  // lives until the process ends
  return *instance;
}

NTSTATUS FakeFramework::Load() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The driver entry runs once; later calls return the stored status.
    if (state_->loaded) return state_->load_status;
    state_->loaded = true;
  }
  const NTSTATUS status = FxDriverEntryUm(&Table(), nullptr, nullptr);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->load_status = status;
  return status;
}

NTSTATUS FakeFramework::AddDevice(WDFDEVICE* device) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  *device = nullptr;
  // Runs on the pnp thread like the other device callbacks; each add gets a new DeviceInit, which
  // stays allocated.
  state_->pnp.PostAndWait([&] {
    PFN_WDF_DRIVER_DEVICE_ADD add = nullptr;
    State::DeviceInit* init = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      add = state_->device_add;
      state_->inits.push_back(std::make_unique<State::DeviceInit>());
      init = state_->inits.back().get();
    }
    // Without an earlier Load there is no device-add callback, so the status stays
    // STATUS_UNSUCCESSFUL and no device is returned.
    if (add == nullptr) return;
    state_->Log("DeviceAdd");
    size_t before;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      before = state_->objects.size();
    }
    status = add(nullptr, reinterpret_cast<PWDFDEVICE_INIT>(init));
    std::lock_guard<std::mutex> lock(state_->mu);
    // The device is the last kDevice object created during the callback; objects before `before`
    // belong to earlier adds.
    for (size_t i = before; i < state_->objects.size(); ++i) {
      if (state_->objects[i]->kind == State::Object::kDevice) {
        *device = reinterpret_cast<WDFDEVICE>(state_->objects[i].get());
      }
    }
  });
  if (!NT_SUCCESS(status) && *device != nullptr) {
    // A failed add deletes the device the driver created.
    RemoveDevice(*device);
    *device = nullptr;
  }
  return status;
}

NTSTATUS FakeFramework::StartDevice(WDFDEVICE device) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto* d = static_cast<State::Device*>(AsObject(device));
  state_->pnp.PostAndWait([&] {
    state_->Log("D0Entry");
    // D0 entry is optional; WdfPowerDeviceD3Final is passed as the previous state, as on a first
    // start.
    status = d->pnp.EvtDeviceD0Entry != nullptr ? d->pnp.EvtDeviceD0Entry(device, WdfPowerDeviceD3Final)
                                                : STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(status)) return status;
  // Strictly after D0 entry has returned.
  state_->pnp.PostAndWait([&] {
    State::Adapter* adapter = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      adapter = d->adapter;
      // Skipped when the driver made no adapter or init has already finished, so a restart calls
      // the callback only once.
      if (adapter == nullptr || adapter->init_finished) return;
      adapter->init_finished = true;
    }
    state_->Log("AdapterInitFinished");
    IDARG_IN_ADAPTER_INIT_FINISHED in;
    d->config.EvtIddCxAdapterInitFinished(
        reinterpret_cast<IDDCX_ADAPTER>(static_cast<State::Object*>(adapter)), &in);
  });
  return status;
}

void FakeFramework::RemoveDevice(WDFDEVICE device) {
  auto* d = static_cast<State::Device*>(AsObject(device));
  state_->pnp.PostAndWait([&] {
    std::vector<State::Monitor*> monitors;
    State::Adapter* adapter = nullptr;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Set first, so MonitorCreate fails from here on.
      d->removing = true;
      adapter = d->adapter;
      if (adapter != nullptr) monitors = adapter->monitors;
    }
    for (State::Monitor* m : monitors) {
      bool active = false;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        active = m->st.arrived && !m->st.departed;
        if (active) m->st.departed = true;
      }
      // Active monitors depart and unassign first, and cleanups follow in a second pass, so every
      // swap chain is unassigned before any monitor cleanup runs.
      if (active && m->display) m->display->PostAndWait([m] { UnassignSwapChain(m); });
    }
    for (State::Monitor* m : monitors) {
      RunCleanup(m);
      if (m->display) m->display->Stop();
    }
    // Cleanup runs children first: monitors, then the adapter, then the device.
    if (adapter != nullptr) RunCleanup(adapter);
    state_->Log("DeviceCleanup");
    RunCleanup(d);
  });
}

std::vector<std::string> FakeFramework::Calls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

void FakeFramework::ClearCalls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->calls.clear();
}

IDDCX_MONITOR FakeFramework::ActiveMonitor() {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& o : state_->objects) {
    if (o->kind != State::Object::kMonitor) continue;
    auto* m = static_cast<State::Monitor*>(o.get());
    // First match in creation order; monitors of a device that is being removed are skipped.
    if (m->st.arrived && !m->st.departed && !m->adapter->device->removing) {
      return reinterpret_cast<IDDCX_MONITOR>(o.get());
    }
  }
  return nullptr;
}

FakeMonitorState FakeFramework::MonitorState(IDDCX_MONITOR monitor) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns a copy taken under mu.
  return static_cast<State::Monitor*>(AsObject(monitor))->st;
}

int FakeFramework::MonitorsCreated() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->monitors_created;
}

bool FakeFramework::Present(
    const std::function<void(uint8_t* bgra, int pitch, int width, int height)>& draw,
    uint32_t width, uint32_t height) {
  IDDCX_MONITOR handle = ActiveMonitor();
  if (handle == nullptr) return false;
  auto* monitor = static_cast<State::Monitor*>(AsObject(handle));
  State::SwapChain* chain = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    chain = monitor->swap_chain;
    if (chain == nullptr) return false;
    // A zero width or height takes the monitor's size from its first target mode; for example,
    // 1920x1080 when the driver listed that mode first.
    if (width == 0 || height == 0) {
      width = monitor->st.width;
      height = monitor->st.height;
    }
  }
  return PresentOn(reinterpret_cast<IDDCX_SWAPCHAIN>(static_cast<State::Object*>(chain)), draw,
                   width, height);
}

bool FakeFramework::PresentOn(
    IDDCX_SWAPCHAIN handle,
    const std::function<void(uint8_t* bgra, int pitch, int width, int height)>& draw,
    uint32_t width, uint32_t height) {
  auto* chain = static_cast<State::SwapChain*>(AsObject(handle));
  // Drawn outside mu into a new non-mappable surface, which uses the padded pitch.
  auto* surface = new FakeTexture(width, height, /*mappable=*/false);
  draw(surface->pixels(), static_cast<int>(surface->pitch()), static_cast<int>(width),
       static_cast<int>(height));
  win32::HANDLE event = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A deleted chain drops the frame and releases the surface.
    if (chain->deleted) {
      surface->Release();
      return false;
    }
    // An older frame that was never acquired is released, so only the newest frame waits for the
    // driver.
    if (chain->latest != nullptr) chain->latest->Release();
    chain->latest = surface;
    chain->fresh = true;
    event = chain->event;
  }
  // Signalled after mu has been released.
  win32::SetEvent(event);
  return true;
}

bool FakeFramework::WaitFor(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The predicate is evaluated without mu held. The wait wakes on each framework change, and at
    // least every 5 ms for predicates over state that cv does not cover.
    if (predicate()) return true;
    std::unique_lock<std::mutex> lock(state_->mu);
    if (std::chrono::steady_clock::now() >= deadline) break;
    state_->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  return predicate();
}

std::vector<std::string> FakeFramework::DebugLines() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->debug_lines;
}

int FakeFramework::FramesAcquired() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->frames_acquired;
}

int64_t FakeFramework::LiveD3DObjects() { return g_live_d3d.load(); }

IDDCX_SWAPCHAIN FakeFramework::CreateLooseSwapChain(win32::HANDLE* new_frame_event) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto* monitor = state_->New<State::Monitor>();  // never arrives: nothing replaces the chain
  auto* chain = state_->New<State::SwapChain>();
  chain->monitor = monitor;
  chain->event = win32::CreateEvent(false, false);
  // Assigned but with no device set, so FwReleaseAndAcquire returns E_INVALIDARG until
  // FwSwapChainSetDevice succeeds; the caller receives the chain's event.
  chain->assigned = true;
  *new_frame_event = chain->event;
  return reinterpret_cast<IDDCX_SWAPCHAIN>(static_cast<State::Object*>(chain));
}

bool FakeFramework::IsSwapChainDeleted(IDDCX_SWAPCHAIN chain) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Still readable after deletion, because objects are never freed.
  return static_cast<State::SwapChain*>(AsObject(chain))->deleted;
}

LUID FakeFramework::RenderAdapterLuid() { return kFakeRenderLuid; }

int FakeFramework::TexturesCreated() { return g_textures_created.load(); }

}  // namespace xo::test
