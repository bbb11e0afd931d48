// The command-line client against a live server: real H.264 from x264 goes through the server and
// is decoded by the tool with libavcodec; its script reaches the application; it says bye.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "core/media-server/impl/xosp-server.h"
#include "platform/kx/packet-pool.h"

namespace media_server {
namespace {

// Records what the tool's script makes the host do; lets the tool in at its hello and queues the
// session's media for it then.
class Recorder final : public XoSPServerCallback {
 public:
  ~Recorder() override = default;
  // Logs the hello, then opens the session itself. on_open runs only when OpenSession reports
  // kOpened, so media is never queued for a session the server did not open.
  bool On_Device_ClientConnected(uint64_t session, const char* name, bool, int width, int height,
                                 int fps) override {
    {
      // The lock is scoped to the log write, so it is not held across OpenSession and on_open.
      std::lock_guard<std::mutex> hold(mutex_);
      log_ << "hello " << name << ' ' << width << 'x' << height << '@' << fps << ';';
    }
    if (server != nullptr && server->OpenSession(session, nullptr) == OpenResult::kOpened &&
        on_open) {
      on_open(session);
    }
    return true;
  }
  void On_Device_LineChanged() override {}
  // Atomic because the test thread reads departures in a loop while waiting for the bye.
  void On_Device_ClientDisconnected(uint64_t /*session*/, Departure /*why*/) override {
    ++departures;
  }
  // Logs only the type and the angle member; jsoncpp reads a missing angle as null, and asInt
  // gives 0 for it.
  bool On_Device_Command(int type, const Json::Value& data, Json::Value&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    log_ << "command " << type << ' ' << data["angle"].asInt() << ';';
    return true;
  }
  void On_Device_MouseEvent(int action, double x, double y) override {
    std::lock_guard<std::mutex> hold(mutex_);
    log_ << "mouse " << action << ' ' << x << ' ' << y << ';';
  }
  void On_Device_MouseWheel(int delta) override {
    std::lock_guard<std::mutex> hold(mutex_);
    log_ << "wheel " << delta << ';';
  }
  std::string Log() {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_.str();
  }
  std::atomic<int> departures{0};
  // Set before the tool runs.
  XoSPServer* server = nullptr;
  std::function<void(uint64_t session)> on_open;

 private:
  std::mutex mutex_;
  std::ostringstream log_;
};

// Encoder calls of a moving gradient, each call's NAL units as one Annex B frame.
std::vector<std::string> EncodeFrames(int width, int height, int count) {
  // ultrafast with zerolatency turns off lookahead and B-frames, so each encode call returns its
  // frame at once and ten pictures give ten frames. Repeated headers put SPS and PPS in the stream
  // so it decodes from the start.
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&param, "baseline");
  x264_t* encoder = x264_encoder_open(&param);
  std::vector<std::string> frames;
  if (encoder == nullptr) return frames;
  x264_picture_t pic;
  x264_picture_alloc(&pic, X264_CSP_I420, width, height);
  for (int i = 0; i < count; ++i) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Luma shifts by 8 per frame so every picture differs, while both chroma planes stay flat
        // at 128.
        pic.img.plane[0][y * pic.img.i_stride[0] + x] = static_cast<uint8_t>(x + y + i * 8);
      }
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) pic.img.plane[p][y * pic.img.i_stride[p] + x] = 128;
      }
    }
    pic.i_pts = i;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(encoder, &nals, &nal_count, &pic, &out);
    if (bytes > 0) {
      // The NAL payloads of one call lie back to back, so the first payload pointer with the total
      // byte count spans them all. A call returning 0 bytes adds no frame, which the size check
      // then catches.
      frames.emplace_back(reinterpret_cast<const char*>(nals[0].p_payload),
                          static_cast<size_t>(bytes));
    }
  }
  x264_picture_clean(&pic);
  x264_encoder_close(encoder);
  return frames;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stream server on a free port with the recorder as its application.
