// A small indirect display driver for the framework's tests: the shape of a real one (device
// context, one monitor at a time, a swap-chain worker that copies every frame into a staging
// texture and reads the compositor's stamp back), plus a few exported controls and counters.
#include "tests/platform/iddcx/fake-driver.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/iddcx/iddcx.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "platform/win32/sync.h"

using Microsoft::WRL::ComPtr;

namespace {

// Device context type; DeviceAdd sets its serial to 7 after the device is made.
struct DeviceWrapper {
  int serial;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(DeviceWrapper);

// Monitor context type; FakeCreateMonitor sets its serial to 1 after the monitor is made.
struct MonitorWrapper {
  int serial;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(MonitorWrapper);

// Set by the exchange in DeviceAdd and cleared on each of its failures and in CleanupDevice, so at
// most one device exists at a time.
std::atomic<bool> g_device_exists{false};
std::atomic<bool> g_in_d0{false};
// Set when AdapterInitFinished runs while D0Entry is still inside, which the 50 ms linger in
// D0Entry gives time to show.
std::atomic<bool> g_init_finished_in_d0{false};
std::atomic<int> g_init_finished_count{0};
// Written by D0Entry on a successful adapter init and cleared in CleanupDevice; FakeCreateMonitor
// refuses to run while it is null.
IDDCX_ADAPTER g_adapter = nullptr;
std::recursive_mutex g_mode_lock;  // held across monitor creation and arrival, as a real driver
// The mode the next monitor reports, written by FakeCreateMonitor and read by the parse and query
// callbacks, all under g_mode_lock.
uint32_t g_width = 0, g_height = 0, g_hz = 0;
// Thread of the last FakeCreateMonitor; ParseDescription clears g_parse_on_creator if it runs on
// any other thread.
std::thread::id g_creator;
std::atomic<bool> g_parse_on_creator{true};
std::atomic<int> g_parse_count{0};
std::atomic<int> g_monitor_cleanups{0};
std::atomic<int> g_device_cleanups{0};
// Stays true unless device cleanup runs before any monitor cleanup has been counted.
std::atomic<bool> g_monitor_cleanup_before_device{true};
std::mutex g_monitor_mu;
// Set only after a successful arrival and taken back by FakeCloseMonitor, both under g_monitor_mu.
IDDCX_MONITOR g_monitor = nullptr;

// One worker per assigned swap chain: the constructor starts its thread and the destructor signals
// stop_ and joins it. The counters are static, so they outlive each worker and FakeGetStats reads
// them whether or not one is running.
class Worker {
 public:
  Worker(IDDCX_SWAPCHAIN chain, win32::HANDLE event, LUID luid)
      : chain_(chain), event_(event), luid_(luid), stop_(win32::CreateEvent(true, false)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Worker() {
    win32::SetEvent(stop_);
    thread_.join();
    win32::CloseHandle(stop_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  static std::atomic<uint64_t> frames;
  static std::atomic<uint32_t> last_frame;
  static std::atomic<uint32_t> last_width, last_height;
  static std::atomic<int> last_orientation;
  static std::atomic<int> bad_stamps;
  // A one-shot request: the loop's exchange resets it, so one FakeDeleteSwapChain ends one
  // worker's loop.
  static std::atomic<bool> delete_now;
  // Number of threads inside Run, raised before the work and lowered after the swap chain is
  // deleted.
  static std::atomic<int> running;

 private:
  void Run() {
    running++;
    RunCore();
    // Every exit from RunCore, failed setup, stop, delete request or framework error, reaches this
    // delete.
    WdfObjectDelete(chain_);  // gives the swap chain back whatever the reason
    running--;
  }
  void RunCore() {
    ComPtr<IDXGIFactory5> factory;
    ComPtr<IDXGIAdapter1> adapter;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)))) return;
    if (FAILED(factory->EnumAdapterByLuid(luid_, IID_PPV_ARGS(&adapter)))) return;
    if (FAILED(D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                 &device, nullptr, &context))) {
      return;
    }
    ComPtr<IDXGIDevice> dxgi_device;
    if (FAILED(device.As(&dxgi_device))) return;
    IDARG_IN_SWAPCHAINSETDEVICE set;
    set.pDevice = dxgi_device.Get();
    // The swap chain is bound to a device made on the adapter whose LUID the framework gave; any
    // setup failure returns at once.
    if (FAILED(IddCxSwapChainSetDevice(chain_, &set))) return;
    for (;;) {
      // Checked once per round, so a delete request takes effect before the next buffer is
      // acquired.
      if (delete_now.exchange(false)) return;
      IDARG_OUT_RELEASEANDACQUIREBUFFER buffer;
      HRESULT hr = IddCxSwapChainReleaseAndAcquireBuffer(chain_, &buffer);
      // No new frame yet: wait up to 16 ms for the next-surface event or stop_. The event or a
      // timeout tries again; stop_ (WAIT_OBJECT_0 + 1) or a failed wait ends the loop.
      if (hr == E_PENDING) {
        win32::HANDLE waits[2] = {event_, stop_};
        win32::DWORD r = win32::WaitForMultipleObjects(2, waits, false, 16);
        if (r == win32::WAIT_OBJECT_0 || r == win32::WAIT_TIMEOUT) continue;
        return;
      }
      if (FAILED(hr)) return;
      ComPtr<IDXGIResource> resource;
      // Attach adopts the surface pointer without adding a reference; the Reset at 795 drops it.
      resource.Attach(buffer.MetaData.pSurface);
      ComPtr<ID3D11Texture2D> surface;
      if (SUCCEEDED(resource.As(&surface))) {
        D3D11_TEXTURE2D_DESC desc;
        surface->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
        ComPtr<ID3D11Texture2D> staging;
        if (SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &staging))) {
          context->CopyResource(staging.Get(), surface.Get());
          ComPtr<IDXGISurface> readable;
          DXGI_MAPPED_RECT mapped;
          if (SUCCEEDED(staging.As(&readable)) &&
              SUCCEEDED(readable->Map(&mapped, DXGI_MAP_READ))) {
            // The stamp is read from the mapped copy with its real pitch, since rows may be
            // padded.
            auto stamp = framestamp::ReadFrameStampBgra(mapped.pBits, mapped.Pitch,
                                                        static_cast<int>(desc.Width),
                                                        static_cast<int>(desc.Height));
            readable->Unmap();
            // A readable stamp updates the frame number and orientation; otherwise bad_stamps
            // counts it. Size and frame count are updated for every mapped frame either way.
            if (stamp) {
              last_frame = stamp->frame_number;
              last_orientation = stamp->orientation;
            } else {
              bad_stamps++;
            }
            last_width = desc.Width;
            last_height = desc.Height;
            frames++;
          }
        }
      }
      surface.Reset();
      resource.Reset();
      // Surface references are dropped above before the frame is handed back; a failure here ends
      // the loop.
      if (FAILED(IddCxSwapChainFinishedProcessingFrame(chain_))) return;
    }
  }

  IDDCX_SWAPCHAIN chain_;
  win32::HANDLE event_;
  LUID luid_;
  win32::HANDLE stop_;
  std::thread thread_;
};
std::atomic<uint64_t> Worker::frames{0};
std::atomic<uint32_t> Worker::last_frame{0};
std::atomic<uint32_t> Worker::last_width{0};
std::atomic<uint32_t> Worker::last_height{0};
// -1 means no stamp has been read yet.
std::atomic<int> Worker::last_orientation{-1};
std::atomic<int> Worker::bad_stamps{0};
std::atomic<bool> Worker::delete_now{false};
std::atomic<int> Worker::running{0};

