// A minimal host side of the driver link for tests: framed records over the pipe's socket under a
// platform root, the frame section read as a file; and a real H.264 decoder (FFmpeg) for the
// frames it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace xo_test {

// Runs a program (arguments apart, standard output discarded); its exit code, or -1.
int RunQuiet(const std::vector<std::string>& args);
// Runs a shell command line; what it wrote on its standard output.
std::string CommandOutput(const std::string& command);
// Polls `condition` every 10 ms until it holds or `timeout_ms` passed; its last value.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 10000);

class LinkClient final {
 public:
  explicit LinkClient(const std::string& root) : root_(root) {}
  ~LinkClient() { Close(); }
  LinkClient(const LinkClient&) = delete;
  LinkClient& operator=(const LinkClient&) = delete;

  // Connects to the driver's pipe, retrying for up to 10 s.
  bool Connect();
  void Close();
  bool Send(const std::vector<uint8_t>& payload);
  bool CreateMonitor(uint32_t width, uint32_t height, uint32_t fps);
  // Waits up to `timeout_ms` for a frame-ready notice, reads the frame from the section and
  // answers consumed; nothing when no notice came in time or the link broke.
  std::optional<std::vector<uint8_t>> NextFrame(int timeout_ms = 10000);

 private:
  std::string root_;
  int fd_ = -1;
};

class H264Decoder final {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; the picture it yields (valid until the next call), or null.
  const AVFrame* Decode(std::vector<uint8_t> data);

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace xo_test
