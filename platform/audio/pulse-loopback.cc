/*
 * Captures float samples from a PulseAudio source, or from a sink's monitor, on a threaded
 * mainloop. Connect starts the loop and waits for the context. FindDevice asks the server for a
 * device's format and channel map. OpenCapture opens a record stream and, for a sink, follows its
 * sink inputs so that the stream stays corked while nothing plays there. Read drains the stream
 * under the loop lock and hands the samples over outside it. Every blocking wait goes through
 * WaitFor, which is bounded by kServerWaitMs and the abandon callback, and callbacks reach the
 * object through its pointer until CloseCapture detaches them.
 */
#include "platform/audio/pulse-loopback.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace audio {
namespace {

// Pairs a PulseAudio position with its bit in a speaker mask.
struct SpeakerBit {
  pa_channel_position_t position;
  uint32_t bit;
};

// In ascending bit order, which is also the order of FFmpeg's native channel layouts.
constexpr SpeakerBit kSpeakerBits[] = {
    {PA_CHANNEL_POSITION_FRONT_LEFT, 0x1},
    {PA_CHANNEL_POSITION_FRONT_RIGHT, 0x2},
    {PA_CHANNEL_POSITION_FRONT_CENTER, 0x4},
    {PA_CHANNEL_POSITION_LFE, 0x8},
    {PA_CHANNEL_POSITION_REAR_LEFT, 0x10},
    {PA_CHANNEL_POSITION_REAR_RIGHT, 0x20},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, 0x40},
    {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, 0x80},
    {PA_CHANNEL_POSITION_REAR_CENTER, 0x100},
    {PA_CHANNEL_POSITION_SIDE_LEFT, 0x200},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, 0x400},
};

// Takes the loop's lock for one scope.
class LoopLock final {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Wakes every thread blocked in pa_threaded_mainloop_wait. The 0 means the signalling callback
// does not wait for an accept.
void SignalLoop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Each context state change wakes Connect's WaitFor so it checks the state again.
void OnContextState(pa_context*, void* loop) { SignalLoop(loop); }

// Wakes a waiting caller this often, so it sees its bound and an abandon request even while the
// server is silent.
constexpr pa_usec_t kWaitTickUs = 100 * PA_USEC_PER_MSEC;

// Rearms the same event kWaitTickUs (100 ms) ahead on each firing, so the single time_free in
// WaitFor removes it.
void OnWaitTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* loop) {
  struct timeval next {};
  api->time_restart(event, pa_timeval_add(pa_gettimeofday(&next), kWaitTickUs));
  SignalLoop(loop);
}

}  // namespace

// Returns 0 when any position has no bit or repeats a bit already set, and also for an empty list.
// Example: [MONO] gives 0x4, [FRONT_LEFT, FRONT_RIGHT] gives 0x3, and [FRONT_LEFT, FRONT_LEFT]
// gives 0.
uint32_t SpeakerMaskFromPulsePositions(const std::vector<int>& positions) {
  uint32_t mask = 0;
  for (int position : positions) {
    if (position == PA_CHANNEL_POSITION_MONO) position = PA_CHANNEL_POSITION_FRONT_CENTER;
    const auto* found = std::find_if(std::begin(kSpeakerBits), std::end(kSpeakerBits),
                                     [&](const SpeakerBit& s) { return s.position == position; });
    if (found == std::end(kSpeakerBits) || (mask & found->bit) != 0) return 0;
    mask |= found->bit;
  }
  return mask;
}

// Each early return destroys self, and the destructor undoes only what was created. NOAUTOSPAWN
// means no server is started when none runs.
std::unique_ptr<PulseLoopback> PulseLoopback::Connect(std::function<bool()> abandon) {
  std::unique_ptr<PulseLoopback> self(new PulseLoopback());
  self->abandon_ = std::move(abandon);
  self->mainloop_ = pa_threaded_mainloop_new();
  if (self->mainloop_ == nullptr) return nullptr;
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->mainloop_), "XoExtendScreen");
  if (self->context_ == nullptr) return nullptr;
  pa_context_set_state_callback(self->context_, OnContextState, self->mainloop_);
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return nullptr;
  }
  if (pa_threaded_mainloop_start(self->mainloop_) < 0) return nullptr;
  // The lock is declared after self, so on a failed return it is released before self's destructor
  // takes it again. WaitFor needs it held.
  LoopLock lock(self->mainloop_);
  pa_context* context = self->context_;
  const bool settled = self->WaitFor([context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) return nullptr;
  return self;
}

