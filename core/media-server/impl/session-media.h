#pragma once

// SessionMedia: the open session's media path. Owns the session's stream connection (with the key
// it must present and what it has read), the video and audio queues of packet-pool nodes (each
// node one whole packet, header included, as it goes on the wire), the packet in flight and the
// writer that sends them. Borrows the loop, the pool, the retired objects and the owner, which
// outlive it.
//
// Only the open session is streamed to: Open names it, a push for any other session is dropped at
// the push, and Close drops the stream and every queued packet in the same step, so nothing
// pushed for one session ever reaches another connection.
//
// Sending: write interest is asked for only while a packet waits and the stream has presented the
// key, so an idle session costs no CPU; a partial send keeps its offset and continues when the
// socket is writable again. Before the session's first video packet goes out, the owner handles
// what the device sent until then (BeforeFirstPicture), so input that came before the device could
// see the PC never acts.
//
// Threads: Open from any thread, Close on the loop thread, both under the server's line lock; the
// pushes and IsVideoQueueBusy from the producers' threads; Adopt, the stream's events, the writer
// and the key timer on the loop thread. The owner is called on the loop thread with lock_ not held.
//
// Lock: lock_ (a plain mutex) guards the session, its key, the stream link pointer and its
// standing, the queues, the packet in flight and the writer's flags. Lock order: the server's
// line lock, then lock_, then the loop's task lock and the retired objects' lock; the pool's calls
// are made under lock_.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/media-server/connection.h"
#include "core/media-server/loop-timer.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "core/media-server/tcp-socket.h"

namespace pp {
class Abstract_PacketPool;
struct FLMemNode;
}  // namespace pp

namespace media_server {

class EventLoop;
class RetiredObjects;

// The open session's side of its stream (loop thread, no lock of SessionMedia held).
class SessionMediaOwner {
 public:
  // A packet from the authorised stream other than the key; false stops reading the chunk.
  virtual bool OnStreamPacket(const StreamPacketView& packet) = 0;
  // The stream closed, failed or sent what ends the session (a wrong key, a packet too long).
  virtual void OnStreamLost(const char* why) = 0;
  // The session's first video packet is about to be written.
  virtual void BeforeFirstPicture() = 0;

 protected:
  virtual ~SessionMediaOwner() = default;
};

class SessionMedia final : public ConnectionCallback {
 public:
  enum class Kind { kVideo, kAudio };
  // A stream connection that has not presented the key by then is closed (the session stays): a
  // silent one must not hold the session's stream slot.
  static constexpr int kKeyTimeoutMs = 10000;

  SessionMedia(EventLoop* loop, pp::Abstract_PacketPool* pool, RetiredObjects* retired,
               SessionMediaOwner* owner);
  // After the loop has ended: every queued and in-flight packet goes back to the pool.
  ~SessionMedia() override;
  SessionMedia(const SessionMedia&) = delete;
  SessionMedia& operator=(const SessionMedia&) = delete;

  // Another bound for the key (tests); before the first session.
  void SetKeyTimeoutMs(int ms) { key_timeout_ms_ = ms; }

  // `session` is open from now on; its stream must present `key`.
  void Open(uint64_t session, const std::string& key);
  // No session is open any more: its stream closes and its packets are dropped.
  void Close();
  // Whether the open session's first video packet has gone out (so its input acts).
  bool HasPicture();

  // The open session's stream connection; closed when none is open or it has one already.
  void Adopt(TcpSocket* socket);

  // Copies `bytes` of payload into a packet of `kind` queued for `session`; dropped unless that
  // session is open. The newest audio stays; the oldest beyond kMaxQueuedAudioBytes is dropped.
  void Push(uint64_t session, Kind kind, const char* payload, size_t bytes);
  bool IsVideoQueueBusy();

  // ConnectionCallback: the stream connection's events.
  void OnData(const char* data, int length) override;
  void OnWritable() override;

 private:
  // The stream connection of the open session with what it has read; replaced whole, so a
  // connection that goes never leaves its bytes or its standing to the next.
  struct StreamLink {
    std::unique_ptr<Connection> connection;
    StreamPacketReceiver receiver;
    bool authorized = false;  // it presented the open session's key
    bool halted = false;      // nothing more of it is read
  };

  // The rest are under lock_.
  bool HandlePacket(StreamLink* link, const StreamPacketView& packet);
  void OnKeyTimeout();
  // Starts (0: stops) the wait for the key (loop thread).
  void ArmKeyTimer(int ms);
  bool NextIsAudio() const;
  bool MaySend() const;
  // Sets the stream's write interest to MaySend() (loop thread).
  void UpdateInterest();
  // After a push: wakes the loop to ask for writability when it is not asked yet.
  void WakeWriter();
  // Closes the stream connection and keeps it until the current dispatch is over (loop thread).
  void RetireStream();
  void DropQueuedPackets();

  EventLoop* const loop_;
  pp::Abstract_PacketPool* const pool_;
  RetiredObjects* const retired_;
  SessionMediaOwner* const owner_;
  std::unique_ptr<LoopTimer> key_timer_;  // loop thread
  int key_timeout_ms_ = kKeyTimeoutMs;

  std::mutex lock_;
  uint64_t session_ = 0;  // the open session; 0 while none is
  std::string key_;
  std::unique_ptr<StreamLink> stream_;
  std::deque<pp::FLMemNode*> video_queue_;
  std::deque<pp::FLMemNode*> audio_queue_;
  size_t audio_queued_bytes_ = 0;
  pp::FLMemNode* sending_ = nullptr;  // the packet on the wire, sent up to sending_offset_
  size_t sending_offset_ = 0;
  bool sending_video_ = false;
  bool first_video_ = true;   // the next video packet is the open session's first
  bool has_picture_ = false;  // the open session's first video packet is on its way
  bool interest_ = false;     // the stream connection's write interest as last set
  bool wake_posted_ = false;
};

}  // namespace media_server
