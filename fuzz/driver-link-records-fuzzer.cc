// The driver link's records on their own: any payload through the driver's host-command checks and
// the host's notice check; what they accept must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/host-command.h"
#include "driver/link/driver-link.h"
#include "fuzz/fuzz-input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only the first 64 bytes are checked: a 100-byte input is parsed, decoded and compared as its
  // first 64.
  const int len = size > 64 ? 64 : static_cast<int>(size);
  const xo::HostCommand command = xo::ParseHostCommand(data, len);
  if (command.kind == xo::HostCommandKind::kCreate) {
    const auto create = xo::DecodeCreateMonitorCommand(data, static_cast<size_t>(len));
    if (!create) xo_fuzz::Fail("a create command the decoder refuses was taken");
    // The bounds check is given the width, the height and their product, all taken from the parsed
    // command rather than from the decoder's result.
    if (!xo::IsAcceptableMonitorSize(command.monitor.width, command.monitor.height,
                                     command.monitor.width * command.monitor.height)) {
      xo_fuzz::Fail("a monitor size outside the bounds was taken");
    }
    if (command.monitor.refresh < xo::kMinRefreshRate ||
        command.monitor.refresh > xo::kMaxRefreshRate) {
      xo_fuzz::Fail("a refresh rate outside the bounds was taken");
    }
    const auto bytes = xo::EncodeCreateMonitorCommand(*create);
    // Only as many input bytes as the encoding has are compared, so trailing input after a create
    // command is not checked here, unlike the two checks below, which also require equal lengths.
    if (std::memcmp(bytes.data(), data, bytes.size()) != 0) {
      xo_fuzz::Fail("a create command does not encode back to its bytes");
    }
  } else if (command.kind == xo::HostCommandKind::kConsumed) {
    const auto bytes = xo::EncodeFrameConsumedCommand();
    if (static_cast<size_t>(len) != bytes.size() ||
        std::memcmp(bytes.data(), data, bytes.size()) != 0) {
      xo_fuzz::Fail("a consumed command does not encode back to its bytes");
    }
  }
  // This check runs on every input, whatever the command kind, so one payload can be held to both
  // the command and the notice properties.
  if (const auto notice = xo::DecodeFrameReadyNotice(data, static_cast<size_t>(len))) {
    if (notice->frame_size == 0 || notice->frame_size > xo::kFrameSectionSize) {
      xo_fuzz::Fail("a frame notice outside the section was taken");
    }
    const auto bytes = xo::EncodeFrameReadyNotice(*notice);
    if (static_cast<size_t>(len) != bytes.size() ||
        std::memcmp(bytes.data(), data, bytes.size()) != 0) {
      xo_fuzz::Fail("a frame notice does not encode back to its bytes");
    }
  }
  return 0;
}
