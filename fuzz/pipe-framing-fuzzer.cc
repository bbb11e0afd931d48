// The driver link's pipe framing (NamedPipeHandle), the same on the host's and the driver's end,
// over a real pipe of the win32 layer. A raw peer writes the input's chunks one by one, waiting
// until each is taken in, then closes. The payloads delivered must be exactly those of a plain
// reading of the whole byte stream up to the first bad length, and each payload then goes through
// both ends' checks: the driver's reading of host commands and the host's reading of notices.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/host-command.h"
#include "driver/link/byte-order.h"
#include "driver/link/driver-link.h"
#include "driver/link/named-pipe-handle.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "tests/driver/link/test-pipe-ends.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const char kName[] = "FuzzPipe";

void CheckEndsReading(const std::uint8_t* data, int len) {
  const xo::HostCommand command = xo::ParseHostCommand(data, len);
  switch (command.kind) {
    case xo::HostCommandKind::kCreate:
      if (len != static_cast<int>(xo::kCreateMonitorCommandSize)) {
        xo_fuzz::Fail("a create command of the wrong length was taken");
      }
      if (command.monitor.width == 0 || command.monitor.height == 0 ||
          std::uint64_t{command.monitor.width} * command.monitor.height > xo::kMaxMonitorPixels) {
        xo_fuzz::Fail("a monitor size outside the bounds was taken");
      }
      if (command.monitor.refresh < xo::kMinRefreshRate ||
          command.monitor.refresh > xo::kMaxRefreshRate) {
        xo_fuzz::Fail("a refresh rate outside the bounds was taken");
      }
      break;
    case xo::HostCommandKind::kConsumed:
      if (len != static_cast<int>(xo::kFrameConsumedCommandSize)) {
        xo_fuzz::Fail("a consumed command of the wrong length was taken");
      }
      break;
    case xo::HostCommandKind::kInvalid:
      break;
  }
  if (const auto notice = xo::DecodeFrameReadyNotice(data, static_cast<std::size_t>(len))) {
    if (len != static_cast<int>(xo::kFrameReadyNoticeSize) || notice->frame_size == 0 ||
        notice->frame_size > xo::kFrameSectionSize) {
      xo_fuzz::Fail("a frame notice outside the section was taken");
    }
  }
}

class CheckingCallback final : public xo::NamedPipeCallback {
 public:
  void OnMessage(const void* data, int len) override {
    if (len < 1 || static_cast<std::uint32_t>(len) > xo::kMaxPayloadSize) {
      xo_fuzz::Fail("payload length outside 1..kMaxPayloadSize");
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    messages.emplace_back(p, p + len);
    CheckEndsReading(p, len);
  }
  std::vector<Bytes> messages;
};

std::vector<Bytes> ReadWhole(const Bytes& s) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (s.size() - at > xo::kPipeFrameHeaderSize) {
    const std::uint32_t len = xo::LoadBe32(s.data() + at);
    if (len == 0 || len > xo::kMaxPayloadSize) break;
    if (s.size() - at - xo::kPipeFrameHeaderSize < len) break;
    const auto* p = s.data() + at + xo::kPipeFrameHeaderSize;
    out.emplace_back(p, p + len);
    at += xo::kPipeFrameHeaderSize + len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const std::string root = xo_fuzz::TemporaryFolder("pipe-framing");
  if (root.empty()) xo_fuzz::Fail("no temporary folder");
  setenv("XO_PLATFORM_ROOT", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingCallback received;
  xo_test::TestServer handle(kName, &received);
  xo_test::RawPeer peer;
  if (!handle.Listen() || !peer.Connect(kName) || !handle.WaitConnected()) {
    xo_fuzz::Fail("the pipe could not be set up");
  }

  Bytes stream;
  xo_fuzz::ChunkReader reader(data, size, false);
  xo_fuzz::Chunk chunk;
  while (reader.Next(&chunk) && handle.IsOpen()) {
    if (chunk.size == 0) continue;
    const Bytes bytes(chunk.data, chunk.data + chunk.size);
    const std::size_t before_messages = received.messages.size();
    const std::uint32_t before_buffered = handle.read_size();
    if (!peer.Write(bytes)) break;
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    xo_test::PumpUntil(
        [&] {
          return !handle.IsOpen() || received.messages.size() != before_messages ||
                 handle.read_size() != before_buffered;
        },
        1000);
  }
  // End of stream: the handle reads what is left, then closes.
  peer.Close();
  if (!xo_test::PumpUntil([&] { return !handle.IsOpen(); }, 10000)) {
    xo_fuzz::Fail("the handle stayed open after the peer closed");
  }
  if (received.messages != ReadWhole(stream)) {
    xo_fuzz::Fail("payloads differ from a whole reading of the stream");
  }
  if (handle.read_size() > xo::kMaxBufferSize) xo_fuzz::Fail("receive buffer overrun");
  return 0;
}
