#include "core/audio/wasapi-audio-source.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "platform/kx/log.h"
#include "platform/win32/mmcss.h"
#include "platform/win32/sync.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kOutputSampleRate = 48000;
constexpr uint64_t kOutputLayout = 3;  // front left + front right
constexpr int kOutputFormat = 1;       // packed signed 16-bit
constexpr win32::DWORD kReconnectIntervalMs = 3000;
constexpr win32::DWORD kLoopbackPollMs = 10;
constexpr win32::DWORD kInputPollMs = 3000;
// Bounds one resampler call, so a long backlog never overflows the frame count.
constexpr size_t kMaxFramesPerConvert = 1 << 20;

// Holds one multimedia-priority registration of the calling thread for its lifetime.
class MmcssScope final {
 public:
  explicit MmcssScope(const char* task) {
    win32::DWORD index = 0;
    task_ = win32::AvSetMmThreadCharacteristics(task, &index);
  }
  ~MmcssScope() {
    if (task_ != nullptr) win32::AvRevertMmThreadCharacteristics(task_);
  }
  MmcssScope(const MmcssScope&) = delete;
  MmcssScope& operator=(const MmcssScope&) = delete;

 private:
  win32::HANDLE task_ = nullptr;
};

}  // namespace

uint64_t SpeakerMaskToLayout(uint32_t mask, uint16_t channels) {
  switch (mask) {
    case 7:
    case 11:
    case 15:
    case 51:
    case 263:
    case 271:
    case 1551:
    case 1599:
      return mask;
    default:
      break;
  }
  switch (channels) {
    case 2:
      return 3;
    case 3:
      return 7;
    case 4:
      return 263;
    case 5:
      return 1543;
    case 6:
      return 1551;
    case 7:
      return 1807;
    case 8:
      return 1599;
    default:
      return 4;
  }
}

std::string CaptureFailureLine(const audio::ReadResult& result) {
  const char* call = nullptr;
  switch (result.status) {
    case audio::ReadStatus::kPacketSizeFailed:
      call = "GetNextPacketSize";
      break;
    case audio::ReadStatus::kBufferFailed:
      call = "GetBuffer";
      break;
    case audio::ReadStatus::kOk:
    case audio::ReadStatus::kLost:
      return std::string();
  }
  char line[128];
  std::snprintf(line, sizeof line, "[WASAPISource::GetCaptureData] capture->%s failed: %lX\n", call,
                static_cast<unsigned long>(static_cast<uint32_t>(result.code)));
  return line;
}

AudioSource* CreateAudioSource(AudioCallback* callback) {
  return new WASAPIAudioSource("default", false, callback);
}

WASAPIAudioSource::WASAPIAudioSource(const std::string& device_id, bool input,
                                     AudioCallback* callback)
    : device_id_(device_id),
      input_(input),
      default_(device_id == "default"),
      stop_event_(win32::CreateEvent(true, false)),
      receive_event_(win32::CreateEvent(false, false)),
      callback_(callback),
      resampler_(kOutputSampleRate, kOutputLayout, kOutputFormat) {
  Start();
}

WASAPIAudioSource::~WASAPIAudioSource() {
  StopCapture();
  // The stream objects go after every thread that used them has been joined.
  client_.reset();
}

const std::string& WASAPIAudioSource::NameOrId() const {
  return device_name_.empty() ? device_id_ : device_name_;
}

void WASAPIAudioSource::Start() { Reconnect(true); }

bool WASAPIAudioSource::StopRequested() {
  return win32::WaitForSingleObject(stop_event_.get(), 0) == win32::WAIT_OBJECT_0;
}

bool WASAPIAudioSource::TryInitialize() {
  try {
    SetUpCapture();
  } catch (const HRError& error) {
    if (previously_failed_) return active_;
    XO_LOGW("[WASAPISource::TryInitialize]:[%s] %s: %lX", NameOrId().c_str(), error.message,
            static_cast<unsigned long>(static_cast<uint32_t>(error.result)));
  } catch (const char* message) {
    if (previously_failed_) return active_;
    XO_LOGW("[WASAPISource::TryInitialize]:[%s] %s", NameOrId().c_str(), message);
  }
  previously_failed_ = !active_;
  return active_;
}

void WASAPIAudioSource::Reconnect(bool first_attempt) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (stopping_) return;
    finished = std::move(reconnect_thread_);
  }
  // The previous reconnect thread started the capture thread that calls this as its last act, so
  // it has left its work already.
  if (finished.joinable()) finished.join();
  std::lock_guard<std::mutex> lock(threads_mutex_);
  if (stopping_) return;
  reconnecting_ = true;
  try {
    reconnect_thread_ = std::thread(&WASAPIAudioSource::ReconnectThread, this, first_attempt);
  } catch (const std::system_error& error) {
    reconnecting_ = false;
    XO_LOGE("[WASAPISource::Reconnect] Failed to initialize reconnect thread: %lu",
            static_cast<unsigned long>(error.code().value()));
  }
}

void WASAPIAudioSource::ReconnectThread(bool first_attempt) {
  if (first_attempt) {
    if (TryInitialize()) {
      reconnecting_ = false;
      return;
    }
    if (!StopRequested()) {
      XO_LOGD("[WASAPISource::WASAPISource] Device '%s' not found.  Waiting for device",
              device_id_.c_str());
    }
  }
  for (;;) {
    const win32::DWORD result = win32::WaitForSingleObject(stop_event_.get(), kReconnectIntervalMs);
    if (result != win32::WAIT_TIMEOUT) break;  // stop requested, or the wait failed
    if (TryInitialize()) break;
  }
  reconnecting_ = false;
}

