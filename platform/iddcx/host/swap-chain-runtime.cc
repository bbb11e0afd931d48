#include "platform/iddcx/host/swap-chain-runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include "platform/display/display-registry.h"
#include "platform/iddcx/stamp/frame-stamp.h"

namespace iddhost {

SwapChainRuntime::SwapChainRuntime(const Params& params, const IddCxDriverServices* services)
    : params_(params), services_(services) {}

SwapChainRuntime::~SwapChainRuntime() {
  Stop();
  for (ID3D11Texture2D*& surface : surfaces_) {
    if (surface) surface->Release();
    surface = nullptr;
  }
  if (event_ != nullptr && services_ != nullptr) services_->CloseEvent(event_);
}

bool SwapChainRuntime::Start() {
  if (services_ == nullptr || params_.width == 0 || params_.height == 0) return false;
  for (ID3D11Texture2D*& surface : surfaces_) {
    surface = CreateSurfaceTexture(params_.width, params_.height);
    if (surface == nullptr) {
      std::fprintf(stderr, "xo-idd-host: cannot allocate %ux%u surfaces\n", params_.width,
                   params_.height);
      return false;
    }
  }
  if (params_.source.kind == display::kSourceXOutput ||
      params_.source.kind == display::kSourceXMonitor) {
    capture_ = std::make_unique<XCapture>(params_.source.display, params_.source.region);
  }
  trace_.reset(FrameTrace::Create());
  event_ = services_->CreateAutoResetEvent();
  if (event_ == nullptr) {
    std::fprintf(stderr, "xo-idd-host: cannot create the new-surface event\n");
    return false;
  }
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
  if (device == nullptr || !IsRenderAdapterDevice(device)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return DXGI_ERROR_ACCESS_LOST;
  device_set_ = true;
  return S_OK;
}

HRESULT SwapChainRuntime::ReleaseAndAcquire(IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  if (out == nullptr) return E_INVALIDARG;
  out->MetaData = IDDCX_METADATA{};
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_ || IsRenderAdapterLost()) return DXGI_ERROR_ACCESS_LOST;
  if (!device_set_) return E_INVALIDARG;
  holding_ = false;
  if (!has_latest_) return E_PENDING;
  std::swap(acquired_slot_, latest_slot_);
  has_latest_ = false;
  holding_ = true;
  ID3D11Texture2D* surface = surfaces_[static_cast<size_t>(acquired_slot_)];
  IDXGIResource* resource = nullptr;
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
  acquired_count_.fetch_add(1);
  return S_OK;
}

HRESULT SwapChainRuntime::FinishedProcessingFrame() {
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return DXGI_ERROR_ACCESS_LOST;
  if (holding_ && trace_) trace_->Note(acquired_frame_number_, FrameTrace::kFinished);
  holding_ = false;
  return S_OK;
}

void SwapChainRuntime::PresentLoop() {
  if (capture_) {
    if (capture_->Open()) {
      PresentX();
      return;
    }
    std::fprintf(stderr, "xo-idd-host: cannot read %s; composing a generated desktop\n",
                 params_.source.display.c_str());
    capture_.reset();
  }
  PresentGenerated();
}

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
  const uint32_t hz = params_.refresh_hz == 0 ? 60 : params_.refresh_hz;
  const auto period = std::chrono::nanoseconds(1000000000LL / hz);
  auto next = Clock::now();
  uint32_t frame_number = 0;
  for (;;) {
    ID3D11Texture2D* back = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      back = surfaces_[static_cast<size_t>(back_slot_)];
    }
    ++frame_number;
    if (trace_) trace_->Note(frame_number, FrameTrace::kChanged);
    compositor_.Compose(GetTextureBits(back), params_.orientation, frame_number,
                        framestamp::MonotonicMicros());
    Present(frame_number);
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;  // after a stall, do not try to catch up with a burst
  }
}

// Like a compositor: a frame only when the region changed, and no more often than the refresh rate:
// at most `hz` frames in any second, and half a period at least between two. Changes that arrive in
// between are gathered into the next frame. A client that paints at the refresh rate without being
// in step with it so loses no frames to its jitter, and does not wait for a fixed grid.
void SwapChainRuntime::PresentX() {
  using Clock = std::chrono::steady_clock;
  const uint32_t hz = params_.refresh_hz == 0 ? 60 : params_.refresh_hz;
  const auto period = std::chrono::nanoseconds(1000000000LL / hz);
  const auto half = period / 2;
  std::deque<Clock::time_point> last_second;  // the latest frames, at most hz of them
  auto next = Clock::now();                   // the earliest time of the next frame
  uint32_t frame_number = 0;
  capture_->TakeChanges();
  bool changed = true;  // the first frame shows the region as it is
  if (trace_) trace_->Note(1, FrameTrace::kChanged);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) return;
      if (changed && stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    if (!changed) {
      if (!capture_->Wait(-1)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        std::fprintf(stderr, "xo-idd-host: lost %s; the monitor shows its last frame\n",
                     params_.source.display.c_str());
        return;
      }
      changed = capture_->TakeChanges();
      if (changed && trace_) trace_->Note(frame_number + 1, FrameTrace::kChanged);
      continue;
    }
    changed = capture_->TakeChanges() || changed;
    int slot = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot = back_slot_;
    }
    if (!capture_->Compose(GetTextureBits(surfaces_[static_cast<size_t>(slot)]), slot,
                           params_.orientation)) {
      std::fprintf(stderr, "xo-idd-host: lost %s; the monitor shows its last frame\n",
                   params_.source.display.c_str());
      return;
    }
    Present(++frame_number);
    changed = false;
    const auto now = Clock::now();
    last_second.push_back(now);
    if (last_second.size() > hz) last_second.pop_front();
    next = now + half;
    if (last_second.size() == hz)
      next = std::max(next, last_second.front() + std::chrono::seconds(1));
  }
}

}  // namespace iddhost
