/*
 * Runs the three-surface swap chain that an assigned monitor presents through. Start allocates the
 * surfaces, an optional X capture, the frame trace and the new-surface event, then (unless manual)
 * a present thread. That thread runs PresentX when the capture opens, else PresentGenerated. Each
 * composed frame goes into the back slot, and Present swaps back and latest under mu_ and signals
 * the event. The driver's worker then calls ReleaseAndAcquire, which swaps latest into the
 * acquired slot, and FinishedProcessingFrame, which clears holding_. Stop sets lost_ and
 * stopping_, wakes the wait and the capture, and joins the thread.
 */
#include "platform/iddcx/host/swap-chain-runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/display/display-registry.h"
#include "platform/iddcx/host/frame-pacer.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "platform/win32/sync.h"

namespace iddhost {

// A null services pointer is accepted here; Start then returns false before allocating anything.
SwapChainRuntime::SwapChainRuntime(const Params& params, const IddCxDriverServices* services)
    : params_(params), services_(services) {}

SwapChainRuntime::~SwapChainRuntime() {
  // Stop comes first, so the present thread has ended before the surfaces it draws into are
  // released.
  Stop();
  // Surfaces left null by a Start that failed partway are skipped, so a failed Start needs no
  // extra cleanup.
  for (ID3D11Texture2D*& surface : surfaces_) {
    if (surface) surface->Release();
    surface = nullptr;
  }
  // The event is closed through the same services that created it.
  if (event_ != nullptr && services_ != nullptr) services_->CloseEvent(event_);
}

const IddCxDriverServices* SwapChainRuntime::HostEventServices() {
  // A function-local static is built once, on the first call, even when several threads call at
  // the same time.
  static const IddCxDriverServices services = [] {
    IddCxDriverServices s;
    s.CreateAutoResetEvent = [] { return win32::CreateEvent(false, false); };
    s.SetEvent = [](win32::HANDLE event) { return win32::SetEvent(event); };
    s.CloseEvent = [](win32::HANDLE event) { win32::CloseHandle(event); };
    return s;
  }();
  return &services;
}

bool SwapChainRuntime::Start() {
  // A zero width or height fails before any surface exists.
  if (services_ == nullptr || params_.width == 0 || params_.height == 0) return false;
  for (ID3D11Texture2D*& surface : surfaces_) {
    surface = CreateSurfaceTexture(params_.width, params_.height);
    if (surface == nullptr) {
      std::fprintf(stderr, "xo-idd-host: cannot allocate %ux%u surfaces\n", params_.width,
                   params_.height);
      return false;
    }
  }
  // Only X output and X monitor sources get a capture; every other kind is composed by the
  // generated desktop.
  if (params_.source.kind == display::kSourceXOutput ||
      params_.source.kind == display::kSourceXMonitor) {
    capture_ = std::make_unique<XCapture>(params_.source.display, params_.source.region);
    // The capture calls this callback from TakeChanges when it sees a RandR layout event, before
    // it re-reads its own region.
    capture_->Follow(params_.source.output, params_.source.monitor,
                     [] { XDesktop::Instance().FollowLayout(); });
  }
  trace_.reset(FrameTrace::Create());
  event_ = services_->CreateAutoResetEvent();
  if (event_ == nullptr) {
    std::fprintf(stderr, "xo-idd-host: cannot create the new-surface event\n");
    return false;
  }
  // Manual swap chains start no thread; frames come only from Present(draw, width, height).
  if (params_.manual) return true;
  present_thread_ = std::thread([this] { PresentLoop(); });
  pthread_setname_np(present_thread_.native_handle(), "idd-present");
  return true;
}

void SwapChainRuntime::Lose() {
  std::lock_guard<std::mutex> lock(mu_);
  lost_ = true;
}

void SwapChainRuntime::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lost_ = true;
    stopping_ = true;
    stop_cv_.notify_all();
  }
  if (capture_) capture_->Interrupt();
  if (present_thread_.joinable()) present_thread_.join();
}

