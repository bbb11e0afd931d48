#pragma once

// The XoSP stream server's interface and the application's callback interface. One session at a
// time: a command connection (JSON messages) and a stream connection (video and audio packets
// out, the client's key in) from the command connection's own address. Every device whose hello
// was answered is named to the application by its session number and waits until the application
// opens its session (or ends it); only the open session is streamed to. See xosp-server-impl.h for
// the one implementation.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pp {
class Abstract_PacketPool;
}

namespace media_server {

// IsVideoQueueBusy is true while more than this many video packets wait; the driver link stops
// reading frames meanwhile, which holds the encoder back.
inline constexpr size_t kMaxQueuedVideoPackets = 3;
// About half a second of 48000 Hz stereo 16-bit PCM: beyond it the oldest audio is dropped, so a
// client that reads slowly (or has not presented its key) never lets audio starve video or
// exhaust the packet pool.
inline constexpr size_t kMaxQueuedAudioBytes = 48000 * 4 / 2;

// The application's side. Every call comes on the server's loop thread and must return quickly.
// No call is made while the server holds its lock. `session` names one command connection from
// its hello to its end; numbers are never reused by a server.
class XoSPServerCallback {
 public:
  // After a device's first hello has been answered: from now on it waits for OpenSession, and its
  // going is a departure. hello_query is true for a hello query. `name` is valid during the call
  // only. False refuses the device, which is then disconnected.
  virtual bool On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query,
                                         int width, int height, int fps) = 0;
  // Once for each session whose hello reached the application, whatever ended it (its command
  // connection closed, bye, refusal, protocol error, CloseSession, Disconnect); never for a
  // connection that went before that, and never while the server is being deleted.
  virtual void On_Device_ClientDisconnected(uint64_t session) = 0;
  // Every command of type 4 and above (rotation is 1000), only for the open session.
  // `response` comes in null and may be filled; false refuses the command and disconnects.
  virtual bool On_Device_Command(int type, const Json::Value& data, Json::Value& response);
  // Media packets from the open session's client (payload, its length, the second expand word /
  // the audio format words).
  virtual void On_Device_VideoPacket(const char* data, int len, int flag);
  virtual void On_Device_AudioPacket(const char* data, int len, int sample_rate, int channels,
                                     int bits);
  // Input actions 0 to 4 (press, move, release) with the message's x and y; action 5, a wheel.
  // Only for the open session.
  virtual void On_Device_MouseEvent(int action, double x, double y) = 0;
  virtual void On_Device_MouseWheel(int delta) = 0;

 protected:
  virtual ~XoSPServerCallback() = default;
};

// The stream server. Made, started, told and deleted by the application (GUI thread);
// PushH264Packet and IsVideoQueueBusy come from the driver link's pipe thread, PushAudioPacket
// from the audio capture thread. Deleting a server gives every device whose hello was answered
// the close notice, closes everything and returns every queued packet to the pool, without
// reporting a departure.
class XoSPServer {
 public:
  virtual ~XoSPServer() = default;

  // Listens for command connections on 0.0.0.0:port; false when bind or listen fails.
  virtual bool Start(uint16_t port) = 0;
  // Lets a waiting device in: media pushed for `session` is queued from now on and its stream is
  // read. False (nothing changes) when that session does not wait (it has gone or is ending) or
  // another session is open. Any thread.
  virtual bool OpenSession(uint64_t session) = 0;
  // The close notice ({"reason": "normal_close"}), then the orderly end of that session, whether
  // it waits or is open; nothing when it has gone. Any thread; done on the loop thread.
  virtual void CloseSession(uint64_t session) = 0;
  // Ends the open session without a notice, later, on the loop thread.
  virtual void Disconnect() = 0;
  // Notices for the open session only: one asked for a session that is not open is dropped.
  virtual void NotifyResolutionChanged(uint64_t session) = 0;
  virtual void SendScreenInfo(uint64_t session, int width, int height, int angle) = 0;
  virtual bool IsVideoQueueBusy() = 0;
  // Copies one encoded frame (H.264 Annex B) into a queued video packet for `session`, dropped
  // unless that session is open. len < 0 is refused.
  virtual void PushH264Packet(uint64_t session, const char* frame, int len) = 0;
  // Copies `frames` frames of 16-bit stereo PCM (4 bytes each) into a queued audio packet for
  // `session`, dropped unless that session is open. frames < 0 is refused.
  virtual void PushAudioPacket(uint64_t session, const char* pcm, int frames) = 0;
  // The IPv4 address (dotted) of that session's command connection; empty when it has gone.
  virtual std::string SessionAddress(uint64_t session) = 0;
  // The open session's number; 0 while none is open.
  virtual uint64_t OpenSessionId() = 0;
};

// A new server whose loop thread already runs; nothing listens until Start. `pool` and
// `callback` are borrowed and must outlive the server; `callback` may be null (hellos are then
// accepted unasked, commands refused, input and client media dropped).
std::unique_ptr<XoSPServer> CreateXoSPServer(pp::Abstract_PacketPool* pool,
                                             XoSPServerCallback* callback);

}  // namespace media_server