PulseLoopback::~PulseLoopback() {
  if (mainloop_ != nullptr) {
    CloseCapture();
    {
      LoopLock lock(mainloop_);
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
    }
    pa_threaded_mainloop_stop(mainloop_);
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(mainloop_);
  }
}

// The caller must hold the loop lock. The tick wakes the wait at least every 100 ms, so the
// deadline and abandon_ are checked even when the server sends nothing. Returns true only if
// done() held.
bool PulseLoopback::WaitFor(const std::function<bool()>& done) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  struct timeval first {};
  pa_time_event* tick = api->time_new(api, pa_timeval_add(pa_gettimeofday(&first), kWaitTickUs),
                                      OnWaitTick, mainloop_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitMs);
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || (abandon_ && abandon_())) break;
    // Releases the lock while waiting and takes it back before returning.
    pa_threaded_mainloop_wait(mainloop_);
  }
  if (tick != nullptr) api->time_free(tick);
  return result;
}

// Consumes the caller's reference. A null operation means the request was never sent. A timeout or
// a failed context also ends the wait, and then the result is false.
bool PulseLoopback::WaitForOperation(pa_operation* operation) {
  if (operation == nullptr) return false;
  pa_context* context = context_;
  WaitFor([operation, context] {
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
           !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  });
  // Cancelled, no callback can reach the caller's query after this returns.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  // Only DONE counts. A cancelled or failed operation gives false even if its callback already
  // ran.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

namespace {

// Null name strings become empty. The speaker mask is 0 when the channel map has a position
// without a bit or a repeated one.
template <typename Info>
RenderDevice DeviceFromInfo(const Info& info, const char* record_source) {
  RenderDevice device;
  device.name = info.name != nullptr ? info.name : "";
  device.description = info.description != nullptr ? info.description : "";
  device.monitor_source = record_source != nullptr ? record_source : "";
  device.sample_rate = info.sample_spec.rate;
  device.channels = info.sample_spec.channels;
  std::vector<int> positions(info.channel_map.map,
                             info.channel_map.map + info.channel_map.channels);
  device.speaker_mask = SpeakerMaskFromPulsePositions(positions);
  return device;
}

// Lives on FindDevice's stack and is filled by the callbacks. That is only valid because
// WaitForOperation cancels any operation still running before FindDevice returns.
struct DeviceQuery {
  pa_threaded_mainloop* loop;
  bool input;
  std::string name;
  std::optional<RenderDevice> device;
};

}  // namespace

// An empty name is first resolved to the server's default source or sink. A sink yields a device
// only if it has a monitor source, which becomes the capture source, and its index is kept for
// following its players. eol 0 carries an entry, and the final call signals.
std::optional<RenderDevice> PulseLoopback::FindDevice(bool input, const std::string& name) {
  DeviceQuery query{mainloop_, input, name, std::nullopt};
  LoopLock lock(mainloop_);
  if (query.name.empty()) {
    auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
      auto* q = static_cast<DeviceQuery*>(data);
      const char* found = info == nullptr ? nullptr
                          : q->input      ? info->default_source_name
                                          : info->default_sink_name;
      if (found != nullptr) q->name = found;
      SignalLoop(q->loop);
    };
    if (!WaitForOperation(pa_context_get_server_info(context_, on_server, &query)) ||
        query.name.empty()) {
      return std::nullopt;
    }
  }
  pa_operation* operation = nullptr;
  if (input) {
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
      auto* q = static_cast<DeviceQuery*>(data);
      if (eol == 0 && info != nullptr) q->device = DeviceFromInfo(*info, info->name);
      SignalLoop(q->loop);
    };
    operation = pa_context_get_source_info_by_name(context_, query.name.c_str(), on_source, &query);
  } else {
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      auto* q = static_cast<DeviceQuery*>(data);
      if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
        q->device = DeviceFromInfo(*info, info->monitor_source_name);
        q->device->sink_index = info->index;
      }
      SignalLoop(q->loop);
    };
    operation = pa_context_get_sink_info_by_name(context_, query.name.c_str(), on_sink, &query);
  }
  if (!WaitForOperation(operation)) return std::nullopt;
  return query.device;
}

