#include "core/media-server/impl/session-media.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/media-server/event-loop.h"
#include "core/media-server/impl/retired-objects.h"
#include "core/media-server/impl/xosp-server.h"
#include "core/media-server/protocol/xosp-message.h"
#include "platform/kx/log.h"
#include "platform/kx/packet-pool.h"

namespace media_server {

SessionMedia::SessionMedia(EventLoop* loop, pp::Abstract_PacketPool* pool,
                           RetiredObjects* retired, SessionMediaOwner* owner)
    : loop_(loop),
      pool_(pool),
      retired_(retired),
      owner_(owner),
      key_timer_(std::make_unique<LoopTimer>(loop, [this] { OnKeyTimeout(); })) {
  if (!key_timer_->valid()) {
    XO_LOGE("[XoSPServerImpl] no timer: a silent stream connection is not timed out");
  }
}

SessionMedia::~SessionMedia() {
  std::lock_guard<std::mutex> hold(lock_);
  stream_.reset();
  DropQueuedPackets();
}

void SessionMedia::Open(uint64_t session, const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  session_ = session;
  key_ = key;
  first_video_ = true;
  has_picture_ = false;
}

void SessionMedia::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  session_ = 0;
  key_.clear();
  RetireStream();
  DropQueuedPackets();
  first_video_ = true;
  has_picture_ = false;
}

bool SessionMedia::HasPicture() {
  std::lock_guard<std::mutex> hold(lock_);
  return has_picture_;
}

void SessionMedia::Adopt(TcpSocket* socket) {
  std::lock_guard<std::mutex> hold(lock_);
  if (session_ == 0 || stream_) {
    socket->Close(TcpSocket::kShutdownBoth);
    XO_LOGW("only supported one stream connection\\n");
    return;
  }
  XO_LOGD("stream connection of session %llu", static_cast<unsigned long long>(session_));
  socket->SetKeepAlive(true, kKeepAliveTimeMs, kKeepAliveIntervalMs);
  // Small audio packets between frames would otherwise hold each frame back until the client's
  // delayed acknowledgement (tens of milliseconds of latency).
  socket->SetNoDelay(true);
  auto link = std::make_unique<StreamLink>();
  link->connection = std::make_unique<Connection>(loop_, socket, this);
  link->connection->SetBufferSize(static_cast<int>(kStreamBufferSize));
  // Writability is asked for once the key has been presented and a packet waits.
  link->connection->EnableEvents(false);
  stream_ = std::move(link);
  interest_ = false;
  ArmKeyTimer(key_timeout_ms_);
}

void SessionMedia::ArmKeyTimer(int ms) {
  if (key_timer_->valid() && !key_timer_->Arm(ms)) {
    XO_LOGE("[XoSPServerImpl] key timer: %s", std::strerror(errno));
  }
}

void SessionMedia::OnKeyTimeout() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!stream_ || stream_->authorized) return;
  XO_LOGW("no key within %d ms: stream connection closed\\n", key_timeout_ms_);
  RetireStream();
}

void SessionMedia::OnData(const char* data, int len) {
  StreamLink* link = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    link = stream_.get();
  }
  // A retired link reads nothing more; it stays valid until this pass is over. Its standing
  // changes on the loop thread alone, which this is.
  if (link == nullptr || link->halted) return;
  if (len <= 0) {
    XO_LOGI("stream connection disconnected\\n");
    owner_->OnStreamLost("its stream connection closed");
    return;
  }
  const auto status = link->receiver.Feed(
      data, static_cast<size_t>(len),
      [this, link](const StreamPacketView& packet) { return HandlePacket(link, packet); });
  if (status == StreamPacketReceiver::Status::kPacketTooLong && !link->halted) {
    XO_LOGE("stream packet need too long buffer\\n");
    owner_->OnStreamLost("stream packet too long");
  }
}

bool SessionMedia::HandlePacket(StreamLink* link, const StreamPacketView& packet) {
  if (link->halted) return false;
  if (packet.type != kPacketToken) return owner_->OnStreamPacket(packet);
  bool match = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // An empty key (no GUID could be made) is never a valid one.
    match = !key_.empty() && packet.payload_len == key_.size() &&
            std::memcmp(packet.payload, key_.data(), key_.size()) == 0;
    if (match) {
      link->authorized = true;
      ArmKeyTimer(0);
      UpdateInterest();
    }
  }
  if (!match) {
    XO_LOGE("token is error");
    owner_->OnStreamLost("wrong key");
  }
  return match;
}

bool SessionMedia::NextIsAudio() const {
  // Audio passes while an even number of video packets waits (none included), so it slips in
  // between frames without delaying them much.
  return !audio_queue_.empty() && video_queue_.size() % 2 == 0;
}

bool SessionMedia::MaySend() const {
  return session_ != 0 && stream_ && stream_->authorized && !stream_->connection->IsClosed() &&
         (sending_ != nullptr || !video_queue_.empty() || !audio_queue_.empty());
}

void SessionMedia::UpdateInterest() {
  wake_posted_ = false;
  if (!stream_ || stream_->connection->IsClosed()) {
    interest_ = false;
    return;
  }
  const bool want = MaySend();
  if (want != interest_) {
    stream_->connection->SetWriteInterest(want);
    interest_ = want;
  }
}