// Serializes assign and unassign, so only one worker exists at a time.
std::mutex g_worker_mu;
std::unique_ptr<Worker> g_worker;

// Small modes keep the tests quick, also under sanitizers.
constexpr uint32_t kSecondaryWidth = 256;
// The second mode every monitor offers, beside the requested one.
constexpr uint32_t kSecondaryHeight = 144;

// 128 bytes, the rest zero; ParseDescription refuses a description of any other size.
const uint8_t kDescription[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x42};

// Totals equal the active size, so the pixel rate is w*h*hz: 256x144 at 60 gives 2,211,840, and
// hSyncFreq 144*60 = 8640. Widening w to 64 bits keeps the product from wrapping.
IDDCX_MONITOR_MODE MonitorMode(uint32_t w, uint32_t h, uint32_t hz) {
  IDDCX_MONITOR_MODE mode;
  mode.Size = sizeof(mode);
  mode.Origin = IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR;
  auto& s = mode.MonitorVideoSignalInfo;
  s.pixelRate = uint64_t{w} * h * hz;
  s.hSyncFreq = {h * hz, 1};
  s.vSyncFreq = {hz, 1};
  s.activeSize = {w, h};
  s.totalSize = {w, h};
  s.AdditionalSignalInfo.videoStandard = 255;
  s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return mode;
}