HRESULT SwapChainRuntime::SetDevice(IDXGIDevice* device) {
  // The device is checked before the lock is taken; a device from another adapter gets
  // E_INVALIDARG even on a lost swap chain.
  if (device == nullptr || !IsRenderAdapterDevice(device)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return DXGI_ERROR_ACCESS_LOST;
  // The surfaces are opened on the driver's device: only its context may copy from them.
  for (ID3D11Texture2D* surface : surfaces_) OpenSurfaceOn(surface, device);
  device_ = Microsoft::WRL::ComPtr<IDXGIDevice>(device);
  device_set_ = true;
  return S_OK;
}

HRESULT SwapChainRuntime::ReleaseAndAcquire(IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  if (out == nullptr) return E_INVALIDARG;
  // The metadata is cleared before any early return, so a failing call never leaves stale fields
  // for the driver.
  out->MetaData = IDDCX_METADATA{};
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_ || IsRenderAdapterLost()) return DXGI_ERROR_ACCESS_LOST;
  if (!device_set_) return E_INVALIDARG;
  // An injected acquire failure is permanent: lost_ makes every later call fail as well.
  if (TakeInjectedFailure(InjectedFailure::kAcquire)) {
    lost_ = true;  // as a swap chain the OS took away
    return DXGI_ERROR_ACCESS_LOST;
  }
  // Each acquired buffer must be finished before the next is acquired.
  if (holding_) return DXGI_ERROR_INVALID_CALL;
  // Nothing was presented since the last acquire; the driver waits on the new-surface event and
  // tries again.
  if (!has_latest_) return E_PENDING;
  // Example: acquired 0, latest 1, back 2; a Present makes latest 2 and back 1, and this swap
  // makes acquired 2 and latest 0. The next Present swaps back 1 with latest 0, so the surface the
  // driver just finished becomes the back one and is never drawn while held.
  std::swap(acquired_slot_, latest_slot_);
  has_latest_ = false;
  holding_ = true;
  ID3D11Texture2D* surface = surfaces_[static_cast<size_t>(acquired_slot_)];
  IDXGIResource* resource = nullptr;
  // QueryInterface adds a reference, and that reference goes to the driver through pSurface.
  if (FAILED(
          surface->QueryInterface(IidOf<IDXGIResource>(), reinterpret_cast<void**>(&resource)))) {
    return E_FAIL;
  }
  out->MetaData.Size = sizeof(IDDCX_METADATA);
  out->MetaData.PresentationFrameNumber = latest_frame_number_;
  acquired_frame_number_ = latest_frame_number_;
  if (trace_) trace_->Note(acquired_frame_number_, FrameTrace::kAcquired);
  out->MetaData.DirtyRectCount = 0;
  out->MetaData.MoveRegionCount = 0;
  out->MetaData.pSurface = resource;
  // Only acquires that hand out a surface are counted.
  acquired_count_.fetch_add(1);
  return S_OK;
}

HRESULT SwapChainRuntime::FinishedProcessingFrame() {
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return DXGI_ERROR_ACCESS_LOST;
  if (!holding_) return DXGI_ERROR_INVALID_CALL;  // no buffer acquired
  if (trace_) trace_->Note(acquired_frame_number_, FrameTrace::kFinished);
  holding_ = false;
  return S_OK;
}

// Draws into the back surface outside the lock, so the acquired surface is never touched while the
// driver holds it.
bool SwapChainRuntime::Present(const DrawFunction& draw, uint32_t width, uint32_t height) {
  ID3D11Texture2D* back = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lost_ || stopping_) return false;
    back = surfaces_[static_cast<size_t>(back_slot_)];
  }
  // The back surface is never the acquired one, so it can be replaced by one of another size.
  TextureBits bits = GetTextureBits(back);
  // A size other than the surface's makes a new texture; the old one is released only after the
  // new one is in place.
  if (bits.width != width || bits.height != height) {
    ID3D11Texture2D* resized = CreateSurfaceTexture(width, height);
    if (resized == nullptr) return false;
    {
      // Under the lock, so a device set meanwhile opens this surface too.
      std::lock_guard<std::mutex> lock(mu_);
      if (device_) OpenSurfaceOn(resized, device_.Get());
      surfaces_[static_cast<size_t>(back_slot_)]->Release();
      surfaces_[static_cast<size_t>(back_slot_)] = resized;
    }
    back = resized;
    bits = GetTextureBits(back);
  }
  // The callback runs without the lock, so the driver can acquire or finish meanwhile.
  draw(bits.data, static_cast<int>(bits.pitch), static_cast<int>(width), static_cast<int>(height));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The previous latest, if never acquired, becomes the back surface and is overwritten: frames
    // are dropped and the driver always gets the newest.
    std::swap(back_slot_, latest_slot_);
    has_latest_ = true;
    ++latest_frame_number_;
  }
  presented_.fetch_add(1);
  // The event is set after the lock is released, so the woken driver thread can take mu_ at once.
  services_->SetEvent(event_);
  return true;
}

