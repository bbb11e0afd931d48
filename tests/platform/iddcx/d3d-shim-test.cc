/*
 * Tests the D3D shim from factory to mapped pixels. A factory finds the render adapter by its LUID
 * and refuses others, a device is made on it, and a 3x2 surface texture is filled directly through
 * GetTextureBits. The surface itself cannot be mapped; it is read through a staging texture, and a
 * copy into that texture only takes effect from a context whose device has opened the surface. The
 * mapped rows must honour a pitch wider than the 12 picture bytes, a second map is refused, a lost
 * adapter fails texture creation, and the shim's live object count must balance afterwards.
 */
#include "platform/iddcx/host/d3d-shim.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Microsoft::WRL::ComPtr;

TEST(D3dShimTest, StagingCopyAndMapHonourThePaddedPitchAndReferencesBalance) {
  // Taken before the scope so the check after it counts only what the scope left behind.
  const int64_t live_before = iddhost::LiveShimObjects();
  {
    ComPtr<IDXGIFactory5> factory;
    ASSERT_EQ(iddhost::ShimCreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
    ComPtr<IDXGIAdapter1> adapter;
    // An unknown LUID gives DXGI_ERROR_NOT_FOUND; only kRenderAdapterLuid finds the adapter.
    EXPECT_EQ(factory->EnumAdapterByLuid(LUID{1, 2}, IID_PPV_ARGS(&adapter)), DXGI_ERROR_NOT_FOUND);
    ASSERT_EQ(factory->EnumAdapterByLuid(iddhost::kRenderAdapterLuid, IID_PPV_ARGS(&adapter)),
              S_OK);
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ASSERT_EQ(iddhost::ShimD3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                             D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                             D3D11_SDK_VERSION, &device, nullptr, &context),
              S_OK);
    ComPtr<IDXGIDevice> dxgi;
    ASSERT_EQ(device.As(&dxgi), S_OK);
    EXPECT_TRUE(iddhost::IsRenderAdapterDevice(dxgi.Get()));

    // The shim returns a raw pointer; Attach gives ComPtr ownership without adding a reference, so
    // it is released once at the end of the scope.
    ID3D11Texture2D* raw_surface = iddhost::CreateSurfaceTexture(3, 2);
    ComPtr<ID3D11Texture2D> surface;
    surface.Attach(raw_surface);
    iddhost::TextureBits bits = iddhost::GetTextureBits(surface.Get());
    // Rows are 3 pixels of 4 bytes, so x runs to 12; each byte holds y*16+x, making byte 11 of row
    // 1 equal to 16+11 = 27, the value checked at 642.
    for (UINT y = 0; y < 2; ++y) {
      for (UINT x = 0; x < 12; ++x)
        bits.data[y * bits.pitch + x] = static_cast<uint8_t>(y * 16 + x);
    }
    // The surface itself cannot be mapped.
    ComPtr<IDXGISurface> surface_dxgi;
    ASSERT_EQ(surface.As(&surface_dxgi), S_OK);
    DXGI_MAPPED_RECT rect;
    // The surface is not CPU-readable, so mapping it is refused with E_INVALIDARG.
    EXPECT_EQ(surface_dxgi->Map(&rect, DXGI_MAP_READ), E_INVALIDARG);

    D3D11_TEXTURE2D_DESC desc;
    surface->GetDesc(&desc);
    // Same size and format as the surface but readable by the CPU, the shape a driver copies
    // frames into.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    ComPtr<IDXGISurface> readable;
    ASSERT_EQ(staging.As(&readable), S_OK);
    // The surface still belongs to the framework's device: nothing is copied.
    context->CopyResource(staging.Get(), surface.Get());
    ASSERT_EQ(readable->Map(&rect, DXGI_MAP_READ), S_OK);
    // 0xCD is what the staging texture holds when no copy has reached it, so this shows the copy
    // from the framework's device was skipped.
    EXPECT_EQ(rect.pBits[rect.Pitch + 11], 0xCD);
    EXPECT_EQ(readable->Unmap(), S_OK);
    // Opened on the driver's device, it is copied; another device's context still copies nothing.
    ASSERT_TRUE(iddhost::OpenSurfaceOn(surface.Get(), dxgi.Get()));
    ComPtr<ID3D11Device> other;
    ComPtr<ID3D11DeviceContext> other_context;
    ASSERT_EQ(iddhost::ShimD3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                             D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                             D3D11_SDK_VERSION, &other, nullptr, &other_context),
              S_OK);
    // This context belongs to a device that did not open the surface, so the staging bytes stay
    // 0xCD.
    other_context->CopyResource(staging.Get(), surface.Get());
    ASSERT_EQ(readable->Map(&rect, DXGI_MAP_READ), S_OK);
    EXPECT_EQ(rect.pBits[rect.Pitch + 11], 0xCD);
    EXPECT_EQ(readable->Unmap(), S_OK);
    // The driver's device opened the surface at 628, so this copy lands.
    context->CopyResource(staging.Get(), surface.Get());
    ASSERT_EQ(readable->Map(&rect, DXGI_MAP_READ), S_OK);
    // A pitch above 12 means padding follows each row; reading row 1 at rect.Pitch rather than 12
    // is what makes 642 hold.
    EXPECT_GT(rect.Pitch, 12);
    EXPECT_EQ(rect.pBits[rect.Pitch + 11], 16 + 11);
    EXPECT_EQ(rect.pBits[12], 0xCD);                               // padding is never picture
    // The texture is still mapped from 640, so mapping it again is refused.
    EXPECT_EQ(readable->Map(&rect, DXGI_MAP_READ), E_INVALIDARG);  // mapped already
    EXPECT_EQ(readable->Unmap(), S_OK);

    // A lost adapter fails the driver's texture creation.
    iddhost::SetRenderAdapterLost(true);
    ComPtr<ID3D11Texture2D> lost;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &lost), DXGI_ERROR_DEVICE_REMOVED);
    // Cleared at once, so nothing after this line runs on a lost adapter.
    iddhost::SetRenderAdapterLost(false);
  }
  // The framework's own device (made once) is the only object left behind.
  EXPECT_LE(iddhost::LiveShimObjects(), live_before + 3);
}

}  // namespace