// Two-call protocol: the count of 2 is always reported, and with fewer than 2 slots the call is
// only a size query and fills nothing.
NTSTATUS ParseDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                          IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  std::lock_guard<std::recursive_mutex> lock(g_mode_lock);
  g_parse_count++;
  if (std::this_thread::get_id() != g_creator) g_parse_on_creator = false;
  out->MonitorModeBufferOutputCount = 2;
  if (in->MonitorModeBufferInputCount < 2) return STATUS_SUCCESS;
  if (in->MonitorDescription.DataSize != sizeof(kDescription)) return STATUS_INVALID_PARAMETER;
  in->pMonitorModes[0] = MonitorMode(g_width, g_height, g_hz);
  in->pMonitorModes[1] = MonitorMode(kSecondaryWidth, kSecondaryHeight, g_hz);
  // Index 0 is the requested mode, so it is preferred over the secondary.
  out->PreferredMonitorModeIdx = 0;
  return STATUS_SUCCESS;
}

// Same two-call protocol as ParseDescription: the count is always 2 and the modes are written only
// when there is room for both.
NTSTATUS QueryTargetModes(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES* in,
                          IDARG_OUT_QUERYTARGETMODES* out) {
  std::lock_guard<std::recursive_mutex> lock(g_mode_lock);
  out->TargetModeBufferOutputCount = 2;
  if (in->TargetModeBufferInputCount >= 2) {
    const uint32_t sizes[2][2] = {{g_width, g_height}, {kSecondaryWidth, kSecondaryHeight}};
    for (int i = 0; i < 2; ++i) {
      IDDCX_TARGET_MODE mode;
      mode.Size = sizeof(mode);
      mode.TargetVideoSignalInfo.targetVideoSignalInfo =
          MonitorMode(sizes[i][0], sizes[i][1], g_hz).MonitorVideoSignalInfo;
      mode.TargetVideoSignalInfo.targetVideoSignalInfo.AdditionalSignalInfo.vSyncFreqDivider = 1;
      in->pTargetModes[i] = mode;
    }
  }
  return STATUS_SUCCESS;
}

// Armed by FakeDepartOnNextCommit and consumed by the exchange in CommitModes; the status stays
// STATUS_UNSUCCESSFUL if no commit departed.
std::atomic<bool> g_depart_on_commit{false};
std::atomic<NTSTATUS> g_depart_on_commit_status{STATUS_UNSUCCESSFUL};
std::atomic<int> g_d0_entries{0};

// A driver may call any framework function from any callback: this one can depart its monitor
// from inside the commit that brings it up (on the monitor's display thread).
NTSTATUS CommitModes(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES* in) {
  // Fires only for a single-path commit with the flag armed, and only once.
  if (in != nullptr && in->PathCount == 1 && g_depart_on_commit.exchange(false)) {
    g_depart_on_commit_status = IddCxMonitorDeparture(in->pPaths[0].MonitorObject);
  }
  return STATUS_SUCCESS;
}

NTSTATUS AssignSwapChain(IDDCX_MONITOR, const IDARG_IN_SETSWAPCHAIN* in) {
  std::lock_guard<std::mutex> lock(g_worker_mu);
  // The old worker is destroyed first, its thread joined, before the new one starts on the new
  // swap chain.
  g_worker.reset();
  g_worker =
      std::make_unique<Worker>(in->hSwapChain, in->hNextSurfaceAvailable, in->RenderAdapterLuid);
  return STATUS_SUCCESS;
}

