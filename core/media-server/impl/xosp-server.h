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
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Why a device left the line of waiting devices, or why the open session ended.
enum class Departure {
  kLeft,      // it went on its own: bye, its connection closed or failed, a protocol error; a
              // waiting device that did not come back within kReturnMs
  kRefused,   // the application refused it (拒绝, 拒绝全部): its address gets no place for
              // kBackoffMs
  kTimedOut,  // its question ran out without an answer: its address gets no place for kBackoffMs
  kClosed,    // the host ended it for its own reasons (its monitor could not be made or was lost,
              // the person disconnected it, no driver host serves)
  kGaveWay,   // the line was full and its place went to a newcomer: one that is here while this
              // device was away, or one whose session ended a moment ago
  kReplaced,  // a newer hello from its address took its place (its turn carries over to the new
              // occupant, which has a session number of its own)
};
const char* DepartureText(Departure why);

// A device in the line, as WaitingLine() reports it.
struct WaitingDevice {
  uint64_t session = 0;  // the place's occupant: a newer hello there is another (see XoSPServer)
  std::string name;
  std::string address;  // IPv4, dotted
  int width = 0;
  int height = 0;
  int fps = 0;
  int64_t waiting_since_ms = 0;  // the place's first hello, std::chrono::steady_clock milliseconds
  bool present = true;           // false while it is away: it left and its place is kept
};

// Why OpenSession or OpenNext opened nothing.
enum class OpenResult {
  kOpened,
  kNotWaiting,   // no such place in the line (it went, was refused, or is the open one)
  kAway,         // its device left a moment ago; its place is kept for its return
  kAnotherOpen,  // a session is open already
  kNobodyWaits,  // OpenNext: no device in the line is present
  kStopping,     // StopServing was called: no session opens any more
};
const char* OpenResultText(OpenResult result);

// The application's side. Every call comes on the server's loop thread, never while the server
// holds a lock, and must return quickly. `session` names one occupant of a place in the line from
// the hello that made it the occupant, then its session once opened, until it departs; numbers
// are never reused by a server.
class XoSPServerCallback {
 public:
  // A device became the occupant of a place in the line: a new one, or its address's place that a
  // device before it held (that one departs, Departure::kReplaced). Never for a hello query,
  // which is answered and closed; hello_query is always false. `name` is valid during the call
  // only. False ends it with the close notice and without a departure (it never waited).
  virtual bool On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query,
                                         int width, int height, int fps) = 0;
  // The line changed: a place was added, went, went away, came back or was taken over by a newer
  // hello from its address. WaitingLine() tells what it is now.
  virtual void On_Device_LineChanged() = 0;
  // Once for each place that leaves the line for good, and once when the open session ends,
  // whatever the cause; never for a place the application refused in On_Device_ClientConnected,
  // and never while the server is being deleted.
  virtual void On_Device_ClientDisconnected(uint64_t session, Departure why) = 0;
  // Every command of type 4 and above (rotation is 1000), only for the open session.
  // `response` comes in null and may be filled; false refuses the command and disconnects.
  virtual bool On_Device_Command(int type, const Json::Value& data, Json::Value& response);
  // Media packets from the open session's client (payload, its length, the second expand word /
  // the audio format words).
  virtual void On_Device_VideoPacket(const char* data, int len, int flag);
  virtual void On_Device_AudioPacket(const char* data, int len, int sample_rate, int channels,
                                     int bits);
  // Input actions 0 to 4 (press, move, release) with the message's x and y; action 5, a wheel.
  // Only for the open session: what a device sends before it is let in is dropped.
  virtual void On_Device_MouseEvent(int action, double x, double y) = 0;
  virtual void On_Device_MouseWheel(int delta) = 0;

 protected:
  virtual ~XoSPServerCallback() = default;
};

