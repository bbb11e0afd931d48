// The rules a swap chain enforces on the driver, as the real framework does: every acquired
// buffer is finished before the next acquisition, only an acquired buffer can be finished, and its
// surfaces are usable on the driver's device alone.
#include "platform/iddcx/host/swap-chain-runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/stamp/frame-stamp.h"

namespace iddhost {
namespace {

using Microsoft::WRL::ComPtr;

struct DriverDevice {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIDevice> dxgi;
};

DriverDevice MakeDevice() {
  DriverDevice d;
  EXPECT_EQ(ShimD3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                  D3D11_SDK_VERSION, &d.device, nullptr, &d.context),
            S_OK);
  EXPECT_EQ(d.device.As(&d.dxgi), S_OK);
  return d;
}

// Acquires the next presented frame (waiting up to 5 s).
HRESULT Acquire(SwapChainRuntime* runtime, IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  HRESULT hr = E_PENDING;
  while ((hr = runtime->ReleaseAndAcquire(out)) == E_PENDING &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return hr;
}

// The frame number of the stamp in a staging copy of `surface` made by `d`; nullopt when the copy
// holds no picture.
std::optional<uint32_t> CopiedStamp(const DriverDevice& d, ID3D11Texture2D* surface) {
  D3D11_TEXTURE2D_DESC desc;
  surface->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(d.device->CreateTexture2D(&desc, nullptr, &staging))) return std::nullopt;
  d.context->CopyResource(staging.Get(), surface);
  ComPtr<IDXGISurface> readable;
  DXGI_MAPPED_RECT mapped;
  if (FAILED(staging.As(&readable)) || FAILED(readable->Map(&mapped, DXGI_MAP_READ))) {
    return std::nullopt;
  }
  auto stamp = framestamp::ReadFrameStampBgra(
      mapped.pBits, mapped.Pitch, static_cast<int>(desc.Width), static_cast<int>(desc.Height));
  readable->Unmap();
  if (!stamp) return std::nullopt;
  return stamp->frame_number;
}

TEST(SwapChainRuntimeTest, AcquireFinishOrderAndTheDriversDeviceAreEnforced) {
  SwapChainRuntime::Params params;
  params.width = 256;
  params.height = 144;
  params.refresh_hz = 120;
  SwapChainRuntime runtime(params, SwapChainRuntime::HostEventServices());
  ASSERT_TRUE(runtime.Start());
  DriverDevice driver = MakeDevice();
  DriverDevice other = MakeDevice();

  EXPECT_EQ(runtime.FinishedProcessingFrame(), DXGI_ERROR_INVALID_CALL);  // nothing acquired
  ASSERT_EQ(runtime.SetDevice(driver.dxgi.Get()), S_OK);
  EXPECT_EQ(runtime.FinishedProcessingFrame(), DXGI_ERROR_INVALID_CALL);

  IDARG_OUT_RELEASEANDACQUIREBUFFER buffer;
  ASSERT_EQ(Acquire(&runtime, &buffer), S_OK);
  ComPtr<IDXGIResource> resource;
  resource.Attach(buffer.MetaData.pSurface);
  ComPtr<ID3D11Texture2D> surface;
  ASSERT_EQ(resource.As(&surface), S_OK);
  // A second acquisition before the finish is refused, even once a newer frame is presented.
  const uint64_t presented = runtime.frames_presented();
  while (runtime.frames_presented() == presented) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  IDARG_OUT_RELEASEANDACQUIREBUFFER second;
  EXPECT_EQ(runtime.ReleaseAndAcquire(&second), DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(second.MetaData.pSurface, nullptr);

  // The surface is the driver device's: another device copies nothing out of it.
  EXPECT_FALSE(CopiedStamp(other, surface.Get()).has_value());
  auto stamp = CopiedStamp(driver, surface.Get());
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp, buffer.MetaData.PresentationFrameNumber);

  surface.Reset();
  resource.Reset();
  EXPECT_EQ(runtime.FinishedProcessingFrame(), S_OK);
  EXPECT_EQ(runtime.FinishedProcessingFrame(), DXGI_ERROR_INVALID_CALL);  // finished already
  ASSERT_EQ(Acquire(&runtime, &buffer), S_OK);
  buffer.MetaData.pSurface->Release();
  EXPECT_EQ(runtime.FinishedProcessingFrame(), S_OK);
  runtime.Stop();
}

}  // namespace
}  // namespace iddhost