NTSTATUS UnassignSwapChain(IDDCX_MONITOR) {
  std::lock_guard<std::mutex> lock(g_worker_mu);
  g_worker.reset();
  return STATUS_SUCCESS;
}

NTSTATUS AdapterInitFinished(IDDCX_ADAPTER, const IDARG_IN_ADAPTER_INIT_FINISHED*) {
  // Counts init-finished calls and records whether any arrived while D0Entry was still running.
  if (g_in_d0) g_init_finished_in_d0 = true;
  g_init_finished_count++;
  return STATUS_SUCCESS;
}

NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  g_in_d0 = true;
  g_d0_entries++;
  // Static, so the pointer stored in caps stays valid after D0Entry returns.
  static const IDDCX_ENDPOINT_VERSION version = {sizeof(IDDCX_ENDPOINT_VERSION), 1, 0, 0, 0};
  IDDCX_ADAPTER_CAPS caps;
  caps.Size = sizeof(caps);
  caps.MaxMonitorsSupported = 1;
  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  caps.EndPointDiagnostics.TransmissionType = IDDCX_TRANSMISSION_TYPE_WIRED_OTHER;
  caps.EndPointDiagnostics.pEndPointFriendlyName = L"Fake Virtual Monitor";
  caps.EndPointDiagnostics.pEndPointModelName = L"Fake Model";
  caps.EndPointDiagnostics.pEndPointManufacturerName = L"Fake";
  caps.EndPointDiagnostics.pHardwareVersion = &version;
  caps.EndPointDiagnostics.pFirmwareVersion = &version;
  caps.EndPointDiagnostics.GammaSupport = IDDCX_FEATURE_IMPLEMENTATION_NONE;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  IDARG_IN_ADAPTER_INIT in;
  in.WdfDevice = device;
  in.pCaps = &caps;
  in.ObjectAttributes = &attributes;
  IDARG_OUT_ADAPTER_INIT out;
  // The adapter is kept only if the async init was accepted; otherwise g_adapter stays null and
  // monitor creation is refused.
  if (NT_SUCCESS(IddCxAdapterInitAsync(&in, &out))) g_adapter = out.AdapterObject;
  // Linger, so an adapter-init-finished that did not wait for D0 to return would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_in_d0 = false;
  return STATUS_SUCCESS;
}

// Counts monitor cleanups, read by CleanupDevice to check the order of teardown.
void CleanupMonitor(WDFOBJECT) { g_monitor_cleanups++; }

void CleanupDevice(WDFOBJECT) {
  if (g_monitor_cleanups.load() == 0) g_monitor_cleanup_before_device = false;
  g_device_cleanups++;
  // Clearing both lets a later DeviceAdd create a new device and stops monitor creation on the
  // gone adapter.
  g_adapter = nullptr;
  g_device_exists = false;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  // A second device is refused while the first exists.
  if (g_device_exists.exchange(true)) return STATUS_UNSUCCESSFUL;  // one device per machine
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Entry = &D0Entry;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxAdapterInitFinished = &AdapterInitFinished;
  config.EvtIddCxAdapterCommitModes = &CommitModes;
  config.EvtIddCxParseMonitorDescription = &ParseDescription;
  config.EvtIddCxMonitorQueryTargetModes = &QueryTargetModes;
  config.EvtIddCxMonitorAssignSwapChain = &AssignSwapChain;
  config.EvtIddCxMonitorUnassignSwapChain = &UnassignSwapChain;
  NTSTATUS status = IddCxDeviceInitConfig(init, &config);
  // Each failure path clears the flag so a later DeviceAdd can try again.
  if (!NT_SUCCESS(status)) {
    g_device_exists = false;
    return status;
  }
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceWrapper);
  attributes.EvtCleanupCallback = &CleanupDevice;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    g_device_exists = false;
    return status;
  }
  WdfObjectGet_DeviceWrapper(device)->serial = 7;
  return IddCxDeviceInitialize(device);
}

}  // namespace

