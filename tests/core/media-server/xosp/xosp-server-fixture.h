#pragma once

// The stream server on a free loopback port with a recording callback, driven by the reference
// client: the fixture the server's test binaries share.
//
// RecordingCallback is called on the server's loop thread and read by the test thread (each list
// under its mutex). The fixture's server, pool and clients belong to the test thread.

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/media-server/impl/xosp-server.h"
#include "tools/xosp-client/xosp-client.h"

namespace pp {
class Abstract_PacketPool;
}

namespace media_server {

inline constexpr int kWaitMs = 5000;
// How long "nothing arrives" is watched for.
inline constexpr int kQuietMs = 200;

inline const std::string kEchoReply = "{\"data\":null,\"type\":-1,\"version\":\"1.0\"}\n";
inline const std::string kOkNullReply = "{\"data\":null,\"type\":0,\"version\":\"1.0\"}\n";
inline const std::string kOkReply = "{\"type\":0,\"version\":\"1.0\"}\n";
inline const std::string kFailedReply = "{\"type\":1,\"version\":\"1.0\"}\n";
inline const std::string kCloseNoticeText =
    "{\"data\":{\"reason\":\"normal_close\"},\"type\":3,\"version\":\"1.0\"}\n";

// The server's log file as it stands.
std::string LogText();

// Waits until `done` holds or the deadline passes.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = kWaitMs);

struct Hello {
  uint64_t session;
  std::string name;
  bool query;
  int width, height, fps;
};
struct Command {
  int type;
  Json::Value data;
};

struct Departed {
  uint64_t session;
  Departure why;
};

// Records every call; accepts hellos of size >= 1 that are not queries (as the application does).
class RecordingCallback final : public XoSPServerCallback {
 public:
  ~RecordingCallback() override = default;

  bool On_Device_ClientConnected(uint64_t session, const char* name, bool hello_query, int width,
                                 int height, int fps) override;
  void On_Device_LineChanged() override;
  void On_Device_ClientDisconnected(uint64_t session, Departure why) override;
  // As the application does with the question off: the device that waited longest is let in
  // once no session is open.
  void OpenNext();
  bool On_Device_Command(int type, const Json::Value& data, Json::Value& response) override;
  void On_Device_MouseEvent(int action, double x, double y) override;
  void On_Device_MouseWheel(int delta) override;
  void On_Device_VideoPacket(const char* data, int len, int flag) override;

  struct Mouse {
    int action;
    double x, y;
  };
  std::vector<uint64_t> Departed();
  std::vector<media_server::Departed> Departures();
  // The sessions OpenNext let in, in order.
  std::vector<uint64_t> Opened();
  std::vector<Hello> Hellos();
  std::vector<Command> Commands();
  std::vector<Mouse> MouseEvents();
  std::vector<int> Wheels();
  std::vector<std::pair<std::string, int>> ClientVideo();

  std::atomic<int> departures{0};
  std::atomic<int> line_changes{0};
  // On the loop thread, with the session a hello made, before the answer (and OpenNext); set
  // before the first client connects.
  std::function<void(uint64_t session)> on_hello;
  // On the loop thread, with the session that departed, before OpenNext; set before any client
  // leaves.
  std::function<void(uint64_t session)> on_departure;
  // Set before the first client connects.
  std::atomic<XoSPServer*> server{nullptr};
  std::atomic<bool> auto_open{true};

 private:
  std::mutex mutex_;
  std::vector<media_server::Departed> departed_;
  std::vector<uint64_t> opened_;
  std::vector<Hello> hellos_;
  std::vector<Command> commands_;
  std::vector<Mouse> mouse_;
  std::vector<int> wheels_;
  std::vector<std::pair<std::string, int>> client_video_;
};

class XoSPServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A server on a free command port; parallel test binaries each find their own.
  // A hello or key bound other than the default when hello_timeout_ms or key_timeout_ms is not 0.
  void StartServer(XoSPServerCallback* callback = nullptr, int hello_timeout_ms = 0,
                   int key_timeout_ms = 0);

  // A connected client with its command connection.
  std::unique_ptr<xosp_client::XoSPClient> Connect();
  // A client whose session is open, before it connects its stream.
  std::unique_ptr<xosp_client::XoSPClient> Opened(xosp_client::HelloReply* out);
  // A client past hello and key, its stream connection ready.
  std::unique_ptr<xosp_client::XoSPClient> Streaming(xosp_client::HelloReply* out = nullptr);
  // A streaming client that has read its session's first video packet: its input acts.
  std::unique_ptr<xosp_client::XoSPClient> Pictured();
  // Ends a client and waits until the server has reported its departure (which the server may
  // have reported already, when it was the one to close). A client that never said hello was
  // nobody's session: its going is not reported (a later Leave would see a stray report). A
  // waiting device's place is kept for its return: the line's clock is moved past that.
  void Leave(std::unique_ptr<xosp_client::XoSPClient> client, bool said_hello = true);
  // Lets that session in; false when the server opened nothing.
  bool Open(uint64_t session) {
    return server_->OpenSession(session, nullptr) == OpenResult::kOpened;
  }
  // Moves the line's clock on: it stands still otherwise, so a test alone says when time passes
  // for the line.
  void Later(int64_t ms) { clock_ms_ += ms; }
  // The line's clock now, as the server reads it.
  int64_t LineNow() const;
  // The line's entry of that session (session 0 when it has none).
  WaitingDevice PlaceOf(uint64_t session);
  // A client whose command connection comes from another loopback address.
  std::unique_ptr<xosp_client::XoSPClient> ConnectFrom(const std::string& address);
  // Opens the client's stream connection with the key; a frame pushed then reaches it.
  void ExpectFrameStreamed(xosp_client::XoSPClient& client, const xosp_client::HelloReply& hello,
                           const std::string& frame);

  std::string ReadText(xosp_client::XoSPClient& client, int timeout_ms = kWaitMs);

  static std::string Frame(const std::string& text);
  static std::string Request(int type, const Json::Value& data = Json::Value());
  static Json::Value Input(const char* action, const Json::Value& x, const Json::Value& y);

  RecordingCallback callback_;
  int expected_departures_ = 0;
  std::atomic<int64_t> clock_ms_{1000000};
  pp::Abstract_PacketPool* pool_ = nullptr;
  std::unique_ptr<XoSPServer> server_;
  uint16_t port_ = 0;
};

}  // namespace media_server
