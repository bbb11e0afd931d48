#pragma once

// The XoSP stream server's interface and the application's callback interface. One client at a
// time: a command connection (JSON messages) and a stream connection (video and audio packets
// out, the client's key in) from the command connection's own address. Devices that say hello
// meanwhile wait in line and become the client in turn. See xosp-server-impl.h for the one
// implementation.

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
// No call is made while the server holds its lock.
class XoSPServerCallback {
 public:
  // After each hello's reply has gone out, for the client only: the hello of a device that waited
  // in line comes when its turn comes, right after the previous client's departure.
  // hello_query is true for a hello query. `name` is valid during the call only. False refuses
  // the client, who is then disconnected.
  virtual bool On_Device_ClientConnected(const char* name, bool hello_query, int width, int height,
                                         int fps) = 0;
  // Once per departed client whose hello reached the application (command connection closed,
  // bye, refusal, protocol error or Disconnect); never for a connection that went before that.
  virtual void On_Device_ClientDisconnected() = 0;
  // Every command of type 4 and above (rotation is 1000), only after an accepted hello.
  // `response` comes in null and may be filled; false refuses the command and disconnects.
  virtual bool On_Device_Command(int type, const Json::Value& data, Json::Value& response);
  // Media packets from the client (payload, its length, the second expand word / the audio
  // format words).
  virtual void On_Device_VideoPacket(const char* data, int len, int flag);
  virtual void On_Device_AudioPacket(const char* data, int len, int sample_rate, int channels,
                                     int bits);
  // Input actions 0 to 4 (press, move, release) with the message's x and y; action 5, a wheel.
  // Only after an accepted hello.
  virtual void On_Device_MouseEvent(int action, double x, double y) = 0;
  virtual void On_Device_MouseWheel(int delta) = 0;

 protected:
  virtual ~XoSPServerCallback() = default;
};

// The stream server. Made, started, notified and deleted by the application (GUI thread);
// PushH264Packet and IsVideoQueueBusy come from the driver link's pipe thread, PushAudioPacket
// from the audio capture thread. Deleting a server stops its loop thread, closes everything and
// returns every queued packet to the pool, without reporting a departure.
class XoSPServer {
 public:
  virtual ~XoSPServer() = default;

  // Listens for command connections on 0.0.0.0:port; false when bind or listen fails.
  virtual bool Start(uint16_t port) = 0;
  // The close notice ({"reason": "normal_close"}); the application disconnects 1000 ms later.
  virtual void SendCloseReason(int code) = 0;
  virtual void NotifyResolutionChanged() = 0;
  // Disconnects the client later, on the loop thread, after the current poll's handlers.
  virtual void Disconnect() = 0;
  virtual bool IsVideoQueueBusy() = 0;
  // Copies one encoded frame (H.264 Annex B) into a queued video packet. len < 0 is refused.
  virtual void PushH264Packet(const char* frame, int len) = 0;
  // Copies `frames` frames of 16-bit stereo PCM (4 bytes each) into a queued audio packet.
  // frames < 0 is refused.
  virtual void PushAudioPacket(const char* pcm, int frames) = 0;
  virtual void SendScreenInfo(int width, int height, int angle) = 0;
  // The IPv4 address (dotted) of the client's command connection; empty without a client.
  virtual std::string ClientAddress() = 0;
  // Names the current client: read inside On_Device_ClientConnected, it names the client that
  // said that hello; 0 without a client. Devices in the line follow each other quickly, so what
  // the application decides later for one client is sent with its session.
  virtual uint64_t CurrentSession() = 0;
  // The close notice and the orderly disconnect, only while `session` is still the current
  // client: a refusal decided for a device that has gone never reaches the device after it.
  virtual void CloseSession(uint64_t session) = 0;
};

// A new server whose loop thread already runs; nothing listens until Start. `pool` and
// `callback` are borrowed and must outlive the server; `callback` may be null (hellos are then
// accepted unasked, commands refused, input and client media dropped).
std::unique_ptr<XoSPServer> CreateXoSPServer(pp::Abstract_PacketPool* pool,
                                             XoSPServerCallback* callback);

}  // namespace media_server