// Closes any earlier capture first. Fails without a server request for zero channels, more than
// PA_CHANNELS_MAX or a zero rate. Example: a mask of 0x3 with 2 channels maps FRONT_LEFT and
// FRONT_RIGHT in that order.
bool PulseLoopback::OpenCapture(const RenderDevice& device, std::function<void()> on_ready,
                                std::string* error_text, int* error_code) {
  CloseCapture();
  auto fail = [&](const char* text) {
    if (error_text != nullptr) *error_text = text;
    if (error_code != nullptr) *error_code = pa_context_errno(context_);
    return false;
  };
  if (device.channels == 0 || device.channels > PA_CHANNELS_MAX || device.sample_rate == 0) {
    if (error_code != nullptr) *error_code = PA_ERR_INVALID;
    if (error_text != nullptr) *error_text = "unusable device format";
    return false;
  }

  const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, device.sample_rate,
                                     static_cast<uint8_t>(device.channels)};
  pa_channel_map map{};
  if (device.speaker_mask != 0) {
    // Ascending speaker bits: the order FFmpeg expects for a layout made from the same bits.
    for (const SpeakerBit& s : kSpeakerBits) {
      if ((device.speaker_mask & s.bit) != 0) map.map[map.channels++] = s.position;
    }
  }
  // A mask of 0, or one whose bit count differs from the channel count, falls back to the default
  // map extended to the channel count.
  if (map.channels != device.channels) {
    pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT);
  }

  LoopLock lock(mainloop_);
  on_ready_ = std::move(on_ready);
  stream_ = pa_stream_new(context_, "XoExtendScreen loop-back", &sample_format, &map);
  if (stream_ == nullptr) return fail("pa_stream_new failed");
  channels_ = device.channels;

  // Runs on the loop thread each time data arrives. on_ready_ is the caller's wake-up for Read.
  auto notify = [](pa_stream*, size_t, void* data) {
    auto* self = static_cast<PulseLoopback*>(data);
    if (self->on_ready_) self->on_ready_();
  };
  // Signals OpenCapture's wait and also wakes the reader, whose next Read reports kLost if the
  // stream failed.
  auto on_state = [](pa_stream*, void* data) {
    auto* self = static_cast<PulseLoopback*>(data);
    SignalLoop(self->mainloop_);
    if (self->on_ready_) self->on_ready_();
  };
  pa_stream_set_read_callback(stream_, notify, this);
  pa_stream_set_state_callback(stream_, on_state, this);

  // A sink's monitor starts corked; the first count of its players decides. Sink input events are
  // subscribed to before that count, so none falls between the two.
  sink_index_ = device.sink_index;
  // Only a sink monitor is corked and followed. A plain source records at once.
  corked_ = sink_index_ != kNoSink;
  if (corked_) {
    auto on_event = [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
      // Events of any other facility are ignored.
      if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
      auto* self = static_cast<PulseLoopback*>(data);
      // A new stream most likely plays on the default sink: capture at once, a round trip before
      // the count can say so, and cork again if the count finds it elsewhere.
      if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) {
        self->SetCorked(false);
      }
      // Not waited on. The listing's own callback settles the cork state when it ends.
      pa_operation* operation = self->CountPlayers();
      if (operation != nullptr) pa_operation_unref(operation);
    };
    pa_context_set_subscribe_callback(context_, on_event, this);
    if (!WaitForOperation(
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))) {
      return fail("cannot follow the sink's streams");
    }
  }

  // About 10 ms per fragment, so packets arrive as often as the capture loop looks for them.
  pa_buffer_attr attr{};
  // maxlength of -1 leaves the server's default. Example: at 48000 Hz stereo float, 10 ms is 480
  // frames × 8 bytes = 3840 bytes per fragment.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &sample_format));
  // DONT_MOVE keeps the server from moving the stream to another source.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    (corked_ ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(stream_, device.monitor_source.c_str(), &attr, flags) < 0) {
    return fail("pa_stream_connect_record failed");
  }
  pa_stream* stream = stream_;
  // A false return means the deadline passed or abandon_ asked to stop, which is reported as
  // kServerWaitExpired rather than a PulseAudio error.
  if (!WaitFor([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; })) {
    if (error_code != nullptr) *error_code = kServerWaitExpired;
    if (error_text != nullptr) *error_text = "record stream did not start in time";
    return false;
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("record stream failed");
  // The first full count decides whether the corked start stays corked.
  if (corked_ && !WaitForOperation(CountPlayers())) {
    return fail("cannot list the sink's streams");
  }
  return true;
}

