// SwapChainWorker on its own: a loose swap chain of the driver host's framework (its pictures
// presented by the test) and a frame sink of the test's, so the sink's answers (ready, refused)
// are under the test's control.

#include "driver/swap-chain-worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/direct3d-device.h"
#include "driver/frame-sink.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/stamp/frame-stamp.h"
#include "tests/driver/device/allocation-failure.h"
#include "tests/driver/device/driver-test-support.h"
#include "tests/driver/worker/h264-test-decoder.h"

namespace xo::test {
namespace {

// Takes every frame while ready; can refuse the next one.
class TestSink final : public FrameSink {
 public:
  bool IsReady() override { return ready_; }
  bool WriteFrame(const uint8_t* data, uint32_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refuse_next_) {
      refuse_next_ = false;
      ++refused_;
      return false;
    }
    frames_.emplace_back(data, data + size);
    return true;
  }
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  void RefuseNext() {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_next_ = true;
  }
  int refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }
  std::atomic<bool> ready_{true};

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
  bool refuse_next_ = false;
  int refused_ = 0;
};

std::optional<framestamp::FrameStamp> StampOf(const DecodedPicture& picture) {
  return framestamp::ReadFrameStampLuma(picture.luma.data(), picture.width, picture.width,
                                        picture.height);
}

class SwapChainWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadDriver());
    // The framework's own device exists from the first surface on: made before the count.
    iddhost::CreateSurfaceTexture(1, 1)->Release();
    live_before_ = iddhost::LiveShimObjects();
    chain_ = fw().CreateLooseSwapChain(iddhost::SwapChainRuntime::HostEventServices(), &event_);
    ASSERT_NE(chain_, nullptr);
    auto device = std::make_shared<Direct3DDevice>(iddhost::kRenderAdapterLuid);
    ASSERT_EQ(device->Init(), S_OK);
    worker_ = std::make_unique<SwapChainWorker>(chain_, device, event_, &sink_);
  }
  void TearDown() override {
    worker_.reset();
    fw().DestroyLooseSwapChain(chain_);
    iddhost::InjectFailures(iddhost::InjectedFailure::kCreateTexture, 0);
  }

  iddhost::Framework& fw() { return iddhost::Framework::Instance(); }
  int64_t TexturesCreated() { return iddhost::DriverTexturesCreated(); }

  // Presents frame `number` and waits until the sink holds `frames` frames.
  bool PresentAndWait(uint32_t number, size_t frames, uint32_t width = 320, uint32_t height = 240) {
    const bool presented = fw().PresentOn(
        chain_,
        [number](uint8_t* bgra, int pitch, int w, int h) {
          DrawStampedPicture(bgra, pitch, w, h, number);
        },
        width, height);
    return presented && WaitFor([&] { return sink_.frames().size() >= frames; }, 5000);
  }

  int64_t live_before_ = 0;
  IDDCX_SWAPCHAIN chain_ = nullptr;
  win32::HANDLE event_ = nullptr;
  TestSink sink_;
  std::unique_ptr<SwapChainWorker> worker_;
};

TEST_F(SwapChainWorkerTest, AFrameTheSinkRefusedIsFollowedByAKeyFrame) {
  ASSERT_TRUE(PresentAndWait(1, 1));
  ASSERT_TRUE(PresentAndWait(2, 2));
  sink_.RefuseNext();
  // Frame 3 is encoded (as a P frame) and refused; frame 4 must not refer to it.
  const bool presented = fw().PresentOn(
      chain_,
      [](uint8_t* bgra, int pitch, int w, int h) { DrawStampedPicture(bgra, pitch, w, h, 3); }, 320,
      240);
  ASSERT_TRUE(presented);
  ASSERT_TRUE(WaitFor([&] { return sink_.refused() == 1; }, 3000));
  ASSERT_TRUE(PresentAndWait(4, 3));

  const auto frames = sink_.frames();
  H264TestDecoder decoder;
  DecodedPicture picture;
  ASSERT_TRUE(decoder.Decode(frames[0].data(), frames[0].size(), &picture));
  EXPECT_TRUE(picture.key_frame);
  ASSERT_TRUE(decoder.Decode(frames[1].data(), frames[1].size(), &picture));
  EXPECT_FALSE(picture.key_frame);
  ASSERT_TRUE(decoder.Decode(frames[2].data(), frames[2].size(), &picture));
  EXPECT_TRUE(picture.key_frame);
  auto stamp = StampOf(picture);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->frame_number, 4u);
}