void WASAPIAudioSource::SetUpCapture() {
  // The previous capture thread, if any, has left its loop (it started the reconnect thread that
  // runs this attempt); join it before its stream objects are replaced.
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    previous = std::move(capture_thread_);
  }
  if (previous.joinable()) previous.join();

  // No sound server is the same situation as no device: silent, retried later.
  std::unique_ptr<audio::PulseLoopback> client =
      audio::PulseLoopback::Connect([this] { return StopRequested(); });
  if (client == nullptr) return;
  client_ = std::move(client);
  if (!FindEndpoint()) return;
  device_name_ = device_.description;
  if (device_.sample_rate != 0) sample_rate_text_ = std::to_string(device_.sample_rate);
  if (!OpenAudioClient()) return;
  // A monitor source runs whether or not anything plays, so it needs no silent render stream to
  // keep it going; like a loop-back endpoint, it delivers nothing while nothing plays (see
  // PulseLoopback), and the capture loop's polls then simply find no packet.
  StartCaptureClient();
}

bool WASAPIAudioSource::FindEndpoint() {
  std::optional<audio::RenderDevice> device =
      client_->FindDevice(input_, default_ ? std::string() : device_id_);
  if (!device) return false;
  device_ = std::move(*device);
  return true;
}

bool WASAPIAudioSource::OpenAudioClient() {
  sample_rate_ = device_.sample_rate;
  channel_layout_ = SpeakerMaskToLayout(device_.speaker_mask, device_.channels);
  std::string text;
  int code = 0;
  win32::HANDLE receive = receive_event_.get();
  if (!client_->OpenCapture(
          device_, [receive] { win32::SetEvent(receive); }, &text, &code)) {
    // A server that stopped answering is no device, silently retried like a missing one.
    if (code == audio::kServerWaitExpired) return false;
    throw HRError{"Failed to get initialize audio client", code};
  }
  return true;
}

void WASAPIAudioSource::StartCaptureClient() {
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    try {
      capture_thread_ = std::thread(&WASAPIAudioSource::CaptureLoop, this);
    } catch (const std::system_error&) {
      client_->CloseCapture();
      throw "Failed to create capture thread";
    }
    active_ = true;
  }
  XO_LOGD("WASAPI: Device '%s' [%s Hz] initialized", device_name_.c_str(),
          sample_rate_text_.c_str());
}

void WASAPIAudioSource::CaptureLoop() {
  bool lost = false;
  {
    MmcssScope mmcss("Audio");
    const win32::HANDLE handles[2] = {receive_event_.get(), stop_event_.get()};
    win32::DWORD timeout = input_ ? kInputPollMs : kLoopbackPollMs;
    for (;;) {
      const win32::DWORD result = win32::WaitForMultipleObjects(2, handles, false, timeout);
      capture_wakeups_.fetch_add(1, std::memory_order_relaxed);
      if (result != win32::WAIT_OBJECT_0 && result != win32::WAIT_TIMEOUT) break;
      bool idle = false;
      if (!GetCaptureData(&idle)) {
        lost = true;
        break;
      }
      // While nothing plays, nothing can be ready before the stream signals the receive event
      // (sound again, or a failure): no polls meanwhile, so a quiet PC costs nothing here.
      if (!input_) timeout = idle ? win32::INFINITE : kLoopbackPollMs;
      // A steady stream keeps the receive event signalled; look at the stop request as well so
      // stopping never waits for the sound to end.
      if (StopRequested()) break;
    }
    client_->CloseCapture();
    active_ = false;
  }
  if (lost) {
    XO_LOGI("Device '%s' invalidated.  Retrying", device_name_.c_str());
    Reconnect();
  }
}

bool WASAPIAudioSource::GetCaptureData(bool* idle) {
  const audio::ReadResult result = client_->Read([this](const float* samples, size_t frames) {
    while (frames > 0) {
      const size_t count = frames < kMaxFramesPerConvert ? frames : kMaxFramesPerConvert;
      const uint8_t* planes[8] = {reinterpret_cast<const uint8_t*>(samples)};
      AVFrameHolder out =
          resampler_.Convert(planes, static_cast<int>(count), static_cast<int>(sample_rate_),
                             channel_layout_, AV_SAMPLE_FMT_FLT);
      if (out && out.nb_samples() > 0 && callback_ != nullptr) {
        callback_->OnAudio(out.data(0), out.nb_samples());
      }
      samples += count * device_.channels;
      frames -= count;
    }
  });
  *idle = result.idle;
  if (result.status == audio::ReadStatus::kOk) return true;
  const std::string line = CaptureFailureLine(result);
  if (!line.empty()) std::fputs(line.c_str(), stderr);
  return false;
}

void WASAPIAudioSource::StopCapture() {
  // Read before the stop is signalled: the capture thread clears it as it leaves, which can
  // happen before this thread looks again.
  const bool was_active = active_;
  win32::SetEvent(stop_event_.get());
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    stopping_ = true;
  }
  if (was_active) {
    XO_LOGD("WASAPI: Device '%s' Terminated", device_name_.c_str());
  }
  // A reconnect under way can still start a capture thread, which sees the stop at once: repeat
  // until neither thread is left.
  for (;;) {
    std::thread capture;
    std::thread reconnect;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      capture = std::move(capture_thread_);
      reconnect = std::move(reconnect_thread_);
    }
    if (!capture.joinable() && !reconnect.joinable()) break;
    if (capture.joinable()) capture.join();
    if (reconnect.joinable()) reconnect.join();
  }
  win32::ResetEvent(stop_event_.get());
  std::lock_guard<std::mutex> lock(threads_mutex_);
  stopping_ = false;
}
