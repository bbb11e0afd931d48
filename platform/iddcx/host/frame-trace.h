#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace iddhost {

// When each frame of a swap chain passed each stage of the driver host, for the session
// benchmark's breakdown of the latency: the change that started it seen, composed (presented to the
// driver), acquired by the driver's worker, finished with. Times are CLOCK_MONOTONIC microseconds.
// Kept only when XO_IDD_FRAME_TRACE names a file; appended to it, one line a frame
// ("frame changed composed acquired finished", 0 for a stage never reached), when the swap chain
// stops. Thread safe.
class FrameTrace final {
 public:
  // Null unless XO_IDD_FRAME_TRACE is set.
  static FrameTrace* Create();
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  enum Stage { kChanged, kComposed, kAcquired, kFinished, kStages };
  void Note(uint64_t frame_number, Stage stage);

 private:
  explicit FrameTrace(std::string path) : path_(std::move(path)) {}

  static constexpr uint64_t kMaxFrames = 200000;
  const std::string path_;
  std::mutex mu_;
  std::vector<std::array<uint64_t, kStages>> frames_;  // index: frame number - 1
};

}  // namespace iddhost
