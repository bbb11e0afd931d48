// The swap-chain worker inside the driver: capture, the newest-frame rule, conversion and
// encoding (decoded back with libavcodec), size changes, stopping and injected failures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <optional>

#include "platform/iddcx/stamp/frame-stamp.h"
#include "tests/driver/device/driver-test-support.h"
#include "tests/driver/worker/h264-test-decoder.h"

namespace xo::test {
namespace {

using WorkerTest = DriverDeviceTest;

// A decoded picture plus the stamp read from its luma plane; stamp is empty when none is found.
struct Published {
  DecodedPicture picture;
  std::optional<framestamp::FrameStamp> stamp;
};

// Returns nullopt only when decoding fails, and a missing stamp still yields a result. The luma
// plane is read with the picture width as its stride.
std::optional<Published> Decode(H264TestDecoder* decoder, const std::vector<uint8_t>& frame) {
  Published p;
  if (!decoder->Decode(frame.data(), frame.size(), &p.picture)) return std::nullopt;
  p.stamp = framestamp::ReadFrameStampLuma(p.picture.luma.data(), p.picture.width,
                                          p.picture.width, p.picture.height);
  return p;
}

// Draws number as the frame's stamp and presents it, passing width and height through to the fake.
// The ASSERT inside means it must be called from a void function.
void PresentNumber(FakeFramework& fw, uint32_t number, uint32_t width = 0, uint32_t height = 0) {
  ASSERT_TRUE(fw.Present(
      [number](uint8_t* bgra, int pitch, int w, int h) {
        DrawStampedPicture(bgra, pitch, w, h, number);
      },
      width, height));
}

TEST_F(WorkerTest, PublishedFramesDecodeToBaselineKeyFrameWithTheStamp) {
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  uint32_t next = 1;
  auto frame = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(frame.has_value());
  // Annex B, parameter sets first.
  ASSERT_GE(frame->size(), 5u);
  // An Annex B start code is 00 00 01 or 00 00 00 01, so the first NAL header sits at byte 3 or 4.
  // Its low five bits must be 7, a sequence parameter set.
  EXPECT_EQ((*frame)[0], 0);
  EXPECT_EQ((*frame)[1], 0);
  EXPECT_EQ((*frame)[2] == 1 ? (*frame)[3] & 0x1F : (*frame)[4] & 0x1F, 7);

  H264TestDecoder decoder;
  ASSERT_TRUE(decoder.ok());
  auto published = Decode(&decoder, *frame);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->picture.width, 640);
  EXPECT_EQ(published->picture.height, 480);
  EXPECT_TRUE(published->picture.key_frame);
  EXPECT_EQ(published->picture.profile & 0xFF, 66);  // baseline (the constrained flag aside)
  ASSERT_TRUE(published->stamp.has_value());
  // next has passed every number presented, so the stamp must be one of them.
  EXPECT_GE(published->stamp->frame_number, 1u);
  EXPECT_LT(published->stamp->frame_number, next);
}

TEST_F(WorkerTest, WhileTheHostIsBusyOnlyTheNewestFrameIsPublished) {
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  H264TestDecoder decoder;
  uint32_t next = 1;
  auto first = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(Decode(&decoder, *first).has_value());

  // The host holds the frame; several frames are composed meanwhile.
  const int acquired = fw().FramesAcquired();
  for (uint32_t n = 500; n < 505; ++n) {
    PresentNumber(fw(), n);
    // For n 500 this wants acquired + 1, and for n 504 it wants acquired + 5.
    const int want = acquired + static_cast<int>(n - 499);
    ASSERT_TRUE(fw().WaitFor([&] { return fw().FramesAcquired() >= want; }, 3000));
  }
  // No notice comes, since no consumed command has been sent since the first frame.
  EXPECT_FALSE(host.ReadNotice(50).has_value());

  ASSERT_TRUE(host.SendFrameConsumed());
  auto size = host.ReadNotice(3000);
  ASSERT_TRUE(size.has_value());
  auto frame = host.ReadFrame(*size);
  ASSERT_TRUE(frame.has_value());
  auto published = Decode(&decoder, *frame);
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(published->stamp.has_value());
  // Of the frames composed while the host was busy, only the newest, 504, is published.
  EXPECT_EQ(published->stamp->frame_number, 504u);
}

TEST_F(WorkerTest, WidthIsCutToMultipleOfEightAndHeightToEven) {
  struct Case {
    uint32_t width, height;
    int expected_width, expected_height;
  };
  // 1366 is cut to 1360, the multiple of eight below it; 1919 becomes 1918, and 768 and 1080 stay
  // as they are.
  const Case cases[] = {{1366, 768, 1360, 768}, {1080, 1919, 1080, 1918}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    TestHost host;
    ConnectHostWithMonitor(&host, c.width, c.height);
    uint32_t next = 1;
    auto frame = PresentUntilPublished(&host, &next);
    ASSERT_TRUE(frame.has_value());
    H264TestDecoder decoder;
    auto published = Decode(&decoder, *frame);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->picture.width, c.expected_width);
    EXPECT_EQ(published->picture.height, c.expected_height);
  }
}