// Registers DeviceAdd as the driver's only device callback.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &DeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config,
                         WDF_NO_HANDLE);
}

// g_mode_lock is held from storing the mode through creation and arrival; being recursive,
// callbacks that run on this same thread can take it again, while those on other threads wait for
// arrival to finish. The mode is stored even when no adapter exists.
extern "C" __attribute__((visibility("default"))) NTSTATUS FakeCreateMonitor(uint32_t width,
                                                                             uint32_t height,
                                                                             uint32_t hz) {
  std::lock_guard<std::recursive_mutex> lock(g_mode_lock);
  g_width = width;
  g_height = height;
  g_hz = hz;
  g_creator = std::this_thread::get_id();
  if (g_adapter == nullptr) return STATUS_INVALID_DEVICE_STATE;
  IDDCX_MONITOR_INFO info;
  info.Size = sizeof(info);
  info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  info.MonitorDescription.Size = sizeof(info.MonitorDescription);
  info.MonitorDescription.Type = IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
  info.MonitorDescription.DataSize = sizeof(kDescription);
  info.MonitorDescription.pData = kDescription;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MonitorWrapper);
  attributes.EvtCleanupCallback = &CleanupMonitor;
  IDARG_IN_MONITORCREATE in;
  in.ObjectAttributes = &attributes;
  in.pMonitorInfo = &info;
  IDARG_OUT_MONITORCREATE out;
  NTSTATUS status = IddCxMonitorCreate(g_adapter, &in, &out);
  if (!NT_SUCCESS(status)) return status;
  WdfObjectGet_MonitorWrapper(out.MonitorObject)->serial = 1;
  IDARG_OUT_MONITORARRIVAL arrival;
  status = IddCxMonitorArrival(out.MonitorObject, &arrival);
  // The monitor is remembered only after a successful arrival, so FakeCloseMonitor never departs
  // one that did not arrive.
  if (NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> monitor_lock(g_monitor_mu);
    g_monitor = out.MonitorObject;
  }
  return status;
}

// The monitor is taken and cleared under the lock, then departed outside it; a second call finds
// null and returns STATUS_INVALID_DEVICE_STATE.
extern "C" __attribute__((visibility("default"))) NTSTATUS FakeCloseMonitor() {
  IDDCX_MONITOR monitor;
  {
    std::lock_guard<std::mutex> lock(g_monitor_mu);
    monitor = g_monitor;
    g_monitor = nullptr;
  }
  if (monitor == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return IddCxMonitorDeparture(monitor);
}

extern "C" __attribute__((visibility("default"))) void FakeDeleteSwapChain() {
  // Only requests the deletion; the worker's loop sees it on its next round and deletes the swap
  // chain itself.
  Worker::delete_now = true;
}

extern "C" __attribute__((visibility("default"))) void FakeDepartOnNextCommit() {
  // Reset before arming, so a status left from an earlier commit cannot be read as this one's.
  g_depart_on_commit_status = STATUS_UNSUCCESSFUL;
  g_depart_on_commit = true;
}

// Each counter is loaded on its own, so the snapshot is not one consistent moment while a worker
// runs.
extern "C" __attribute__((visibility("default"))) void FakeGetStats(FakeDriverStats* stats) {
  stats->frames = Worker::frames;
  stats->last_frame = Worker::last_frame;
  stats->last_width = Worker::last_width;
  stats->last_height = Worker::last_height;
  stats->last_orientation = Worker::last_orientation;
  stats->bad_stamps = Worker::bad_stamps;
  stats->workers_running = Worker::running;
  stats->init_finished_count = g_init_finished_count;
  stats->init_finished_during_d0 = g_init_finished_in_d0;
  stats->parse_count = g_parse_count;
  stats->parse_on_creator_thread = g_parse_on_creator;
  stats->monitor_cleanups = g_monitor_cleanups;
  stats->device_cleanups = g_device_cleanups;
  stats->monitor_cleanup_before_device = g_monitor_cleanup_before_device;
  stats->depart_on_commit_status = g_depart_on_commit_status;
  stats->d0_entries = g_d0_entries;
}
