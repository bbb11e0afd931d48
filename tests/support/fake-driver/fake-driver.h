// A fake virtual display driver for tests: one pipe instance served on its own thread, a frame
// section, and a queue of actions that run on that thread (pipe handles belong to the thread that
// drives them). Records every message the host sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/link/driver-link.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/handle.h"
#include "platform/win32/sync.h"
#include "tests/driver/link/test-pipe-ends.h"

namespace xo_test {

using Bytes = std::vector<uint8_t>;

// Polls `done` every 2 ms until it holds; false after `timeout_ms`.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 3000);

class FakeDriver final : public xo::NamedPipeCallback {
 public:
  // The section's name is the one the host opens, inside the test's own platform root. A link of
  // the test's previous case may still hold the previous driver's section for a moment: the
  // section is made once it lets go, within a bound (section_ok() says whether it was).
  explicit FakeDriver(uint64_t section_size = xo::kFrameSectionSize) {
    WaitFor([&] {
      section_.reset(win32::CreateFileMapping(xo::kFrameSectionName, 0x04, section_size));
      return static_cast<bool>(section_);
    });
    if (section_) {
      section_size_ = section_size;
      view_ = static_cast<uint8_t*>(
          win32::MapViewOfFile(section_.get(), win32::FILE_MAP_ALL_ACCESS, 0, 0));
    }
    thread_ = std::thread([this] { Run(); });
    WaitFor([this] { return listening_.load(); });
  }
  ~FakeDriver() override {
    stop_ = true;
    thread_.join();
    if (view_ != nullptr) win32::UnmapViewOfFile(view_);
  }

  void OnMessage(const void* data, int len) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(bytes, bytes + len);
  }

  // Writes `frame` at offset 0 of the section and announces `announced` bytes. False, and nothing
  // written or sent, without a section or for a frame larger than it.
  bool Publish(const Bytes& frame, uint32_t announced) {
    if (view_ == nullptr || frame.size() > section_size_) return false;
    std::memcpy(view_, frame.data(), frame.size());
    const auto notice = xo::EncodeFrameReadyNotice(xo::FrameReadyNotice{announced});
    Post([this, notice] { server_->Send(notice.data(), notice.size()); });
    return true;
  }
  void SendPayload(const Bytes& payload) {
    Post([this, payload] { server_->Send(payload.data(), static_cast<uint32_t>(payload.size())); });
  }
  void ClosePipe() {
    Post([this] { server_->Close(); });
  }

  std::vector<Bytes> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool connected() const { return connected_; }
  bool open() const { return open_; }
  bool section_ok() const { return view_ != nullptr; }
  // False when another instance still held the pipe's name as this one started.
  bool listening() const { return listening_; }

  // Every posted task has run and everything it sent has been written.
  bool idle() const { return idle_; }
  // Rounds of its thread so far: a test that expects nothing waits some rounds to have seen it.
  uint64_t rounds() const { return rounds_; }

 private:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ = false;
    tasks_.push_back(std::move(task));
  }

  void Run() {
    server_ = std::make_unique<xo_test::TestServer>(xo::kPipeName, this);
    listening_ = server_->Listen();
    while (!stop_) {
      if (!connected_ && server_->WaitConnected(1)) connected_ = true;
      win32::SleepEx(1, true);
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      open_ = server_->IsOpen();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = tasks_.empty() && (!open_ || server_->padding_write_size() == 0);
      }
      ++rounds_;
    }
    server_.reset();
  }

  win32::UniqueHandle section_;
  uint8_t* view_ = nullptr;
  uint64_t section_size_ = 0;
  std::unique_ptr<xo_test::TestServer> server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> open_{true};
  std::atomic<bool> idle_{false};
  std::atomic<uint64_t> rounds_{0};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Bytes> messages_;
};

}  // namespace xo_test