TEST_F(WorkerTest, SizeChangePublishesAKeyFrame) {
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  H264TestDecoder decoder;
  uint32_t next = 1;
  auto first = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(Decode(&decoder, *first).has_value());

  // A P frame at the same size...
  ASSERT_TRUE(host.SendFrameConsumed());
  auto same = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(same.has_value());
  auto p = Decode(&decoder, *same);
  ASSERT_TRUE(p.has_value());
  // Same size and the same decoder, so the second frame is a predicted picture.
  EXPECT_FALSE(p->picture.key_frame);

  // ...then the surface changes size: the encoder restarts with an IDR picture. (A frame of the
  // old size may still be held and come first.)
  ASSERT_TRUE(host.SendFrameConsumed());
  // Taken from next so that later presents never reuse this stamp.
  const uint32_t number = next++;
  PresentNumber(fw(), number, 800, 600);
  std::optional<Published> key;
  // Reads up to three notices, acknowledging each earlier one, until a picture at the new width
  // appears; frames of the old size may come first.
  for (int i = 0; i < 3 && !(key && key->picture.width == 800); ++i) {
    if (key) {
      ASSERT_TRUE(host.SendFrameConsumed());
    }
    auto size = host.ReadNotice(3000);
    ASSERT_TRUE(size.has_value());
    auto changed = host.ReadFrame(*size);
    ASSERT_TRUE(changed.has_value());
    key = Decode(&decoder, *changed);
    ASSERT_TRUE(key.has_value());
  }
  EXPECT_TRUE(key->picture.key_frame);
  EXPECT_EQ(key->picture.width, 800);
  EXPECT_EQ(key->picture.height, 600);
  ASSERT_TRUE(key->stamp.has_value());
  // The key frame is the one presented at the new size, not a later one.
  EXPECT_EQ(key->stamp->frame_number, number);
}

