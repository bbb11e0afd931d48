// The host's end of the driver link (DeviceManagerImpl) against a fake driver that speaks
// whatever the input says. Each chunk of the input is one payload the driver sends. The host must
// hand over exactly one frame for each good notice, in order, answer each with a consumed
// command, and close the pipe at the first payload that is not a good notice (wrong length, size
// 0, or beyond the section it mapped) without reading past the section.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device/device-manager.h"
#include "driver/link/driver-link.h"
#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/sync.h"
#include "tests/driver/link/test-pipe-ends.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Smaller than the section the protocol allows, so that the host's own bound is what holds.
constexpr uint64_t kSectionSize = 65536;

bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One pipe instance on its own thread (pipe handles belong to the thread that drives them), with
// a queue of payloads to send.
class FakeDriver final : public xo::NamedPipeCallback {
 public:
  FakeDriver() {
    thread_ = std::thread([this] { Run(); });
    WaitFor([this] { return listening_.load(); });
  }
  ~FakeDriver() override {
    stop_ = true;
    thread_.join();
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  void OnMessage(const void* data, int len) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(bytes, bytes + len);
  }
  void Send(const Bytes& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    queue_.push_back(payload);
  }
  size_t message_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<Bytes> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Every payload handed to Send has been written (or dropped by a closed pipe).
  bool idle() const { return pending_ == 0; }
  bool open() const { return open_; }

 private:
  void Run() {
    server_ = std::make_unique<xo_test::TestServer>(xo::kPipeName, this);
    listening_ = server_->Listen();
    bool connected = false;
    while (!stop_) {
      if (!connected && server_->WaitConnected(1)) connected = true;
      win32::SleepEx(1, true);
      std::deque<Bytes> sends;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected) sends.swap(queue_);
      }
      for (const Bytes& payload : sends) {
        server_->Send(payload.data(), static_cast<uint32_t>(payload.size()));
        // Keep the send buffer from filling: each payload leaves before the next is queued.
        while (server_->IsOpen() && server_->padding_write_size() != 0 && !stop_) {
          win32::SleepEx(1, true);
        }
        --pending_;
      }
      open_ = server_->IsOpen();
    }
    server_.reset();
  }

  std::unique_ptr<xo_test::TestServer> server_;  // the driver thread's only
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> open_{true};
  std::atomic<size_t> pending_{0};
  std::mutex mutex_;  // guards the queue and the messages
  std::deque<Bytes> queue_;
  std::vector<Bytes> messages_;
};

class Consumer final : public DeviceCallback {
 public:
  bool IsBusy() override { return false; }
  void OnFrame(const void* data, int size) override {
    if (size <= 0 || static_cast<uint64_t>(size) > kSectionSize) {
      xo_fuzz::Fail("a frame handed over beyond the mapped section");
    }
    const auto* bytes = static_cast<const volatile uint8_t*>(data);
    (void)bytes[0];
    (void)bytes[size - 1];
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(static_cast<uint32_t>(size));
  }
  std::vector<uint32_t> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> sizes_;
};

struct Fixture {
  win32::UniqueHandle section;
};
Fixture* fixture = nullptr;

void RemoveFixture() {
  delete fixture;
  fixture = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // No driver host runs: the display steps find no tagged display and change nothing.
  setenv("XO_PRIMARY_DISPLAY_SIZE", "1920x1080", 1);
  const std::string root = xo_fuzz::TemporaryFolder("device-link");
  if (root.empty()) xo_fuzz::Fail("no temporary folder");
  setenv("XO_PLATFORM_ROOT", root.c_str(), 1);
  fixture = new Fixture;
  fixture->section.reset(win32::CreateFileMapping(xo::kFrameSectionName, 0x04, kSectionSize));
  if (!fixture->section) xo_fuzz::Fail("no frame section");
  std::atexit(RemoveFixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the host must do with these payloads.
  std::vector<Bytes> payloads;
  std::vector<uint32_t> expected_frames;
  bool expect_close = false;
  xo_fuzz::ChunkReader reader(data, size, false);
  xo_fuzz::Chunk chunk;
  while (reader.Next(&chunk)) {
    if (chunk.size == 0 || chunk.size > xo::kMaxPayloadSize) continue;
    payloads.emplace_back(chunk.data, chunk.data + chunk.size);
    const auto notice = xo::DecodeFrameReadyNotice(chunk.data, chunk.size);
    if (!expect_close) {
      if (notice && notice->frame_size <= kSectionSize) {
        expected_frames.push_back(notice->frame_size);
      } else {
        expect_close = true;
      }
    }
  }

  FakeDriver driver;
  Consumer consumer;
  {
    std::unique_ptr<DeviceManager> link(CreateDeviceManager(1280, 720, 30, &consumer));
    link->Start();
    if (!WaitFor([&] { return driver.message_count() >= 1; })) {
      xo_fuzz::Fail("the host never asked for the monitor");
    }
    for (const Bytes& payload : payloads) driver.Send(payload);
    const bool settled = WaitFor([&] {
      if (!driver.idle() && driver.open()) return false;
      if (consumer.sizes().size() < expected_frames.size()) return false;
      return expect_close ? !driver.open() : driver.message_count() == 1 + expected_frames.size();
    });
    if (!settled) xo_fuzz::Fail("the host neither answered every notice nor closed the pipe");
  }
  if (consumer.sizes() != expected_frames) {
    std::string what = "frames differ from the good notices: got";
    for (uint32_t n : consumer.sizes()) what += " " + std::to_string(n);
    what += ", expected";
    for (uint32_t n : expected_frames) what += " " + std::to_string(n);
    xo_fuzz::Fail(what.c_str());
  }
  const auto messages = driver.messages();
  const auto consumed = xo::EncodeFrameConsumedCommand();
  for (size_t i = 1; i < messages.size(); ++i) {
    if (messages[i] != Bytes(consumed.begin(), consumed.end())) {
      xo_fuzz::Fail("the host sent something other than a consumed command");
    }
  }
  // A consumed command still queued when the host closes the pipe is dropped with it, which the
  // driver cannot tell from a lost connection anyway.
  if (messages.size() > 1 + expected_frames.size() ||
      (!expect_close && messages.size() != 1 + expected_frames.size())) {
    xo_fuzz::Fail("consumed commands differ from the frames handed over");
  }
  return 0;
}
