#include "driver/swap-chain-worker.h"

#include <new>
#include <utility>

#include "driver/codec/bgra-to-i420.h"
#include "driver/codec/h264-encoder.h"
#include "driver/direct3d-device.h"
#include "driver/frame-sink.h"
#include "platform/win32/mmcss.h"
#include "platform/win32/sync.h"

namespace xo {
namespace {

constexpr uint32_t kBufferGranule = 4096;

// Rounds up to the next multiple of 4096; nullopt-free since callers bound `size` first.
uint64_t RoundUpToGranule(uint64_t size) {
  return (size + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
}

}  // namespace

SwapChainWorker::SwapChainWorker(IDDCX_SWAPCHAIN swap_chain, std::shared_ptr<Direct3DDevice> device,
                                 win32::HANDLE new_frame_event, FrameSink* sink)
    : swap_chain_(swap_chain),
      device_(std::move(device)),
      new_frame_event_(new_frame_event),
      terminate_event_(win32::CreateEvent(/*manual_reset=*/false, /*initial_state=*/false)),
      sink_(sink) {
  staging_desc_.Width = 0;
  staging_desc_.Height = 0;
  staging_desc_.MipLevels = 1;
  staging_desc_.ArraySize = 1;
  staging_desc_.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  staging_desc_.SampleDesc.Count = 1;
  staging_desc_.SampleDesc.Quality = 0;
  staging_desc_.Usage = D3D11_USAGE_STAGING;
  staging_desc_.BindFlags = 0;
  staging_desc_.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  staging_desc_.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  thread_.reset(win32::CreateThread([this]() -> win32::DWORD {
    Run();
    return 0;
  }));
  if (!thread_) {
    // No thread will ever give the swap chain back: do it here so the framework can retry.
    WdfObjectDelete(swap_chain_);
  }
}

SwapChainWorker::~SwapChainWorker() {
  if (thread_) {
    if (terminate_event_) win32::SetEvent(terminate_event_.get());
    win32::WaitForSingleObject(thread_.get(), win32::INFINITE);
    thread_.reset();
  }
  output_buffer_.reset();
  encoder_.reset();
  i420_buffer_.reset();
  staging_texture_.Reset();
  terminate_event_.reset();
  device_.reset();
}

void SwapChainWorker::Run() {
  win32::DWORD task_index = 0;
  win32::HANDLE task = win32::AvSetMmThreadCharacteristics("Distribution", &task_index);
  RunCore();
  // Whatever ended the loop, the swap chain goes back to the framework.
  WdfObjectDelete(swap_chain_);
  if (task != nullptr) win32::AvRevertMmThreadCharacteristics(task);
}

bool SwapChainWorker::IsTerminating() const {
  return !terminate_event_ ||
         win32::WaitForSingleObject(terminate_event_.get(), 0) == win32::WAIT_OBJECT_0;
}

void SwapChainWorker::RunCore() {
  if (!device_ || device_->device() == nullptr) return;
  Microsoft::WRL::ComPtr<IDXGIDevice> dxgi_device;
  if (FAILED(device_->device()->QueryInterface(IID_PPV_ARGS(&dxgi_device)))) return;
  IDARG_IN_SWAPCHAINSETDEVICE set_device;
  set_device.pDevice = dxgi_device.Get();
  if (FAILED(IddCxSwapChainSetDevice(swap_chain_, &set_device))) return;

  for (;;) {
    // Looked at on every pass, so a stream of frames cannot keep the thread from ending.
    if (IsTerminating()) return;

    if (frame_held_ && sink_ != nullptr && sink_->IsReady()) PublishHeldFrame();

    IDARG_OUT_RELEASEANDACQUIREBUFFER buffer;
    const HRESULT hr = IddCxSwapChainReleaseAndAcquireBuffer(swap_chain_, &buffer);
    if (hr == E_PENDING) {
      const win32::HANDLE events[2] = {new_frame_event_, terminate_event_.get()};
      const win32::DWORD wait =
          win32::WaitForMultipleObjects(2, events, /*wait_all=*/false, kFrameWaitMs);
      if (wait == win32::WAIT_OBJECT_0 || wait == win32::WAIT_TIMEOUT) continue;
      return;  // terminate, or a failed wait
    }
    if (FAILED(hr)) return;

    IDXGIResource* resource = buffer.MetaData.pSurface;
    if (resource != nullptr) {
      CaptureSurface(resource);
      resource->Release();
    }
    if (FAILED(IddCxSwapChainFinishedProcessingFrame(swap_chain_))) return;
  }
}

void SwapChainWorker::CaptureSurface(IDXGIResource* resource) {
  Microsoft::WRL::ComPtr<ID3D11Texture2D> surface;
  if (FAILED(resource->QueryInterface(IID_PPV_ARGS(&surface)))) return;
  D3D11_TEXTURE2D_DESC surface_desc;
  surface->GetDesc(&surface_desc);

  // Whatever was held is replaced: only the newest frame is worth publishing.
  frame_held_ = false;
  if (!staging_texture_ || surface_desc.Width != staging_desc_.Width ||
      surface_desc.Height != staging_desc_.Height) {
    staging_texture_.Reset();
    staging_desc_.Width = surface_desc.Width;
    staging_desc_.Height = surface_desc.Height;
    const HRESULT hr =
        device_->device()->CreateTexture2D(&staging_desc_, nullptr, &staging_texture_);
    if (FAILED(hr)) {
      staging_texture_.Reset();
      DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, "Create New Texture Failed %d",
                 static_cast<int>(hr));
      return;
    }
  }
  device_->device_context()->CopyResource(staging_texture_.Get(), surface.Get());
  frame_held_ = true;
}

void SwapChainWorker::PublishHeldFrame() {
  // The held frame is published or lost here; either way nothing is held afterwards.
  frame_held_ = false;
  Microsoft::WRL::ComPtr<IDXGISurface> surface;
  if (FAILED(staging_texture_.As(&surface))) {
    DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, "QueryInterface IDXGISurface fail!\n");
    staging_texture_.Reset();  // a texture that misbehaves is not reused
    return;
  }
  DXGI_MAPPED_RECT mapped;
  if (FAILED(surface->Map(&mapped, DXGI_MAP_READ))) {
    DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, "Map Texture Fail!\n");
    surface.Reset();
    staging_texture_.Reset();
    return;
  }
  // The encoder wants a width that is a multiple of 8 and an even height: the last columns or
  // row are dropped, never padded. A surface smaller than that has nothing to publish.
  const uint32_t width = staging_desc_.Width & ~7u;
  const uint32_t height = staging_desc_.Height & ~1u;
  if (width != 0 && height != 0 && mapped.pBits != nullptr) {
    EncodeAndPublish(mapped.pBits, mapped.Pitch, width, height);
  }
  surface->Unmap();
}