class XoSPClientToolTest : public ::testing::Test {
 protected:
  // Tries up to 100 random ports from 20000 to 59999, seeded by the pid so parallel test processes
  // tend to differ. A fresh server is created for each try, and the loop stops at the first
  // successful Start.
  void SetUp() override {
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int i = 0; i < 100 && port_ == 0; ++i) {
      const auto p = static_cast<uint16_t>(20000 + rng() % 40000);
      server_ = CreateXoSPServer(pool_, &recorder_);
      if (server_->Start(p)) port_ = p;
    }
    ASSERT_NE(port_, 0);
    // Given only after the server exists, so the hello callback can open sessions on it.
    recorder_.server = server_.get();
  }
  void TearDown() override {
    // The server is reset before the pool it was created with is destroyed.
    server_.reset();
    pp::destroy_pktpool(&pool_);
  }

  // 64u << 20 bytes is a 64 MiB pool.
  pp::Abstract_PacketPool* pool_ = pp::create_pktpool(64u << 20);
  Recorder recorder_;
  std::unique_ptr<XoSPServer> server_;
  uint16_t port_ = 0;
};

TEST_F(XoSPClientToolTest, ReceivesDecodesScriptsAndSaysBye) {
  const std::vector<std::string> frames = EncodeFrames(320, 240, 10);
  ASSERT_EQ(frames.size(), 10u);
  std::string stream;
  for (const std::string& f : frames) stream += f;
  // 480 * 4 bytes, all set to 7; the saved audio must consist of whole copies of this block.
  const std::vector<char> pcm(size_t{480} * 4, 7);
  // Runs from the hello callback once the session is open, pushing all ten frames and three audio
  // packets at once.
  recorder_.on_open = [&](uint64_t session) {
    for (const std::string& f : frames) {
      server_->PushH264Packet(session, f.data(), static_cast<int>(f.size()));
    }
    for (int i = 0; i < 3; ++i) server_->PushAudioPacket(session, pcm.data(), 480);
  };

  char pattern[] = "/tmp/xosp-client-tool-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // Each --do maps to logged host calls. move 3 4 becomes one mouse event, and click left becomes
  // two mouse events at 0, 0. wheel and rotate become wheel -120 and command 1000 with angle 90,
  // and echo produces the reply line checked below.
  const std::string command =
      std::string(XOSP_CLIENT_PATH) + " --port " + std::to_string(port_) +
      " --name tool --size 320x240 --fps 30 --decode --frames 10 --duration 20" + " --video " +
      dir + "/video.h264 --audio " + dir + "/audio.pcm" +
      " --do 'move 3 4' --do 'click left' --do 'wheel -120' --do 'rotate 90' --do echo";
  FILE* tool = popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), tool)) output.append(buffer, n);
  const int status = pclose(tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  EXPECT_THAT(output, ::testing::HasSubstr("hello: status 0"));
  // The byte count is the whole concatenated stream, and only one of the ten packets may carry the
  // first-packet flag.
  EXPECT_THAT(output, ::testing::HasSubstr("video: 10 packets, " + std::to_string(stream.size()) +
                                           " bytes, 1 with the first-packet flag"));
  EXPECT_THAT(output, ::testing::HasSubstr("decoded: 10 frames, 0 errors, size 320x240"));
  EXPECT_THAT(output,
              ::testing::HasSubstr("reply: {\"data\":null,\"type\":-1,\"version\":\"1.0\"}"));
  // The saved video must equal the pushed bytes exactly and in order.
  EXPECT_EQ(ReadFile(dir + "/video.h264"), stream);
  const std::string audio = ReadFile(dir + "/audio.pcm");
  EXPECT_EQ(audio.size() % pcm.size(), 0u);
  // Every audio byte must be the 7 pushed; any other filler fails here.
  EXPECT_EQ(audio.find_first_not_of('\7'), std::string::npos);

  // The disconnect may be reported after the tool has exited, so the test polls for up to 5 s
  // instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorder_.departures == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(recorder_.departures, 1);  // the bye
  EXPECT_EQ(recorder_.Log(),
            "hello tool 320x240@30;mouse 2 3 4;mouse 0 0 0;mouse 3 0 0;wheel -120;"
            "command 1000 90;");
  const std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// The tool as a child process whose standard output the test reads line by line.
class RunningTool {
 public:
  explicit RunningTool(const std::string& command) {
    // exec makes the shell replace itself with the tool, so pid_ is the tool's own and SIGUSR1 and
    // SIGKILL reach it, not a shell.
    const std::string shell_command = "exec " + command;
    int out[2];
    // If pipe fails, pid_ stays -1, which the tests' pid check catches.
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child closes both pipe ends after dup2 and the parent closes the write end, so end of
      // output arrives only when the tool's stdout closes.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit skips the copied parent's exit handlers and buffers.
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~RunningTool() {
    // A tool not reaped by Wait is killed and reaped, so no child outlives the test.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads until a line that starts with `prefix` arrives (its text), calling `tick` every 100 ms
  // meanwhile; "" when none came within 10 s or the output ended.
  std::string WaitForLine(const std::string& prefix, const std::function<void()>& tick = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tick) tick();
      pollfd ready{out_, POLLIN, 0};
      // Each round waits at most 100 ms, so tick runs about every 100 ms even when the tool prints
      // nothing.
      if (poll(&ready, 1, 100) == 1) {
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        // 0 means end of output and a negative value a read error; either one ends the wait with
        // "".
        if (n <= 0) break;
        output_.append(buffer, static_cast<size_t>(n));
      }
      // Scans complete lines from line_start_ on. Lines that do not match are consumed, so a later
      // call never returns them, and a partial last line waits for its newline.
      for (size_t at = line_start_; output_.find('\n', at) != std::string::npos;) {
        const size_t end = output_.find('\n', at);
        const std::string line = output_.substr(at, end - at);
        at = line_start_ = end + 1;
        if (line.rfind(prefix, 0) == 0) return line;
      }
    }
    return "";
  }

  // Reads to the end of its output and waits for it; its exit code, or -1.
  int Wait() {
    char buffer[4096];
    // Drains to end of output before waitpid, so a tool blocked on a full pipe can still finish.
    for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) {
      output_.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    // Setting ended_ keeps the destructor from killing a pid that has already been reaped.
    ended_ = waitpid(pid_, &status, 0) == pid_;
    // A death by signal also gives -1.
    return ended_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
  size_t line_start_ = 0;
};

// Asked with SIGUSR1 in the middle of a session, the tool says what it has received and decoded
// until then, and goes on: the soak asks so at the moment it breaks something.
TEST_F(XoSPClientToolTest, SaysWhatItHasSoFarWhenAskedAndGoesOn) {
  const std::vector<std::string> frames = EncodeFrames(320, 240, 10);
  ASSERT_EQ(frames.size(), 10u);
  // Atomic because the server's hello callback writes it and this thread reads it later.
  std::atomic<uint64_t> session{0};
  recorder_.on_open = [&](uint64_t opened) {
    session = opened;
    // Only six of the ten frames go out at first, giving the progress report a known target.
    for (size_t i = 0; i < 6; ++i) {
      server_->PushH264Packet(opened, frames[i].data(), static_cast<int>(frames[i].size()));
    }
  };
  RunningTool tool(std::string(XOSP_CLIENT_PATH) + " --port " + std::to_string(port_) +
                   " --size 320x240 --decode --frames 10 --duration 20");
  ASSERT_GT(tool.pid(), 0);
  // Waits for the hello so the session is open before any signal is sent.
  ASSERT_NE(tool.WaitForLine("hello:"), "") << tool.output();
  // Asked until the six are in; each answer is one line.
  const std::string six = "so far: 6 video packets, 6 frames decoded";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The tool is signalled on every tick while waiting. Earlier answers may count fewer packets
  // while the six are still arriving, so the loop repeats until one reports all six or the 10 s
  // deadline passes.
  for (std::string answer; answer != six;) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "never " << six << "\n"
                                                             << tool.output();
    answer = tool.WaitForLine("so far:", [&] { kill(tool.pid(), SIGUSR1); });
    ASSERT_NE(answer, "") << tool.output();
  }
  // The other four go out only now, showing that the tool kept its session after answering.
  for (size_t i = 6; i < frames.size(); ++i) {
    server_->PushH264Packet(session, frames[i].data(), static_cast<int>(frames[i].size()));
  }
  EXPECT_EQ(tool.Wait(), 0) << tool.output();
  EXPECT_THAT(tool.output(), ::testing::HasSubstr("decoded: 10 frames, 0 errors"));
}

}  // namespace
}  // namespace media_server