// Counts uncorked inputs playing on this sink across the listing's entries. At the end (eol > 0)
// it corks exactly when none was found, while a failed listing (eol < 0) uncorks. The count is
// reset for the next listing. The caller owns the returned reference.
pa_operation* PulseLoopback::CountPlayers() {
  auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<PulseLoopback*>(data);
    if (eol == 0) {
      if (info != nullptr && info->sink == self->sink_index_ && info->corked == 0) {
        ++self->players_counted_;
      }
      return;
    }
    // A failed answer uncorks: better sound nobody needed than sound lost.
    self->SetCorked(eol > 0 && self->players_counted_ == 0);
    self->players_counted_ = 0;
    SignalLoop(self->mainloop_);
  };
  return pa_context_get_sink_input_info_list(context_, on_input, this);
}

// Does nothing with no stream, no sink followed, or no change. corked_ records the request once it
// is sent, not the server's confirmation.
void PulseLoopback::SetCorked(bool corked) {
  if (stream_ == nullptr || sink_index_ == kNoSink || corked == corked_) return;
  pa_operation* operation = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr);
  // Not sent: the stream or the connection failed, which Read reports; the next event retries.
  if (operation == nullptr) return;
  pa_operation_unref(operation);
  corked_ = corked;
}

// Takes every readable fragment under the lock, then calls sink outside it with a count of frames.
// Returns kLost at once if the stream or context is not ready.
ReadResult PulseLoopback::Read(const std::function<void(const float*, size_t)>& sink) {
  ReadResult result;
  scratch_.clear();
  {
    LoopLock lock(mainloop_);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY ||
        pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return {ReadStatus::kLost, 0};
    }
    const size_t frame_bytes = sizeof(float) * channels_;
    for (;;) {
      const size_t readable = pa_stream_readable_size(stream_);
      if (readable == static_cast<size_t>(-1)) {
        result = {ReadStatus::kPacketSizeFailed, pa_context_errno(context_)};
        break;
      }
      if (readable == 0) break;
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        result = {ReadStatus::kBufferFailed, pa_context_errno(context_)};
        break;
      }
      if (bytes == 0) break;
      // Rounds down to whole frames: with 2 channels, 4100 bytes give 512 frames, or 1024 samples,
      // and the partial frame is dropped.
      const size_t samples = bytes / frame_bytes * channels_;
      // A null pointer with a size is a hole in the stream, filled with zeros of the same length.
      if (data == nullptr) {
        scratch_.insert(scratch_.end(), samples, 0.0f);  // a gap: silence keeps time running
      } else {
        const auto* first = static_cast<const float*>(data);
        scratch_.insert(scratch_.end(), first, first + samples);
      }
      // Each peek, hole or not, must be followed by a drop before the next one.
      pa_stream_drop(stream_);
    }
    // Tells the caller the capture is corked, so no samples is no fault.
    result.idle = corked_;
  }
  if (!scratch_.empty()) sink(scratch_.data(), scratch_.size() / channels_);
  return result;
}

// Clears the subscribe callback only when a sink was followed. Callbacks are detached before the
// disconnect so none reaches this object afterwards. A second call changes nothing more.
void PulseLoopback::CloseCapture() {
  if (mainloop_ == nullptr) return;
  LoopLock lock(mainloop_);
  if (sink_index_ != kNoSink) {
    // Answers still on their way find no stream and change nothing.
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    sink_index_ = kNoSink;
  }
  if (stream_ != nullptr) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  on_ready_ = nullptr;
}

}  // namespace audio