void SwapChainWorker::EncodeAndPublish(const uint8_t* bits, int pitch, uint32_t width,
                                       uint32_t height) {
  const uint64_t luma_size = uint64_t{width} * height;
  const uint64_t chroma_size = uint64_t{width / 2} * (height / 2);
  const uint64_t i420_size = luma_size + 2 * chroma_size;
  const uint64_t output_size = 4 * luma_size;
  // The framework's surfaces are at most 16384 x 16384: 4 x W x H stays below 2^32.
  if (RoundUpToGranule(output_size) > UINT32_MAX) return;

  if (!i420_buffer_ || i420_capacity_ < i420_size) {
    const uint64_t capacity = RoundUpToGranule(i420_size);
    i420_buffer_.reset(new (std::nothrow) uint8_t[capacity]);
    i420_capacity_ = i420_buffer_ ? static_cast<uint32_t>(capacity) : 0;
    if (!i420_buffer_) return;
  }
  uint8_t* y = i420_buffer_.get();
  uint8_t* u = y + luma_size;
  uint8_t* v = u + chroma_size;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  ConvertBGRAToI420(bits, pitch, y, w, u, w / 2, v, w / 2, w, h);

  if (!encoder_ || width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    encoder_.reset();  // the old encoder is closed before the new one opens
    encoder_ = std::make_unique<H264Encoder>();
    if (!encoder_->Open(width, height)) encoder_.reset();  // the next frame tries again
  }
  if (!encoder_) return;
  // Looked at on every frame, not only when the encoder opens: a failed allocation is tried
  // again with the next frame instead of stopping the picture until the size changes.
  if (!output_buffer_ || output_capacity_ < output_size) {
    const uint64_t capacity = RoundUpToGranule(output_size);
    output_buffer_.reset(new (std::nothrow) uint8_t[capacity]);
    output_capacity_ = output_buffer_ ? static_cast<uint32_t>(capacity) : 0;
    if (!output_buffer_) return;
  }

  const uint32_t size =
      encoder_->Encode(y, w, u, w / 2, v, w / 2, output_buffer_.get(), output_capacity_);
  if (size == 0) return;  // nothing to publish; the host stays ready for the next frame
  if (!sink_->WriteFrame(output_buffer_.get(), size)) {
    // The host never sees this frame, so the next one must not refer to it.
    encoder_->RequestKeyFrame();
  }
}

}  // namespace xo