// The stream server, and the one owner of the line of devices that wait to be let in.
//
// The line: every device whose hello was answered and that is not the open session, in the order
// of their places' first hellos, kMaxWaiting places, one per address. A hello query never takes,
// ends or changes a place. A newer hello from the address of a place is its new occupant, with a
// session number of its own and the place's waiting time; the previous one departs
// (Departure::kReplaced) and, when still connected, gets the close notice. A device that leaves
// while it waits (bye, its connection closed) keeps its place, away, for kReturnMs (at most
// twice for one place): a hello from its address meanwhile takes it back as its new occupant, and
// after that the place goes (Departure::kLeft). A device refused or timed out (CloseSession)
// leaves, and hellos from its address are answered and then given the close notice for
// kBackoffMs. When every place is taken, a newcomer takes the place away longest
// (Departure::kGaveWay); when none is away its hello is turned away (status failed, counted by
// TurnedAwayCount), unless a session from its address ended within kRecentSessionMs: then the
// place held longest gives way to it.
//
// Made, started, told and deleted by the application (GUI thread); PushH264Packet and
// IsVideoQueueBusy come from the driver link's pipe thread, PushAudioPacket from the audio capture
// thread; the line's calls from any thread. Deleting a server gives every present device the
// close notice, closes everything and returns every queued packet to the pool, without reporting
// a departure.
class XoSPServer {
 public:
  static constexpr size_t kMaxWaiting = 32;
  static constexpr int64_t kReturnMs = 10000;
  static constexpr int64_t kBackoffMs = 60000;
  static constexpr int64_t kRecentSessionMs = 60000;

  virtual ~XoSPServer() = default;

  // Listens for command connections on 0.0.0.0:port; false when bind or listen fails.
  virtual bool Start(uint16_t port) = 0;

  // The line now, longest waiter first; the open session is not in it.
  virtual std::vector<WaitingDevice> WaitingLine() = 0;
  // Lets that device in: media pushed for its session is queued from now on, its stream is read,
  // and its input and commands are served. `opened` (may be null) gets its entry on kOpened.
  // Nothing changes otherwise. Any thread.
  virtual OpenResult OpenSession(uint64_t session, WaitingDevice* opened) = 0;
  // Opens the present device that has waited longest.
  virtual OpenResult OpenNext(WaitingDevice* opened) = 0;
  // Ends that session or place: `why` decides the back-off (kRefused, kTimedOut) and is what its
  // departure reports. The place leaves the line before this returns; a present device then gets
  // the close notice ({"reason": "normal_close"}) and the orderly end on the loop thread. Nothing
  // when it has gone.
  virtual void CloseSession(uint64_t session, Departure why) = 0;
  // Ends the open session without a notice, later, on the loop thread.
  virtual void Disconnect() = 0;
  // From now on no session opens (kStopping) and a hello is turned away; every device whose hello
  // was answered before (the open session, the present waiting devices, a hello answered at this
  // very moment) gets the close notice and departs as Departure::kClosed, as does every place
  // kept for a device that left. Any thread.
  virtual void StopServing() = 0;
  // Hellos turned away since Start because every place was taken; each increase is followed by
  // On_Device_LineChanged. Any thread.
  virtual uint64_t TurnedAwayCount() = 0;
  // Returns once the loop thread has done what was asked of it before this call (the close
  // notices of CloseSession written to their connections), or false after timeout_ms. A stop
  // that may end the process at once calls it, so the notices are out before the process goes.
  // Not on the loop thread.
  virtual bool Flush(int timeout_ms) = 0;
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
  // The IPv4 address (dotted) of that session or place; empty when it has gone.
  virtual std::string SessionAddress(uint64_t session) = 0;
  // The open session's number; 0 while none is open.
  virtual uint64_t OpenSessionId() = 0;

  // Another clock for the line's times (tests): monotonic milliseconds, any thread.
  virtual void SetClock(std::function<int64_t()> now_ms) = 0;
};

// A new server whose loop thread already runs; nothing listens until Start. `pool` and
// `callback` are borrowed and must outlive the server; `callback` may be null (hellos are then
// accepted unasked, commands refused, input and client media dropped).
std::unique_ptr<XoSPServer> CreateXoSPServer(pp::Abstract_PacketPool* pool,
                                             XoSPServerCallback* callback);

}  // namespace media_server
