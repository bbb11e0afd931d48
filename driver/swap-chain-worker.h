#pragma once

#include <cstdint>
#include <memory>

#include "platform/iddcx/iddcx.h"
#include "platform/win32/handle.h"

class H264Encoder;

namespace xo {

class Direct3DDevice;
class FrameSink;

// Captures the frames that the framework composes for one swap chain and publishes the newest
// one, as H.264, whenever the host can take it.
//
// Owns one thread. The thread copies every acquired surface into a CPU-readable staging texture
// at once (a newer frame replaces an older one that was not yet published), and only when the
// sink reports the host ready converts the held frame to I420, encodes it and hands it to the
// sink. When the thread ends, for whatever reason, it deletes the swap chain, so the framework
// can assign a new one.
//
// Threads: the constructor and destructor run on the thread that assigns or removes the worker
// (a framework thread or the IO thread); the destructor signals the thread and joins it. The
// sink is called only from the worker thread; the sink must outlive the worker. The Direct3D
// immediate context is used by the worker thread only.
class SwapChainWorker final {
 public:
  SwapChainWorker(IDDCX_SWAPCHAIN swap_chain, std::shared_ptr<Direct3DDevice> device,
                  win32::HANDLE new_frame_event, FrameSink* sink);
  ~SwapChainWorker();
  SwapChainWorker(const SwapChainWorker&) = delete;
  SwapChainWorker& operator=(const SwapChainWorker&) = delete;

  // How long the worker waits for a new frame before it looks at the host again.
  static constexpr win32::DWORD kFrameWaitMs = 16;

 private:
  void Run();
  void RunCore();
  // Publishes the held frame (when its size is usable); afterwards no frame is held.
  void PublishHeldFrame();
  // Converts and encodes a mapped W x H picture and hands it to the sink.
  void EncodeAndPublish(const uint8_t* bits, int pitch, uint32_t width, uint32_t height);
  // Copies an acquired surface into the staging texture.
  void CaptureSurface(IDXGIResource* resource);
  bool IsTerminating() const;

  IDDCX_SWAPCHAIN swap_chain_;
  std::shared_ptr<Direct3DDevice> device_;
  win32::HANDLE new_frame_event_;  // owned by the framework; valid while the swap chain is
  win32::UniqueHandle terminate_event_;
  FrameSink* sink_;

  // The staging texture is kept while frames keep their size; frame_held_ says whether it
  // holds a frame not yet published.
  Microsoft::WRL::ComPtr<ID3D11Texture2D> staging_texture_;
  D3D11_TEXTURE2D_DESC staging_desc_;
  bool frame_held_ = false;

  std::unique_ptr<uint8_t[]> i420_buffer_;
  uint32_t i420_capacity_ = 0;
  uint32_t width_ = 0;   // size the encoder was opened for
  uint32_t height_ = 0;
  std::unique_ptr<H264Encoder> encoder_;
  std::unique_ptr<uint8_t[]> output_buffer_;
  uint32_t output_capacity_ = 0;

  win32::UniqueHandle thread_;  // last, so it starts after every member is set
};

}  // namespace xo