void SwapChainRuntime::PresentLoop() {
  if (capture_) {
    if (capture_->Open()) {
      // PresentX returns only on stop or on a lost X connection; there is no switch to the
      // generated desktop after that.
      PresentX();
      return;
    }
    // The capture object stays until the runtime goes: Stop may be interrupting it right now.
    std::fprintf(stderr, "xo-idd-host: cannot read %s; composing a generated desktop\n",
                 params_.source.display.c_str());
  }
  PresentGenerated();
}

// Unlike the test Present, this one takes the frame number from the caller, so the trace and the
// metadata carry the same number.
void SwapChainRuntime::Present(uint32_t frame_number) {
  if (trace_) trace_->Note(frame_number, FrameTrace::kComposed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(back_slot_, latest_slot_);
    has_latest_ = true;
    latest_frame_number_ = frame_number;
  }
  presented_.fetch_add(1);
  services_->SetEvent(event_);
}

void SwapChainRuntime::PresentGenerated() {
  using Clock = std::chrono::steady_clock;
  // A refresh rate of 0 is read as 60, giving a period of 1000000000 / 60 = 16666666 ns.
  const uint32_t hz = params_.refresh_hz == 0 ? 60 : params_.refresh_hz;
  const auto period = std::chrono::nanoseconds(1000000000LL / hz);
  auto next = Clock::now();
  uint32_t frame_number = 0;
  for (;;) {
    ID3D11Texture2D* back = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate result is returned: true only when Stop set stopping_; reaching next gives
      // false and a frame is composed.
      if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      // Outside manual mode only this thread changes back_slot_, so the compositor may draw into
      // it after the lock is released.
      back = surfaces_[static_cast<size_t>(back_slot_)];
    }
    ++frame_number;
    if (trace_) trace_->Note(frame_number, FrameTrace::kChanged);
    compositor_.Compose(GetTextureBits(back), params_.orientation, frame_number,
                        framestamp::MonotonicMicros());
    Present(frame_number);
    // Adding to the planned time rather than to now keeps the cadence steady however long
    // composing took.
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;  // after a stall, do not try to catch up with a burst
  }
}

// Like a compositor: a frame only when the region changed, presented as soon as the change is seen
// unless the region changes faster than the refresh rate (see FramePacer). Changes that arrive
// while a frame waits are gathered into it.
void SwapChainRuntime::PresentX() {
  using Clock = FramePacer::Clock;
  FramePacer pacer(params_.refresh_hz == 0 ? 60 : params_.refresh_hz);
  auto next = Clock::now();  // when the pending frame may be presented
  uint32_t frame_number = 0;
  // Events queued since Open are drained; Open set read_all_, so the first frame reads the whole
  // region anyway.
  capture_->TakeChanges();
  bool changed = true;  // the first frame shows the region as it is
  if (trace_) trace_->Note(1, FrameTrace::kChanged);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) return;
      // A pending frame waits until the pacer allows it; a stop ends that wait at once.
      if (changed && stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    if (!changed) {
      // Blocks until X traffic, a recorded pointer move or Interrupt; false means an interrupt or
      // a lost connection.
      if (!capture_->Wait(-1)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        std::fprintf(stderr, "xo-idd-host: lost %s; the monitor shows its last frame\n",
                     params_.source.display.c_str());
        return;
      }
      // Events that change nothing visible (an unchanged cursor, a damage rectangle outside the
      // region) leave changed false and the loop waits again.
      changed = capture_->TakeChanges();
      if (changed) {
        next = pacer.EarliestPresent(Clock::now());
        if (trace_) trace_->Note(frame_number + 1, FrameTrace::kChanged);
      }
      continue;
    }
    // Changes that came during the pacing wait are taken now, so this frame's read includes them;
    // changed stays true even if none came.
    changed = capture_->TakeChanges() || changed;
    int slot = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot = back_slot_;
    }
    // Compose reads what picture_ lacks and copies only what this slot has missed since it was
    // last composed.
    const XCapture::Composed composed = capture_->Compose(
        GetTextureBits(surfaces_[static_cast<size_t>(slot)]), slot, params_.orientation);
    if (composed == XCapture::Composed::kLost) {
      std::fprintf(stderr, "xo-idd-host: lost %s; the monitor shows its last frame\n",
                   params_.source.display.c_str());
      return;
    }
    if (composed == XCapture::Composed::kNothing) {  // switched off: the last frame stays
      changed = false;
      continue;
    }
    // The first frame gets number 1, matching the trace note made before the loop.
    Present(++frame_number);
    pacer.Presented(Clock::now());
    changed = false;
  }
}

}  // namespace iddhost
