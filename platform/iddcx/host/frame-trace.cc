/*
 * Collects each frame's stage times in memory under a mutex and writes them all to the trace file
 * when the object is destroyed, so no file I/O happens while frames run.
 */
#include "platform/iddcx/host/frame-trace.h"

#include <cstdio>
#include <cstdlib>

#include "platform/iddcx/stamp/frame-stamp.h"

namespace iddhost {

FrameTrace* FrameTrace::Create() {
  const char* path = std::getenv("XO_IDD_FRAME_TRACE");
  if (path == nullptr || path[0] == '\0') return nullptr;
  return new FrameTrace(path);
}

FrameTrace::~FrameTrace() {
  std::FILE* file = std::fopen(path_.c_str(), "ae");
  if (file == nullptr) {
    std::fprintf(stderr, "xo-idd-host: cannot write %s\n", path_.c_str());
    return;
  }
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto& t = frames_[i];
    std::fprintf(file, "%zu %llu %llu %llu %llu\n", i + 1,
                 static_cast<unsigned long long>(t[kChanged]),
                 static_cast<unsigned long long>(t[kComposed]),
                 static_cast<unsigned long long>(t[kAcquired]),
                 static_cast<unsigned long long>(t[kFinished]));
  }
  if (std::fclose(file) != 0) std::fprintf(stderr, "xo-idd-host: cannot write %s\n", path_.c_str());
}

void FrameTrace::Note(uint64_t frame_number, Stage stage) {
  // Frame numbers start at 1; 0 and anything past kMaxFrames are dropped, which bounds the table's
  // size.
  if (frame_number == 0 || frame_number > kMaxFrames) return;
  const uint64_t now = framestamp::MonotonicMicros();
  std::lock_guard<std::mutex> lock(mu_);
  if (frames_.size() < frame_number) frames_.resize(frame_number, {});
  uint64_t& slot = frames_[frame_number - 1][stage];
  // Only the first note of a stage is kept, so a repeated note does not move the time.
  if (slot == 0) slot = now;
}

}  // namespace iddhost