void SessionMedia::WakeWriter() {
  if (!stream_ || !stream_->authorized || interest_ || wake_posted_) return;
  wake_posted_ = true;
  loop_->PostTask([this] {
    bool writable = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      UpdateInterest();
      writable = interest_;
    }
    // The socket is most likely writable already: try at once rather than one poll later.
    if (writable) OnWritable();
  });
}

void SessionMedia::OnWritable() {
  uint64_t picturing = 0;  // the session whose first picture goes next
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (MaySend() && !has_picture_ && sending_ == nullptr && !NextIsAudio()) picturing = session_;
  }
  if (picturing != 0) {
    owner_->BeforeFirstPicture();
    std::lock_guard<std::mutex> hold(lock_);
    // The owner may have ended the session meanwhile; then nothing of it goes.
    if (session_ == picturing) has_picture_ = true;
  }
  bool failed = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!MaySend()) {
      UpdateInterest();
      return;
    }
    if (sending_ == nullptr) {
      std::deque<pp::FLMemNode*>& queue = NextIsAudio() ? audio_queue_ : video_queue_;
      sending_video_ = &queue == &video_queue_;
      sending_ = queue.front();
      queue.pop_front();
      if (!sending_video_) audio_queued_bytes_ -= sending_->size - kAudioHeaderSize;
      sending_offset_ = 0;
    }
    const size_t left = sending_->size - sending_offset_;
    const int chunk = static_cast<int>(std::min<size_t>(left, INT_MAX));
    const int n = stream_->connection->Send(
        reinterpret_cast<const char*>(sending_->data) + sending_offset_, chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    const bool done = n >= 0 && sending_offset_ + static_cast<size_t>(n) == sending_->size;
    if (n < 0 || done) {
      XO_LOGD("send %s: data:%d - success:%d", sending_video_ ? "video" : "audio",
              static_cast<int>(sending_->size), n < 0 ? n : static_cast<int>(sending_->size));
    }
    if (n < 0) {
      failed = true;
    } else if (done) {
      pp::release_pnode(&sending_);
      sending_offset_ = 0;
    } else {
      sending_offset_ += static_cast<size_t>(n);
    }
    if (!failed) UpdateInterest();
  }
  // Ended with no lock held: the owner's end of the session closes this path.
  if (failed) owner_->OnStreamLost("its stream connection failed");
}

bool SessionMedia::IsVideoQueueBusy() {
  std::lock_guard<std::mutex> hold(lock_);
  const size_t waiting = video_queue_.size() + (sending_ != nullptr && sending_video_ ? 1 : 0);
  return waiting > kMaxQueuedVideoPackets;
}

void SessionMedia::Push(uint64_t session, Kind kind, const char* payload, size_t bytes) {
  const size_t header = kind == Kind::kVideo ? kVideoHeaderSize : kAudioHeaderSize;
  // The payload is copied before the lock is taken, so the loop thread's sends wait only for the
  // header.
  pp::FLMemNode* node = pool_ != nullptr ? pool_->alloc(bytes + header) : nullptr;
  if (node == nullptr) {
    XO_LOGE("[XoSPServerImpl] no pool node for %zu bytes", bytes + header);
    return;
  }
  if (bytes > 0) std::memcpy(node->data + header, payload, bytes);
  std::lock_guard<std::mutex> hold(lock_);
  if (session_ == 0 || session_ != session) {
    // Pushed for a session that is not (or no longer) open: it reaches nobody.
    pp::release_pnode(&node);
    return;
  }
  char* const out = reinterpret_cast<char*>(node->data);
  if (kind == Kind::kVideo) {
    WriteVideoPacketHeader(out, static_cast<uint32_t>(bytes), first_video_);
    first_video_ = false;
    video_queue_.push_back(node);
  } else {
    WriteAudioPacketHeader(out, static_cast<uint32_t>(bytes));
    audio_queue_.push_back(node);
    audio_queued_bytes_ += bytes;
    // Drop the oldest beyond the bound; the newest block always stays.
    while (audio_queued_bytes_ > kMaxQueuedAudioBytes && audio_queue_.size() > 1) {
      pp::FLMemNode* old = audio_queue_.front();
      audio_queue_.pop_front();
      audio_queued_bytes_ -= old->size - kAudioHeaderSize;
      pp::release_pnode(&old);
    }
  }
  WakeWriter();
}

void SessionMedia::RetireStream() {
  if (!stream_) return;
  stream_->halted = true;
  stream_->connection->CloseOrderly();
  retired_->Keep(std::move(stream_));
  interest_ = false;
  wake_posted_ = false;
  ArmKeyTimer(0);
}

void SessionMedia::DropQueuedPackets() {
  for (pp::FLMemNode* node : video_queue_) pp::release_pnode(&node);
  for (pp::FLMemNode* node : audio_queue_) pp::release_pnode(&node);
  video_queue_.clear();
  audio_queue_.clear();
  audio_queued_bytes_ = 0;
  pp::release_pnode(&sending_);
  sending_offset_ = 0;
}

}  // namespace media_server