TEST_F(SwapChainWorkerTest, AFailedOutputBufferIsAllocatedAgainWithTheNextFrame) {
  // 328 x 240: the output buffer is 4 x W x H rounded up to 4 KiB, a size nothing else uses.
  constexpr uint32_t kWidth = 328, kHeight = 240;
  constexpr std::size_t kOutputBuffer = (4 * kWidth * kHeight + 4095) / 4096 * 4096;
  const int failed = FailedArrayAllocations();
  FailNextArrayAllocation(kOutputBuffer);
  ASSERT_TRUE(fw().PresentOn(
      chain_,
      [](uint8_t* bgra, int pitch, int w, int h) { DrawStampedPicture(bgra, pitch, w, h, 1); },
      kWidth, kHeight));
  ASSERT_TRUE(WaitFor([&] { return FailedArrayAllocations() > failed; }, 3000));
  EXPECT_TRUE(sink_.frames().empty());
  // Same size again: the frame is published, as the first of a stream.
  ASSERT_TRUE(PresentAndWait(2, 1, kWidth, kHeight));
  const auto frames = sink_.frames();
  H264TestDecoder decoder;
  DecodedPicture picture;
  ASSERT_TRUE(decoder.Decode(frames[0].data(), frames[0].size(), &picture));
  EXPECT_TRUE(picture.key_frame);
  auto stamp = StampOf(picture);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->frame_number, 2u);
  EXPECT_FALSE(fw().IsSwapChainDeleted(chain_));
}

TEST_F(SwapChainWorkerTest, SurfacesTooSmallToEncodeAreSkipped) {
  // 7 pixels wide rounds to 0 columns, 1 row to 0 rows: nothing to convert or encode.
  const auto draw = [](uint8_t* bgra, int pitch, int w, int h) {
    for (int y = 0; y < h; ++y) std::fill(bgra + y * pitch, bgra + y * pitch + 4 * w, 0x80);
  };
  ASSERT_TRUE(fw().PresentOn(chain_, draw, 7, 100));
  ASSERT_TRUE(WaitFor([&] { return fw().FramesAcquired(chain_) > 0; }, 3000));
  ASSERT_TRUE(fw().PresentOn(chain_, draw, 100, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sink_.frames().empty());
  // The next usable frame is published at once.
  ASSERT_TRUE(PresentAndWait(9, 1));
  EXPECT_FALSE(fw().IsSwapChainDeleted(chain_));
}

TEST_F(SwapChainWorkerTest, StagingTextureIsReusedWhileTheSizeStays) {
  const int64_t before = TexturesCreated();
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(PresentAndWait(n, n));
  EXPECT_EQ(TexturesCreated() - before, 1);
  ASSERT_TRUE(PresentAndWait(6, 6, 256, 128));
  EXPECT_EQ(TexturesCreated() - before, 2);
}

TEST_F(SwapChainWorkerTest, WhileNotReadyNothingIsEncodedAndOnlyTheNewestSurvives) {
  sink_.ready_ = false;
  for (uint32_t n = 1; n <= 4; ++n) {
    const uint64_t acquired = fw().FramesAcquired(chain_);
    ASSERT_TRUE(fw().PresentOn(
        chain_,
        [n](uint8_t* bgra, int pitch, int w, int h) { DrawStampedPicture(bgra, pitch, w, h, n); },
        320, 240));
    ASSERT_TRUE(WaitFor([&] { return fw().FramesAcquired(chain_) > acquired; }, 3000));
  }
  EXPECT_TRUE(sink_.frames().empty());
  sink_.ready_ = true;
  ASSERT_TRUE(WaitFor([&] { return sink_.frames().size() == 1; }, 3000));
  const auto frames = sink_.frames();
  H264TestDecoder decoder;
  DecodedPicture picture;
  ASSERT_TRUE(decoder.Decode(frames[0].data(), frames[0].size(), &picture));
  auto stamp = StampOf(picture);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->frame_number, 4u);
}

TEST_F(SwapChainWorkerTest, DestructionEndsTheThreadPromptlyAndGivesTheSwapChainBack) {
  const auto start = std::chrono::steady_clock::now();
  worker_.reset();
  // A worker deaf to the stop would never return; the bound leaves room for a thread that a
  // loaded machine wakes late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_TRUE(fw().IsSwapChainDeleted(chain_));
}

TEST_F(SwapChainWorkerTest, NoLeakedDirect3DObjects) {
  ASSERT_TRUE(PresentAndWait(1, 1));
  worker_.reset();
  fw().DestroyLooseSwapChain(chain_);
  // Every Direct3D object the worker made is gone with it and the swap chain.
  EXPECT_TRUE(WaitFor([&] { return iddhost::LiveShimObjects() == live_before_; }, 1000))
      << iddhost::LiveShimObjects() - live_before_;
}

}  // namespace
}  // namespace xo::test
