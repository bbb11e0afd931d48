/*
 * Implements the host end of the driver link for tests, with process helpers beside it. LinkClient
 * connects to the driver's Unix socket under `root_` and sends each record behind a four-byte
 * header. A test calls Connect, then CreateMonitor, then NextFrame repeatedly. Each NextFrame
 * reads an eight-byte notice, takes the frame bytes from the start of the section file and answers
 * with a consumed record. H264Decoder passes each frame to FFmpeg. Send, CreateMonitor and
 * NextFrame all use `fd_`, so they need a successful Connect first.
 */
#include "tests/support/driver-link/link-client.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace xo_test {
namespace {

// Appends `v` as four little-endian bytes: 0x01020304 goes out as 04 03 02 01.
void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// posix_spawnp looks `args[0]` up in PATH; only standard output is redirected, so the child's
// standard error still reaches the test's.
int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure gives -1, as a failed spawn or a
  // child killed by a signal does.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs through the shell and reads to end of file; the exit status is dropped, and a failed popen
// gives an empty string.
std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true at the very end still counts.
  return condition();
}

bool LinkClient::Connect() {
  const std::string path = root_ + "/pipe/XoVirtualMonitorDriver";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The do-while makes at least one attempt. Each try uses a fresh socket, and a failed one is
  // closed below before the 10 ms pause.
  do {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path longer than sun_path minus one byte is cut; the zeroed `addr` keeps the terminating
    // null.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // The pipe layer admits a client with one byte ('A') ahead of any pipe data.
    char admitted = 0;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        recv(fd_, &admitted, 1, 0) == 1 && admitted == 'A') {
      return true;
    }
    close(fd_);
    fd_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void LinkClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LinkClient::Send(const std::vector<uint8_t>& payload) {
  // The header is three zero bytes and then the payload length in the fourth byte, so
  // CreateMonitor's 20 bytes go out as 0 0 0 20.
  std::vector<uint8_t> frame = {0, 0, 0, static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  // With MSG_NOSIGNAL a closed peer makes the send fail instead of raising SIGPIPE; a partial send
  // also counts as failure.
  return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool LinkClient::CreateMonitor(uint32_t width, uint32_t height, uint32_t fps) {
  std::vector<uint8_t> payload;
  // Five words. For 1920x1080 at 60 fps they are 1, 1920, 1080, 2073600 and 60.
  for (uint32_t v : {1u, width, height, width * height, fps}) PutLe32(&payload, v);
  return Send(payload);
}

std::optional<std::vector<uint8_t>> LinkClient::NextFrame(int timeout_ms) {
  uint8_t notice[8];
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Partial reads are added up until all 8 bytes are in. The time left is recomputed each round,
  // so the whole wait stays within `timeout_ms`.
  while (got < sizeof(notice)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    ssize_t n = recv(fd_, notice + got, sizeof(notice) - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // In Send's framing the fourth byte is the record length; only a 4-byte record, a size word, is
  // taken as a frame notice.
  if (notice[3] != 4) return std::nullopt;
  // Bytes 4 to 7 are little-endian; for example 00 10 00 00 gives 4096.
  const uint32_t size =
      static_cast<uint32_t>(notice[4] | (notice[5] << 8) | (notice[6] << 16) | (notice[7] << 24));
  // The read fails, and nothing is returned, when the section file holds fewer than `size` bytes.
  std::ifstream section(root_ + "/global/XoVirtualMonitorDriver", std::ios::binary);
  std::vector<uint8_t> frame(size);
  if (!section.read(reinterpret_cast<char*>(frame.data()), size)) return std::nullopt;
  std::vector<uint8_t> consumed;
  // The consumed answer is a record holding the word 2. It goes only after the frame has been
  // read.
  PutLe32(&consumed, 2);
  if (!Send(consumed)) return std::nullopt;
  return frame;
}

H264Decoder::H264Decoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  context_ = avcodec_alloc_context3(codec);
  avcodec_open2(context_, codec, nullptr);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

// Frees the three objects in the reverse of their allocation order.
H264Decoder::~H264Decoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

// `data` is taken by value, so the zeroed padding is added to this copy only. The packet size
// leaves the padding out.
const AVFrame* H264Decoder::Decode(std::vector<uint8_t> data) {
  data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet_->data = data.data();
  packet_->size = static_cast<int>(data.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  if (avcodec_send_packet(context_, packet_) < 0) return nullptr;
  // Yields at most one picture per call; null when the decoder needs more input or reports an
  // error.
  if (avcodec_receive_frame(context_, frame_) < 0) return nullptr;
  return frame_;
}

}  // namespace xo_test