TEST_F(WorkerTest, StoppingWithNoFramesIsPromptAndGivesTheSwapChainBackOnce) {
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  IDDCX_MONITOR monitor = fw().ActiveMonitor();
  const auto start = std::chrono::steady_clock::now();
  host.Close();
  // Closing the pipe makes the driver remove the monitor, and this must happen within one second
  // of the close.
  ASSERT_TRUE(fw().WaitFor([&] { return fw().ActiveMonitor() == nullptr; }, 3000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  ASSERT_TRUE(fw().WaitFor([&] { return fw().MonitorState(monitor).swap_chains_deleted == 1; },
                           3000));
  // No recorded call may report that the swap chain was deleted twice.
  for (const auto& c : fw().Calls()) EXPECT_EQ(c.find("SwapChainDeletedTwice"), std::string::npos);
}

TEST_F(WorkerTest, StoppingWhileFramesKeepComingIsPrompt) {
  TestHost host;
  ConnectHostWithMonitor(&host, 320, 240);
  // Frames arrive faster than the worker's wait: it must still notice the stop.
  std::atomic<bool> run{true};
  // Presents as fast as it can, each frame stamped with a rising number, until run is cleared.
  std::thread presenter([&] {
    uint32_t n = 1;
    while (run) {
      fw().Present([n](uint8_t* bgra, int pitch, int w, int h) {
        DrawStampedPicture(bgra, pitch, w, h, n);
      });
      ++n;
    }
  });
  // Over 20 acquisitions show that frames are flowing before the close.
  ASSERT_TRUE(fw().WaitFor([&] { return fw().FramesAcquired() > 20; }, 3000));
  host.Close();
  const bool gone = fw().WaitFor([&] { return fw().ActiveMonitor() == nullptr; }, 3000);
  // The presenter stops only after the wait, so frames keep arriving for the whole time the driver
  // is stopping.
  run = false;
  presenter.join();
  EXPECT_TRUE(gone);
}

TEST_F(WorkerTest, InjectedFailuresLoseAtMostOneFrameAndNeverStall) {
  struct Case {
    const char* what;
    // A pointer to one of FakeFailures' atomic counters, which each case sets to 1 before
    // presenting.
    std::atomic<int> FakeFailures::*counter;
  };
  const Case cases[] = {
      {"staging texture", &FakeFailures::create_texture},
      {"map", &FakeFailures::map},
      {"surface interface", &FakeFailures::surface_query},
      {"swap chain lost", &FakeFailures::acquire},
      {"Direct3D device", &FakeFailures::create_device},
  };
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  uint32_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh monitor, so no frame of an earlier case is held.
    IDDCX_MONITOR old = fw().ActiveMonitor();
    ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
    ASSERT_TRUE(fw().WaitFor(
        [&] {
          IDDCX_MONITOR m = fw().ActiveMonitor();
          // Waits for a monitor other than the previous one that already has a swap chain
          // assigned.
          return m != nullptr && m != old && fw().MonitorState(m).swap_chains_assigned >= 1;
        },
        3000));
    (fw().failures().*(c.counter)) = 1;
    if (c.counter == &FakeFailures::create_device) {
      fw().failures().acquire = 1;  // the device is made again for the replacing swap chain
    }

    // The stamp check below allows the frame that met the failure, first, to be lost, but no more.
    const uint32_t first = next;
    std::optional<Published> published;
    H264TestDecoder decoder;
    // Up to three presents, each with 500 ms for acquisition and 300 ms for a notice. A frame lost
    // to the failure moves the test on to the next attempt.
    for (int attempt = 0; attempt < 3 && !published; ++attempt) {
      const uint32_t number = next++;
      const int acquired = fw().FramesAcquired();
      // Present as soon as a swap chain is there (a lost one is being replaced).
      ASSERT_TRUE(fw().WaitFor(
          [&] {
            return fw().Present([number](uint8_t* bgra, int pitch, int w, int h) {
              DrawStampedPicture(bgra, pitch, w, h, number);
            });
          },
          3000));
      // The result is ignored because a frame that met the failure may never be acquired.
      fw().WaitFor([&] { return fw().FramesAcquired() > acquired; }, 500);
      if (auto size = host.ReadNotice(300)) {
        auto frame = host.ReadFrame(*size);
        ASSERT_TRUE(frame.has_value());
        published = Decode(&decoder, *frame);
        ASSERT_TRUE(published.has_value());
      }
    }
    ASSERT_TRUE(published.has_value()) << "no frame published after the failure";
    ASSERT_TRUE(published->stamp.has_value());
    // At most the frame that met the failure is lost.
    EXPECT_LE(published->stamp->frame_number, first + 1);
    // The first frame published after the failure must be a key frame.
    EXPECT_TRUE(published->picture.key_frame);
  }
}

TEST_F(WorkerTest, ANewMonitorOnTheSameConnectionStartsWithAKeyFrame) {
  TestHost host;
  ConnectHostWithMonitor(&host, 640, 480);
  H264TestDecoder decoder;
  uint32_t next = 1;
  auto first = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(Decode(&decoder, *first).has_value());
  // A second create command replaces the monitor: its first published frame is a key frame
  // that a fresh decoder can start from.
  ASSERT_TRUE(host.SendCreateMonitor(640, 480, 60));
  ASSERT_TRUE(fw().WaitFor([&] { return fw().ActiveMonitor() != nullptr; }, 3000));
  auto again = PresentUntilPublished(&host, &next);
  ASSERT_TRUE(again.has_value());
  // A new decoder, so this frame is decoded without any state from the first monitor's stream.
  H264TestDecoder fresh;
  auto published = Decode(&fresh, *again);
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(published->picture.key_frame);
}

}  // namespace
}  // namespace xo::test
