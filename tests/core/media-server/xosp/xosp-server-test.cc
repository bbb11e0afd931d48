// The stream server driven by the reference client over loopback.

#include "core/media-server/impl/xosp-server.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/media-server/impl/xosp-server-impl.h"
#include "core/media-server/protocol/byte-order.h"
#include "core/media-server/protocol/xosp-command-frame.h"
#include "core/media-server/protocol/xosp-message.h"
#include "core/media-server/protocol/xosp-stream-packet.h"
#include "platform/kx/kx.h"
#include "platform/kx/packet-pool.h"
#include "tests/core/media-server/xosp/xosp-server-fixture.h"
#include "tools/xosp-client/xosp-client.h"

namespace media_server {
namespace {

using xosp_client::ReadStatus;
using xosp_client::StreamPacket;
using xosp_client::XoSPClient;

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  WriteBe32(s.data(), v);
  return s;
}

// Frame bounds over the wire: N at 4092 is served, above it the client is cut off; frames split
// to single bytes or batched, and bursts larger than the server's buffer, are all answered.
TEST_F(XoSPServerTest, CommandFrameBoundsTable) {
  const std::string echo = Request(kEcho);
  std::string padded_echo = "{\"type\":-1}";
  padded_echo.resize(kMaxCmdTextLength, ' ');
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += echo;  // about 5 KB in one send
  struct Case {
    const char* what;
    std::string wire;
    size_t piece;  // bytes per send
    int replies;   // echo replies expected
    bool closed;   // then the server closes
  };
  const Case cases[] = {
      {"N = 4092", Frame(padded_echo), 1 << 20, 1, false},
      {"N = 4092 split", Frame(padded_echo), 1000, 1, false},
      {"N = 4093", Be32(4093) + std::string(4093, ' '), 1 << 20, 0, true},
      {"N = 0xFFFFFFFF", Be32(0xFFFFFFFF) + "{}", 1 << 20, 0, true},
      {"split to single bytes", echo + echo, 1, 2, false},
      {"batched", echo + echo + echo, 1 << 20, 3, false},
      {"4000 bytes buffered, then more", Frame(padded_echo) + echo + echo, 4000, 3, false},
      {"burst beyond the buffer", burst, 1 << 20, 200, false},
      {"echo, then an oversize frame", echo + Be32(5000), 1 << 20, 1, true},
  };
  // The same bounds hold for a connection still waiting for its hello and for a session's.
  for (const bool hello : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hello ? ", after hello" : ", before hello"));
      auto client = Connect();
      if (hello) {
        ASSERT_TRUE(client->Hello("phone", 1280, 720, 60).has_value());
      }
      for (size_t off = 0; off < c.wire.size(); off += c.piece) {
        ASSERT_TRUE(client->SendCommandBytes(c.wire.substr(off, c.piece)));
        if (c.piece < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int i = 0; i < c.replies; ++i) ASSERT_EQ(ReadText(*client), kEchoReply) << i;
      if (c.closed) {
        EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
      } else {
        EXPECT_EQ(ReadText(*client, kQuietMs), "<timed out>");
      }
      Leave(std::move(client), hello);
    }
  }
}

// A long burst of requests sent in one go while the replies are read on another thread: every
// reply arrives, whole and in order, however the sockets split them.
TEST_F(XoSPServerTest, LongBurstIsAnsweredInOrder) {
  auto client = Pictured();
  constexpr int kCount = 1000;
  std::string burst;
  for (int i = 0; i < kCount; ++i) {
    Json::Value d(Json::objectValue);
    d["action"] = i % 2 == 0 ? "mouse_move" : "draw_undo";
    d["x"] = i;
    d["y"] = 0;
    burst += Request(kInput, d);
  }
  std::thread writer([&] { EXPECT_TRUE(client->SendCommandBytes(burst)); });
  int answered = 0;
  for (; answered < kCount; ++answered) {
    if (ReadText(*client) != kOkNullReply) break;
  }
  writer.join();
  EXPECT_EQ(answered, kCount);
  const auto mouse = callback_.MouseEvents();
  ASSERT_EQ(mouse.size(), static_cast<size_t>(kCount / 2));
  for (size_t i = 0; i < mouse.size(); ++i) EXPECT_EQ(mouse[i].x, static_cast<double>(2 * i));
  Leave(std::move(client));
}

// Replies to a client that stops reading for a while wait in the server (more than the sockets
// hold) and go out, whole and in order, once it reads again.
TEST_F(XoSPServerTest, RepliesWaitForASlowReader) {
  auto client = std::make_unique<XoSPClient>();
  client->SetReceiveBufferSize(16 * 1024);
  client->SetMaxSegmentSize(1000);
  ASSERT_TRUE(client->ConnectCommand("127.0.0.1", port_));
  ASSERT_TRUE(client->Hello("phone", 1280, 720, 60).has_value());
  constexpr int kCount = 60;  // about 180 KB of replies
  std::string burst;
  for (int i = 0; i < kCount; ++i) burst += Request(8) + Request(kEcho);
  ASSERT_TRUE(client->SendCommandBytes(burst));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string blob_reply =
      "{\"data\":{\"blob\":\"" + std::string(3000, 'b') + "\"},\"type\":0,\"version\":\"1.0\"}\n";
  int answered = 0;
  for (; answered < kCount; ++answered) {
    if (ReadText(*client) != blob_reply || ReadText(*client) != kEchoReply) break;
  }
  EXPECT_EQ(answered, kCount);
  Leave(std::move(client));
}

// Every message type's answer once the session shows the PC.
TEST_F(XoSPServerTest, MessageAnswersTable) {
  Json::Value bad_x = Input("mouse_move", "left", 1);
  Json::Value rotate(Json::objectValue);
  rotate["angle"] = 90;
  Json::Value rotate_bad(Json::objectValue);
  rotate_bad["angle"] = "ninety";
  Json::Value wheel(Json::objectValue);
  wheel["action"] = "mouse_wheel";
  wheel["wheel"] = -120;
  Json::Value draw(Json::objectValue);
  draw["action"] = "draw_begin";
  draw["color"] = 0xFF00FFu;
  draw["width"] = 3;
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::string> replies;
    bool closed;
  };
  const Case cases[] = {
      {"echo", Request(kEcho), {kEchoReply}, false},
      {"mouse move", Request(kInput, Input("mouse_move", 3, -2.5)), {kOkNullReply}, false},
      {"wheel", Request(kInput, wheel), {kOkNullReply}, false},
      {"draw begin, read and ignored", Request(kInput, draw), {kOkNullReply}, false},
      {"unknown action", Request(kInput, Input("juggle", 0, 0)), {kOkNullReply}, false},
      // The bad input gets no reply; the echo behind it in the same chunk is answered at once.
      {"bad input, then echo", Request(kInput, bad_x) + Request(kEcho), {kEchoReply}, false},
      {"rotate", Request(kRotate, rotate), {kOkReply}, false},
      {"command with a response",
       Request(5),
       {"{\"data\":{\"answer\":42},\"type\":0,\"version\":\"1.0\"}\n"},
       false},
      {"command without a response", Request(6), {kOkReply}, false},
      {"command refused", Request(7) + Request(kEcho), {kFailedReply}, true},
      {"rotate with a bad angle", Request(kRotate, rotate_bad), {}, true},
      {"bye, then echo", Request(kBye) + Request(kEcho), {kOkNullReply, kEchoReply}, true},
      // After a bye nothing acts on the PC, not even what came with it; echoes behind what it
      // drops are still answered.
      {"bye, then input and a command",
       Request(kBye) + Request(kInput, Input("mouse_move", 50, 50)) + Request(6),
       {kOkNullReply},
       true},
      {"bye, input, command, hello, not JSON, echo",
       Request(kBye) + Request(kInput, Input("mouse_move", 50, 50)) + Request(6) +
           Request(kHello) + Frame("{\"type\":") + Request(kEcho),
       {kOkNullReply, kEchoReply},
       true},
      {"type -2", Request(-2) + Request(kEcho), {}, true},
      {"not JSON", Frame("{\"type\":") + Request(kEcho), {}, true},
      {"deeply nested", Frame(std::string(2000, '[') + std::string(2000, ']')), {}, true},
      {"not an object", Frame("[1,2]"), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Pictured();
    ASSERT_TRUE(client->SendCommandBytes(c.wire));
    for (const std::string& reply : c.replies) EXPECT_EQ(ReadText(*client), reply);
    if (c.closed) {
      EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
    } else {
      EXPECT_EQ(ReadText(*client, kQuietMs), "<timed out>");
    }
    Leave(std::move(client));
  }
  const auto mouse = callback_.MouseEvents();
  ASSERT_EQ(mouse.size(), 1u);
  EXPECT_EQ(mouse[0].action, kMouseMove);
  EXPECT_EQ(mouse[0].x, 3);
  EXPECT_EQ(mouse[0].y, -2.5);
  EXPECT_THAT(callback_.Wheels(), ::testing::ElementsAre(-120));
  std::vector<int> types;
  for (const Command& c : callback_.Commands()) types.push_back(c.type);
  // The rotation whose angle cannot be read never reached the application.
  EXPECT_THAT(types, ::testing::ElementsAre(1000, 5, 6, 7));
  const std::string log = LogText();
  EXPECT_NE(log.find("\"unknow action: juggle\""), std::string::npos);
  EXPECT_NE(log.find("\"Parse Ctrl data error ["), std::string::npos);
}

// Hello forms and what they lead to.
TEST_F(XoSPServerTest, HelloRepliesAndRefusals) {
  auto client = Connect();
  const auto hello = client->Hello("Pixel", 1081, 2400, 60);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, kStatusOk);
  EXPECT_EQ(hello->app_version, "1.1.0");
  EXPECT_GT(hello->port, port_);
  EXPECT_LE(hello->port, port_ + kStreamPortSpan);
  ASSERT_EQ(hello->key.size(), kKeyLength);
  EXPECT_EQ(hello->key.front(), '{');
  EXPECT_EQ(hello->key[14], '-');
  // The reply goes out before the application is asked.
  ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == 1; }));
  const auto hellos = callback_.Hellos();
  EXPECT_EQ(hellos[0].name, "Pixel");
  EXPECT_FALSE(hellos[0].query);
  EXPECT_EQ(hellos[0].width, 1081);
  EXPECT_EQ(hellos[0].height, 2400);
  EXPECT_EQ(hellos[0].fps, 60);
  // A second hello is answered as the first was (the same key and port) and asks nobody again.
  const auto again = client->Hello("Pixel", 1080, 2400, 30);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->key, hello->key);
  EXPECT_EQ(again->port, hello->port);
  EXPECT_EQ(callback_.Hellos().size(), 1u);
  EXPECT_EQ(callback_.departures, 0);
  Leave(std::move(client));

  // Refused: width 0 is answered, then the connection and the stream listener go.
  client = Connect();
  const auto refused = client->Hello("Pixel", 0, 2400, 60);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
  XoSPClient late;
  EXPECT_TRUE(WaitFor([&] { return !late.ConnectStream("127.0.0.1", refused->port); }));
  // It never waited: no departure.
  Leave(std::move(client), false);

  // A message without "type" is a hello query: answered, then closed, and nobody is asked.
  client = Connect();
  ASSERT_TRUE(client->SendCommandBytes(Frame("{\"data\":{\"name\":\"q\"}}")));
  Json::Value reply;
  ASSERT_EQ(client->ReadMessage(kWaitMs, &reply), ReadStatus::kOk);
  EXPECT_TRUE(reply["data"]["key"].isString());
  EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
  EXPECT_EQ(callback_.Hellos().size(), 2u);
  Leave(std::move(client), false);
}

// Before a hello every frame goes through the same handling as a session's, and one rule says
// what is served: hello (and query), bye and echo; input and commands are refused; what cannot be
// read ends the connection unanswered. Nobody moves the mouse or runs commands, and nothing of
// it is reported to the application.
TEST_F(XoSPServerTest, BeforeHelloOnlyQueryHelloByeAndEchoAreServed) {
  Json::Value rotate_bad(Json::objectValue);
  rotate_bad["angle"] = "ninety";
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::string> replies;
    bool closed;
  };
  const Case cases[] = {
      {"echo", Request(kEcho), {kEchoReply}, false},
      {"bye", Request(kBye), {kOkNullReply}, true},
      {"bye, then echo", Request(kBye) + Request(kEcho), {kOkNullReply, kEchoReply}, true},
      // After a bye nothing acts on the PC, not even what came with it.
      {"bye, then input and a command",
       Request(kBye) + Request(kInput, Input("mouse_move", 50, 50)) + Request(6),
       {kOkNullReply},
       true},
      {"echo, bye, echo",
       Request(kEcho) + Request(kBye) + Request(kEcho),
       {kEchoReply, kOkNullReply, kEchoReply},
       true},
      {"bye, then hello", Request(kBye) + Request(kHello), {kOkNullReply}, true},
      {"bye, command, echo", Request(kBye) + Request(6) + Request(kEcho), {kOkNullReply, kEchoReply},
       true},
      {"input",
       Request(kInput, Input("mouse_move", 100, 100)) + Request(kEcho),
       {kFailedReply},
       true},
      {"rotate", Request(kRotate), {kFailedReply}, true},
      {"rotate with a bad angle", Request(kRotate, rotate_bad), {kFailedReply}, true},
      {"command", Request(4), {kFailedReply}, true},
      {"type -2", Request(-2) + Request(kEcho), {}, true},
      {"not JSON", Frame("{\"type\":") + Request(kEcho), {}, true},
      {"not an object", Frame("[1,2]") + Request(kEcho), {}, true},
      {"type not a number", Frame("{\"type\":\"echo\"}") + Request(kEcho), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    ASSERT_TRUE(client->SendCommandBytes(c.wire));
    for (const std::string& reply : c.replies) EXPECT_EQ(ReadText(*client), reply);
    if (c.closed) {
      EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
    } else {
      EXPECT_EQ(ReadText(*client, kQuietMs), "<timed out>");
    }
    Leave(std::move(client), false);
  }
  EXPECT_TRUE(callback_.Hellos().empty());
  // A refused hello query grants nothing either.
  auto client = Connect();
  ASSERT_TRUE(client->Hello("q", 100, 100, 30, /*query=*/true).has_value());
  client->SendCommandBytes(Request(kInput, Input("mouse_move", 1, 1)));
  EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
  Leave(std::move(client), false);
  EXPECT_TRUE(callback_.MouseEvents().empty());
  EXPECT_TRUE(callback_.Commands().empty());
}

// A hello whose members cannot be read is refused as any unreadable member is (closed, no reply)
// before anything of it reaches the application, so no departure is reported; the server goes
// on serving. The same hello from a client already in session ends that session, which is then
// reported once.
TEST_F(XoSPServerTest, HelloWithUnreadableMembersReportsNoDeparture) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"data not an object", "{\"data\":-1}"},
      {"data an array", "{\"type\":1,\"data\":[1,2]}"},
      {"width a string",
       "{\"type\":1,\"data\":{\"name\":\"p\",\"width\":\"wide\",\"height\":720}}"},
      {"fps out of range", "{\"type\":1,\"data\":{\"name\":\"p\",\"width\":8,\"fps\":1e99}}"},
      {"name an array", "{\"type\":1,\"data\":{\"name\":[\"p\"],\"width\":8,\"height\":8}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    ASSERT_TRUE(client->SendCommandBytes(Frame(c.text) + Request(kEcho)));
    std::string text;
    EXPECT_EQ(client->ReadFrameText(kWaitMs, &text), ReadStatus::kClosed) << text;
    Leave(std::move(client), false);
    auto phone = Streaming();
    ASSERT_TRUE(phone->SendRequest(kEcho));
    EXPECT_EQ(ReadText(*phone), kEchoReply);
    // In session: the hello it already had reached the application, so its end is a departure.
    ASSERT_TRUE(phone->SendCommandBytes(Frame(c.text)));
    EXPECT_TRUE(phone->WaitCommandClosed(kWaitMs));
    Leave(std::move(phone));
  }
  EXPECT_EQ(callback_.Hellos().size(), std::size(cases));
}

// Hello, key, packets: nothing before the key, then the queued packets with the first-packet flag
// on the first one only.
TEST_F(XoSPServerTest, PacketsFlowOnlyAfterTheKey) {
  // Pushed while no session is open, or for a session that is not open: dropped at once.
  server_->PushH264Packet(0, "stray", 5);
  server_->PushH264Packet(1, "stray", 5);
  EXPECT_EQ(pool_->nodesInUse(), 0u);
  xosp_client::HelloReply hello;
  auto client = Opened(&hello);
  const uint64_t session = server_->OpenSessionId();
  server_->PushH264Packet(session + 1, "stray", 5);
  server_->PushH264Packet(session, "frame-1", 7);
  server_->PushH264Packet(session, "frame-2", 7);
  ASSERT_TRUE(client->ConnectStream("127.0.0.1", hello.port));
  StreamPacket packet;
  EXPECT_EQ(client->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
  ASSERT_TRUE(client->PresentKey(hello.key));
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.type, kPacketVideo);
  EXPECT_THAT(packet.expand, ::testing::ElementsAre(1u, 1u));
  EXPECT_EQ(packet.payload, "frame-1");
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_THAT(packet.expand, ::testing::ElementsAre(1u, 0u));
  EXPECT_EQ(packet.payload, "frame-2");
  server_->PushH264Packet(server_->OpenSessionId(), "frame-3", 7);
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_THAT(packet.expand, ::testing::ElementsAre(1u, 0u));
  EXPECT_EQ(packet.payload, "frame-3");

  // Client media reach the application; a skip packet is ignored.
  ASSERT_TRUE(client->SendStreamBytes(EncodeStreamPacket(kPacketSkip, {}, "x", 1) +
                                      EncodeStreamPacket(kPacketVideo, {1, 9}, "up", 2)));
  ASSERT_TRUE(WaitFor([&] { return callback_.ClientVideo().size() == 1; }));
  EXPECT_EQ(callback_.ClientVideo()[0], std::make_pair(std::string("up"), 9));
  Leave(std::move(client));

  // After the departure the ended session's pushes reach nobody, and the next session's first
  // frame carries the flag.
  server_->PushH264Packet(session, "frame-4", 7);
  client = Streaming();
  server_->PushH264Packet(server_->OpenSessionId(), "frame-5", 7);
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "frame-5");
  EXPECT_THAT(packet.expand, ::testing::ElementsAre(1u, 1u));
  Leave(std::move(client));
}

// Every bad stream input closes both connections and is reported as one departure.
TEST_F(XoSPServerTest, BadStreamInputClosesBothConnections) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& key)> wire;
    const char* log;
  };
  const Case cases[] = {
      {"wrong key",
       [](const std::string& key) {
         std::string wrong = key;
         wrong[1] = wrong[1] == 'A' ? 'B' : 'A';
         return EncodeStreamPacket(kPacketToken, {}, wrong.data(), wrong.size());
       },
       "\"token is error\""},
      {"empty key", [](const std::string&) { return EncodeStreamPacket(kPacketToken, {}, "", 0); },
       nullptr},
      {"E 8, P 4080",
       [](const std::string&) { return Be32(1) + Be32(8) + Be32(1) + Be32(0) + Be32(4080); },
       "\"stream packet need too long buffer\\n\""},
      {"P 4097", [](const std::string&) { return Be32(0xFFFFFFFF) + Be32(0) + Be32(4097); },
       nullptr},
      {"P 0xFFFFFFFF",
       [](const std::string&) { return Be32(0xFFFFFFFF) + Be32(0) + Be32(0xFFFFFFFF); }, nullptr},
      {"type 5", [](const std::string&) { return EncodeStreamPacket(5, {}, nullptr, 0); }, nullptr},
      {"video without expand",
       [](const std::string&) { return EncodeStreamPacket(kPacketVideo, {}, "v", 1); },
       "\"video packet, expand_len is 0!\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    const int before = callback_.departures;
    const auto hello = client->Hello("phone", 640, 480, 30);
    ASSERT_TRUE(hello.has_value());
    ASSERT_TRUE(client->ConnectStream("127.0.0.1", hello->port));
    ASSERT_TRUE(client->SendStreamBytes(c.wire(hello->key)));
    EXPECT_TRUE(client->WaitStreamClosed(kWaitMs));
    EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
    ASSERT_TRUE(WaitFor([&] { return callback_.departures == before + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(callback_.departures, before + 1);
    if (c.log != nullptr) {
      EXPECT_NE(LogText().find(c.log), std::string::npos);
    }
  }
}

// With two video and three audio packets waiting the order is A A A V V; with one video and
// three audio it is V A A A. A second client is served after the first has gone.
TEST_F(XoSPServerTest, AudioPassesBetweenVideoInOrder) {
  const char pcm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    std::string pushes;  // 'V' or 'A' in push order
    std::string expect;
  };
  const Case cases[] = {
      {"two video, three audio", "VVAAA", "AAAVV"},
      {"one video, three audio", "VAAA", "VAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xosp_client::HelloReply hello;
    auto client = Opened(&hello);
    for (char k : c.pushes) {
      if (k == 'V') {
        server_->PushH264Packet(server_->OpenSessionId(), "v", 1);
      } else {
        server_->PushAudioPacket(server_->OpenSessionId(), pcm, 2);
      }
    }
    ASSERT_TRUE(client->ConnectStream("127.0.0.1", hello.port));
    ASSERT_TRUE(client->PresentKey(hello.key));
    std::string order;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      StreamPacket packet;
      ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
      if (packet.type == kPacketAudio) {
        order += 'A';
        EXPECT_THAT(packet.expand, ::testing::ElementsAre(2u, 48000u, 2u, 16u));
        EXPECT_EQ(packet.payload, std::string(pcm, 8));
      } else {
        order += 'V';
      }
    }
    EXPECT_EQ(order, c.expect);
    Leave(std::move(client));
  }
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// A reader slower than the producer receives every byte intact: partial sends continue where they
// stopped instead of cutting packets.
TEST_F(XoSPServerTest, SlowReaderReceivesEveryByteIntact) {
  auto client = Streaming();
  const int window = 64 * 1024;
  setsockopt(client->stream_fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));

  // Key frames larger than the host's socket buffer (at most 4 MiB) cannot go out in one send.
  std::mt19937_64 rng(7);
  std::string sent;
  std::vector<std::string> frames;
  for (int i = 0; i < 24; ++i) {
    const size_t size = i % 4 == 0 ? (3u << 20) + rng() % (5u << 20) : 1000 + rng() % 200000;
    std::string frame(size, '\0');
    for (size_t off = 0; off + 8 <= size; off += 8) {
      const uint64_t word = rng();
      std::memcpy(&frame[off], &word, 8);
    }
    sent += frame;
    frames.push_back(std::move(frame));
  }
  std::thread producer([&] {
    for (const std::string& frame : frames) {
      // The driver link's pace: no frame while more than three wait.
      WaitFor([&] { return !server_->IsVideoQueueBusy(); }, 20000);
      server_->PushH264Packet(server_->OpenSessionId(), frame.data(),
                              static_cast<int>(frame.size()));
    }
  });
  std::string received;
  int flags = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    StreamPacket packet;
    const ReadStatus status = client->ReadPacket(20000, &packet);
    ASSERT_EQ(status, ReadStatus::kOk) << "packet " << i;
    ASSERT_EQ(packet.type, kPacketVideo);
    flags += static_cast<int>(packet.Expand(1));
    received += packet.payload;
    if (i % 10 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  producer.join();
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(Md5Hex(received), Md5Hex(sent));
  Leave(std::move(client));
}

// Audio queued without a reader stays within about half a second; the oldest is dropped.
TEST_F(XoSPServerTest, AudioQueueIsBounded) {
  xosp_client::HelloReply hello;
  auto client = Opened(&hello);
  std::vector<char> block(size_t{480} * 4);  // 10 ms
  for (int i = 0; i < 300; ++i) {            // 3 s
    block[0] = static_cast<char>(i);
    server_->PushAudioPacket(server_->OpenSessionId(), block.data(), 480);
  }
  EXPECT_LE(pool_->nodesInUse(), 50u + 1);
  ASSERT_TRUE(client->ConnectStream("127.0.0.1", hello.port));
  ASSERT_TRUE(client->PresentKey(hello.key));
  StreamPacket packet;
  int count = 0;
  int first = -1;
  while (client->ReadPacket(kQuietMs, &packet) == ReadStatus::kOk) {
    if (first < 0) first = static_cast<unsigned char>(packet.payload[0]);
    ++count;
  }
  EXPECT_EQ(count, 50);
  EXPECT_EQ(first, 250);  // the newest half second
  Leave(std::move(client));
}

TEST_F(XoSPServerTest, VideoQueueBusyAndBadLengths) {
  xosp_client::HelloReply hello;
  auto client = Opened(&hello);
  for (int i = 0; i < 3; ++i) server_->PushH264Packet(server_->OpenSessionId(), "v", 1);
  EXPECT_FALSE(server_->IsVideoQueueBusy());
  server_->PushH264Packet(server_->OpenSessionId(), "v", 1);
  EXPECT_TRUE(server_->IsVideoQueueBusy());
  const size_t nodes = pool_->nodesInUse();
  server_->PushH264Packet(server_->OpenSessionId(), "v", -1);
  server_->PushH264Packet(server_->OpenSessionId(), nullptr, 5);
  server_->PushAudioPacket(server_->OpenSessionId(), "a", -4);
  server_->PushAudioPacket(server_->OpenSessionId(), nullptr, 1);
  EXPECT_EQ(pool_->nodesInUse(), nodes);
  Leave(std::move(client));
  EXPECT_EQ(pool_->nodesInUse(), 0u);
}

// A departure is reported once; a second command connection leaves the first alone; a second
// client is served afterwards.
TEST_F(XoSPServerTest, DepartureAndSecondClient) {
  auto first = Streaming();
  // Another connection meanwhile waits for its hello beside the client; its going is nobody's.
  auto intruder = Connect();
  ASSERT_TRUE(intruder->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*intruder), kEchoReply);
  Leave(std::move(intruder), false);
  ASSERT_TRUE(first->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*first), kEchoReply);

  // Both connections closing in one go: one departure.
  first->CloseStream();
  first->CloseCommand();
  ASSERT_TRUE(WaitFor([&] { return callback_.departures == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(callback_.departures, 1);
  // Disconnect requests in one burst: one report, and none without a client.
  server_->Disconnect();
  server_->Disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(callback_.departures, 1);

  auto second = Streaming();
  server_->PushH264Packet(server_->OpenSessionId(), "again", 5);
  StreamPacket packet;
  ASSERT_EQ(second->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "again");
  server_->Disconnect();
  server_->Disconnect();
  EXPECT_TRUE(second->WaitCommandClosed(kWaitMs));
  EXPECT_TRUE(second->WaitStreamClosed(kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return callback_.departures == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(callback_.departures, 2);
}

// A disconnect asked for while no client is there leaves alone a client that the loop thread
// accepts before it gets to the request (one pass handles both when that thread runs late).
TEST_F(XoSPServerTest, ADisconnectLeavesALaterClientAlone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = std::make_shared<std::atomic<bool>>(true);
  callback_.on_departure = [hold, released](uint64_t) {
    if (hold->exchange(false)) released.wait();
  };
  auto first = Streaming();
  first->CloseStream();
  first->CloseCommand();
  // The loop thread now waits in the departure report of the first client.
  ASSERT_TRUE(WaitFor([&] { return callback_.departures == 1; }));
  ++expected_departures_;
  server_->Disconnect();
  auto second = std::make_unique<XoSPClient>();
  const bool connected = second->ConnectCommand("127.0.0.1", port_);  // waits in the backlog
  release.set_value();
  ASSERT_TRUE(connected);
  const auto hello = second->Hello("phone", 1280, 720, 60);
  ASSERT_TRUE(hello.has_value()) << "the second client was ended";
  ASSERT_TRUE(second->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*second), kEchoReply);
  EXPECT_EQ(callback_.departures, 1);
  Leave(std::move(second));
}

// A hello repeated by the open session is answered as the first was (same port, same key) and the
// stream connection keeps its standing.
TEST_F(XoSPServerTest, SecondHelloKeepsTheStreamConnection) {
  xosp_client::HelloReply hello;
  auto client = Streaming(&hello);
  StreamPacket packet;
  server_->PushH264Packet(server_->OpenSessionId(), "first", 5);
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);  // the key is taken
  for (int i = 0; i < 20; ++i) {
    const auto again = client->Hello("phone", 800, 600, 30);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->key, hello.key);
    EXPECT_EQ(again->port, hello.port);
  }
  server_->PushH264Packet(server_->OpenSessionId(), "still", 5);
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "still");
  EXPECT_EQ(callback_.departures, 0);
  EXPECT_EQ(callback_.Hellos().size(), 1u);
  Leave(std::move(client));
}

// Notices from another thread arrive whole and in order, for the open session only; the close
// notice ends the session.
TEST_F(XoSPServerTest, NoticesFromAnotherThread) {
  auto client = Streaming();
  const uint64_t session = server_->OpenSessionId();
  server_->NotifyResolutionChanged(session);
  server_->SendScreenInfo(session + 1, 1, 2, 90);  // no such session: dropped
  server_->SendScreenInfo(session, 1080, 1920, 270);
  server_->CloseSession(session, Departure::kClosed);
  EXPECT_EQ(ReadText(*client), "{\"data\":null,\"type\":1001,\"version\":\"1.0\"}\n");
  EXPECT_EQ(ReadText(*client),
            "{\"data\":{\"angle\":270,\"height\":1920,\"width\":1080},\"type\":1002,"
            "\"version\":\"1.0\"}\n");
  EXPECT_EQ(ReadText(*client),
            "{\"data\":{\"reason\":\"normal_close\"},\"type\":3,\"version\":\"1.0\"}\n");
  EXPECT_EQ(ReadText(*client), "<closed by the host>");
  Leave(std::move(client));
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An idle streaming session (and a client that holds its key back) does not spin the loop.
TEST_F(XoSPServerTest, IdleSessionDoesNotSpin) {
  auto client = Streaming();
  server_->PushH264Packet(server_->OpenSessionId(), "v", 1);
  StreamPacket packet;
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spinning loop thread would use about the whole half second.
  EXPECT_LT(CpuSeconds() - before, 0.2);
  Leave(std::move(client));
}

// Deleting the server with a client connected closes both connections, returns every node to the
// pool and reports no departure.
TEST_F(XoSPServerTest, DeletingTheServerClosesEverything) {
  auto client = Streaming();
  server_->PushH264Packet(server_->OpenSessionId(), "v", 1);
  for (int i = 0; i < 10; ++i) server_->PushAudioPacket(server_->OpenSessionId(), "abcd", 1);
  server_.reset();
  EXPECT_EQ(pool_->nodesInUse(), 0u);
  EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
  EXPECT_TRUE(client->WaitStreamClosed(kWaitMs));
  EXPECT_EQ(callback_.departures, 0);
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// One write of 680 repeated hellos from a device that waits: every one is answered as its first
// was (no new listener, no new key) although the process may hold only a few dozen more
// descriptors, the loop stays responsive, a real session follows, and the descriptors are back
// where they were.
TEST_F(XoSPServerTest, HelloBurstKeepsDescriptors) {
  constexpr int kHellos = 680;
  callback_.auto_open = false;
  auto burst_client = Connect();
  const auto first = burst_client->Hello("burst", 640, 480, 30);
  ASSERT_TRUE(first.has_value());
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(before + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  std::string burst;
  for (int i = 0; i < kHellos; ++i) burst += Frame("{\"type\":1}");
  ASSERT_TRUE(burst_client->SendCommandBytes(burst));
  int answered = 0;
  Json::Value reply;
  while (answered < kHellos && burst_client->ReadMessage(kWaitMs, &reply) == ReadStatus::kOk) {
    if (reply["type"].asInt() == kStatusOk && reply["data"]["port"].asUInt() == first->port &&
        reply["data"]["key"].asString() == first->key) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, kHellos);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(callback_.Hellos().size(), 1u);
  Leave(std::move(burst_client));
  callback_.auto_open = true;

  auto client = Streaming();
  server_->PushH264Packet(server_->OpenSessionId(), "after", 5);
  StreamPacket packet;
  ASSERT_EQ(client->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "after");
  Leave(std::move(client));
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= before - 1; }))
      << OpenDescriptors() << " descriptors, " << before - 1 << " before the burst client";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A command connection that sends no hello (nothing, half a frame, or only echoes) is closed
// after the bound, and nobody is told of it: it was no session. Meanwhile a device at another
// address is not turned away; it waits for its own hello. The next client then gets a session,
// which outlives the bound.
TEST_F(XoSPServerTest, ConnectionWithoutHelloIsClosed) {
  constexpr int kBoundMs = 1000;
  StartServer(nullptr, kBoundMs);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"silent", ""}, {"half a frame", Be32(40) + "{\"type\":"}, {"echo only", Request(kEcho)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto connected_at = std::chrono::steady_clock::now();
    auto silent = Connect();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(silent->SendCommandBytes(c.bytes));
    }
    auto other = ConnectFrom("127.0.0.2");
    ASSERT_TRUE(other->SendRequest(kEcho));
    EXPECT_EQ(ReadText(*other), kEchoReply);

    EXPECT_TRUE(silent->WaitCommandClosed(kBoundMs + 3 * kWaitMs));
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at,
              std::chrono::milliseconds(kBoundMs - 100));
    EXPECT_TRUE(other->WaitCommandClosed(kBoundMs + 3 * kWaitMs));
    EXPECT_EQ(callback_.departures, expected_departures_);

    auto next = Streaming();
    EXPECT_FALSE(next->WaitCommandClosed(2 * kBoundMs));
    ASSERT_TRUE(next->SendRequest(kEcho));
    EXPECT_EQ(ReadText(*next), kEchoReply);
    Leave(std::move(next));
  }
}

// The bounds a server has unless told otherwise: a command connection without a hello and a
// stream connection without the key each go after 10 s (the two are watched side by side, each
// on a server of its own).
TEST_F(XoSPServerTest, SilentConnectionsGoAfterTenSeconds) {
  constexpr int kTenSecondsMs = 10000;
  constexpr int kLateMs = kTenSecondsMs + kWaitMs;
  const auto elapsed_ms = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
  };
  RecordingCallback keyless_callback;
  StartServer(&keyless_callback);
  keyless_callback.server = server_.get();
  std::unique_ptr<XoSPServer> keyless_server;
  uint16_t keyless_port = 0;
  std::swap(keyless_server, server_);
  std::swap(keyless_port, port_);
  StartServer();

  const auto connected_at = std::chrono::steady_clock::now();
  auto silent = Connect();
  XoSPClient keyless;
  ASSERT_TRUE(keyless.ConnectCommand("127.0.0.1", keyless_port));
  const auto hello = keyless.Hello("phone", 640, 480, 30);
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(keyless.ConnectStream("127.0.0.1", hello->port));
  const auto stream_at = std::chrono::steady_clock::now();

  EXPECT_TRUE(silent->WaitCommandClosed(kLateMs));
  EXPECT_GE(elapsed_ms(connected_at), kTenSecondsMs - kQuietMs);
  EXPECT_TRUE(keyless.WaitStreamClosed(kLateMs));
  EXPECT_GE(elapsed_ms(stream_at), kTenSecondsMs - kQuietMs);
  // The keyless stream went alone: its session still answers. The silent connection was no
  // session: nobody was told of its end.
  ASSERT_TRUE(keyless.SendRequest(kEcho));
  EXPECT_EQ(ReadText(keyless), kEchoReply);
  EXPECT_EQ(callback_.departures, 0);
  auto client = Streaming();
  Leave(std::move(client));
  keyless_server.reset();
}

// The stream port belongs to the command connection's peer. A second device (another loopback
// address) on the stream port, before the phone and whatever it sends, is closed at once: it
// receives nothing, the phone's stream connection is neither taken nor refused, and the session
// is not torn down. A stream connection from the phone's address that sends no key is closed
// after the key bound while the session stays; the phone then connects again.
TEST_F(XoSPServerTest, StreamBelongsToTheCommandConnectionsPeer) {
  constexpr int kKeyBoundMs = 1000;
  StartServer(nullptr, 0, kKeyBoundMs);
  enum class Stranger { kRightKey, kWrongKey, kSilent, kCloses };
  struct Case {
    const char* what;
    Stranger stranger;
  };
  const Case cases[] = {{"stranger with the key", Stranger::kRightKey},
                        {"stranger with a wrong key", Stranger::kWrongKey},
                        {"stranger without a key", Stranger::kSilent},
                        {"stranger closes its socket", Stranger::kCloses}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto phone = Connect();
    const auto hello = phone->Hello("phone", 640, 480, 30);
    ASSERT_TRUE(hello.has_value());

    XoSPClient stranger;
    stranger.SetLocalAddress("127.0.0.2");
    ASSERT_TRUE(stranger.ConnectStream("127.0.0.1", hello->port));
    if (c.stranger == Stranger::kRightKey) {
      stranger.PresentKey(hello->key);
    } else if (c.stranger == Stranger::kWrongKey) {
      stranger.PresentKey(std::string(hello->key.size(), 'A'));
    }
    EXPECT_TRUE(stranger.WaitStreamClosed(kWaitMs));
    if (c.stranger == Stranger::kCloses) stranger.CloseStream();

    ExpectFrameStreamed(*phone, *hello, "frame");
    ASSERT_TRUE(phone->SendRequest(kEcho));
    EXPECT_EQ(ReadText(*phone), kEchoReply);
    EXPECT_EQ(callback_.departures, expected_departures_);
    EXPECT_NE(LogText().find("stream connection from 127.0.0.2 is not the device's (127.0.0.1)"),
              std::string::npos);
    Leave(std::move(phone));
  }

  // The phone's own address without the key: only the stream connection goes.
  auto phone = Connect();
  const auto hello = phone->Hello("phone", 640, 480, 30);
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(phone->ConnectStream("127.0.0.1", hello->port));
  EXPECT_TRUE(phone->WaitStreamClosed(kKeyBoundMs + kWaitMs));
  ASSERT_TRUE(phone->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*phone), kEchoReply);
  ExpectFrameStreamed(*phone, *hello, "late");
  // With the key presented the bound no longer applies.
  StreamPacket packet;
  EXPECT_EQ(phone->ReadPacket(kKeyBoundMs + kQuietMs, &packet), ReadStatus::kTimeout);
  EXPECT_EQ(callback_.departures, expected_departures_);
  Leave(std::move(phone));
}

// A stranger at another address on the command port, silent, or half-way into a frame, or
// reconnecting as soon as it is closed: the phone still says hello and gets its session, every
// time; the stranger's waiting connection goes at its own hello bound, and nobody is told of the
// stranger's connections.
TEST_F(XoSPServerTest, StrangerOnTheCommandPortCannotKeepThePhoneOut) {
  constexpr int kBoundMs = 2000;
  StartServer(nullptr, kBoundMs);
  enum class Stranger { kSilent, kHalfFrame, kReconnects };
  struct Case {
    const char* what;
    Stranger stranger;
  };
  const Case cases[] = {{"silent", Stranger::kSilent},
                        {"half a frame", Stranger::kHalfFrame},
                        {"reconnects at once", Stranger::kReconnects}};
  const auto phone_session = [this] {
    auto phone = Connect();
    const auto hello = phone->Hello("phone", 1280, 720, 60);
    ASSERT_TRUE(hello.has_value()) << "the phone was kept out";
    ExpectFrameStreamed(*phone, *hello, "frame");
    Leave(std::move(phone));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stranger != Stranger::kReconnects) {
      // Accepted before the phone: the listener takes its backlog in order.
      auto stranger = ConnectFrom("127.0.0.2");
      if (c.stranger == Stranger::kHalfFrame) {
        ASSERT_TRUE(stranger->SendCommandBytes(Be32(40) + "{\"type\":"));
      }
      phone_session();
      EXPECT_TRUE(stranger->WaitCommandClosed(kBoundMs + kWaitMs));
      continue;
    }
    // Each connection is held until the server closes it (or for a second), then the next one
    // is made at once. The phone comes while a connection made after its last departure is held.
    std::atomic<bool> stop{false};
    std::atomic<int> holding{-1};  // the departure count when the held connection was made
    std::thread looper([&] {
      while (!stop) {
        XoSPClient stranger;
        stranger.SetLocalAddress("127.0.0.2");
        const int departures = callback_.departures;
        if (!stranger.ConnectCommand("127.0.0.1", port_)) continue;
        holding = departures;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!stop && std::chrono::steady_clock::now() < until &&
               !stranger.WaitCommandClosed(10)) {
        }
        holding = -1;
      }
    });
    struct Joiner {
      std::atomic<bool>* stop;
      std::thread* thread;
      ~Joiner() {
        *stop = true;
        thread->join();
      }
    } joiner{&stop, &looper};
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(WaitFor([&] { return holding == callback_.departures; }));
      phone_session();
    }
  }
  EXPECT_EQ(callback_.departures, expected_departures_);
}

// At most one connection before its hello per address (a newer one replaces the older) and 32 in
// all: beyond, a newcomer takes the place of the one that has waited longest, the others stay. A
// device's hello closes nobody: the others still wait for their own.
TEST_F(XoSPServerTest, ANewcomerTakesThePlaceOfTheLongestWaiting) {
  const auto answers = [this](XoSPClient& client) {
    return client.SendRequest(kEcho) && ReadText(client) == kEchoReply;
  };
  auto older = ConnectFrom("127.0.0.2");
  ASSERT_TRUE(answers(*older));
  auto newer = ConnectFrom("127.0.0.2");
  EXPECT_TRUE(answers(*newer));
  EXPECT_TRUE(older->WaitCommandClosed(kWaitMs));

  // 32 in all (a bound written here): 127.0.0.2 and 31 more; the 33rd address takes the place of
  // the one that waited longest.
  std::vector<std::unique_ptr<XoSPClient>> waiting;
  waiting.push_back(std::move(newer));
  for (int i = 3; i <= 33; ++i) {
    const std::string address = "127.0.0." + std::to_string(i);
    waiting.push_back(ConnectFrom(address));
    EXPECT_TRUE(answers(*waiting.back())) << address;
  }
  waiting.push_back(ConnectFrom("127.0.0.34"));
  EXPECT_TRUE(answers(*waiting.back()));
  EXPECT_TRUE(waiting[0]->WaitCommandClosed(kWaitMs));
  for (size_t i = 1; i < waiting.size(); ++i) EXPECT_TRUE(answers(*waiting[i])) << i;

  // The device at 127.0.0.4 says hello: it is served, the others stay.
  ASSERT_TRUE(waiting[2]->Hello("tablet", 1280, 720, 60).has_value());
  ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == 1; }));
  EXPECT_EQ(callback_.Hellos()[0].name, "tablet");
  EXPECT_EQ(server_->SessionAddress(server_->OpenSessionId()), "127.0.0.4");
  for (size_t i = 1; i < waiting.size(); ++i) EXPECT_TRUE(answers(*waiting[i])) << i;
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (i != 2) Leave(std::move(waiting[i]), false);
  }
  EXPECT_EQ(callback_.departures, 0);
  Leave(std::move(waiting[2]));
}

// Four addresses hold connections without a hello and open a new one before each would time out
// (every 8 s of the 10 s bound, here 1.6 s of 2 s): the phone, at a fifth address, says hello
// right after it connects and gets its reply on every try.
TEST_F(XoSPServerTest, FourSilentAddressesCannotKeepThePhoneOut) {
  constexpr int kBoundMs = 2000;
  constexpr int kReconnectMs = kBoundMs * 8 / 10;
  StartServer(nullptr, kBoundMs);
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  int rounds = 0;
  std::thread strangers([&] {
    std::vector<std::unique_ptr<XoSPClient>> held(4);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      for (size_t i = 0; i < held.size(); ++i) {
        auto client = std::make_unique<XoSPClient>();
        client->SetLocalAddress("127.0.0." + std::to_string(2 + i));
        // Its echo tells that the server holds it; it says nothing more.
        std::string text;
        if (client->ConnectCommand("127.0.0.1", port_) && client->SendRequest(kEcho)) {
          client->ReadFrameText(kWaitMs, &text);
        }
        held[i] = std::move(client);
      }
      ++rounds;
      wake.notify_all();
      wake.wait_for(lock, std::chrono::milliseconds(kReconnectMs), [&] { return stop; });
    }
  });
  struct Joiner {
    std::mutex* mutex;
    std::condition_variable* wake;
    bool* stop;
    std::thread* thread;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        *stop = true;
      }
      wake->notify_all();
      thread->join();
    }
  } joiner{&mutex, &wake, &stop, &strangers};

  int replies = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    {
      // Two tries in each round of the strangers' reconnects.
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(wake.wait_for(lock, std::chrono::milliseconds(kReconnectMs + 3 * kWaitMs),
                                [&] { return rounds >= 1 + attempt / 2; }));
    }
    auto phone = ConnectFrom("127.0.0.6");
    const bool replied = phone->Hello("phone", 1280, 720, 60).has_value();
    if (replied) ++replies;
    Leave(std::move(phone), replied);
  }
  EXPECT_EQ(replies, 10);
}

// A hello while another session is open is answered at once and named to the application, and
// the device waits: it may connect its stream with its key, but gets nothing else (its input
// waits, no frame reaches it) until the application opens its session. Then its key is honoured,
// the command it sent meanwhile is handled and frames reach it, the first with the first-packet
// flag. One that leaves while it waits is reported once its place is no longer kept.
TEST_F(XoSPServerTest, AHelloWhileASessionIsOpenWaits) {
  auto stranger = ConnectFrom("127.0.0.2");
  xosp_client::HelloReply stranger_hello;
  {
    const auto hello = stranger->Hello("stranger", 640, 480, 30);
    ASSERT_TRUE(hello.has_value());
    stranger_hello = *hello;
  }
  ASSERT_TRUE(stranger->ConnectStream("127.0.0.1", stranger_hello.port));
  ASSERT_TRUE(stranger->PresentKey(stranger_hello.key));
  ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() != 0; }));
  const uint64_t stranger_session = server_->OpenSessionId();

  auto phone = ConnectFrom("127.0.0.3");
  const auto hello = phone->Hello("phone", 1280, 720, 60);
  ASSERT_TRUE(hello.has_value()) << "the phone's hello was not answered";
  ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == 2; }));
  EXPECT_EQ(callback_.Hellos()[1].name, "phone");
  EXPECT_EQ(callback_.Hellos()[1].width, 1280);
  ASSERT_TRUE(phone->ConnectStream("127.0.0.1", hello->port));
  ASSERT_TRUE(phone->PresentKey(hello->key));
  // Echo grants nothing and is answered; input is dropped unanswered, and a command waits for
  // the phone's session.
  ASSERT_TRUE(phone->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*phone), kEchoReply);
  ASSERT_TRUE(phone->SendRequest(kInput, Input("mouse_move", 7, 7)));
  ASSERT_TRUE(phone->SendRequest(6));
  EXPECT_EQ(ReadText(*phone, kQuietMs), "<timed out>");

  auto third = ConnectFrom("127.0.0.4");
  ASSERT_TRUE(third->Hello("third", 800, 600, 30).has_value());
  ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == 3; }));
  Leave(std::move(third));

  server_->PushH264Packet(stranger_session, "first", 5);
  StreamPacket packet;
  ASSERT_EQ(stranger->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "first");
  EXPECT_EQ(phone->ReadPacket(kQuietMs, &packet), ReadStatus::kTimeout);
  EXPECT_TRUE(callback_.MouseEvents().empty());
  EXPECT_EQ(server_->SessionAddress(server_->OpenSessionId()), "127.0.0.2");

  Leave(std::move(stranger));
  // Let in by the callback, as the application does once the session before it has ended.
  ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() > stranger_session; }));
  EXPECT_EQ(server_->SessionAddress(server_->OpenSessionId()), "127.0.0.3");
  // The command it sent while it waited is handled now; its input never is.
  EXPECT_EQ(ReadText(*phone), kOkReply);
  EXPECT_TRUE(callback_.MouseEvents().empty());
  server_->PushH264Packet(stranger_session, "stale", 5);
  server_->PushH264Packet(server_->OpenSessionId(), "second", 6);
  ASSERT_EQ(phone->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "second");
  EXPECT_EQ(packet.Expand(1), 1u);  // the first packet of the phone's session
  ASSERT_TRUE(phone->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*phone), kEchoReply);
  Leave(std::move(phone));
  EXPECT_EQ(callback_.Hellos().size(), 3u);
}

// Waiting to be let in is not silence: a device that waits outlasts the hello bound and, with its
// stream connection made and its key sent at once, the key bound too; once let in, its key is
// honoured.
TEST_F(XoSPServerTest, AWaitingDeviceIsNotTimedOutForWaiting) {
  constexpr int kBoundMs = 1000;
  StartServer(nullptr, kBoundMs, kBoundMs);
  auto first = Streaming();
  auto phone = ConnectFrom("127.0.0.3");
  const auto hello = phone->Hello("phone", 1280, 720, 60);
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(phone->ConnectStream("127.0.0.1", hello->port));
  ASSERT_TRUE(phone->PresentKey(hello->key));
  // A connection that says nothing, made after the phone's: once it has gone for its bound, both
  // bounds have passed for the phone as well.
  auto silent = ConnectFrom("127.0.0.4");
  EXPECT_TRUE(silent->WaitCommandClosed(kBoundMs + kWaitMs));
  const auto first_hello = callback_.Hellos();
  ASSERT_TRUE(phone->SendRequest(kEcho));
  EXPECT_EQ(ReadText(*phone), kEchoReply);
  Leave(std::move(first));
  ASSERT_TRUE(
      WaitFor([&] { return server_->SessionAddress(server_->OpenSessionId()) == "127.0.0.3"; }));
  server_->PushH264Packet(server_->OpenSessionId(), "frame", 5);
  StreamPacket packet;
  ASSERT_EQ(phone->ReadPacket(kWaitMs, &packet), ReadStatus::kOk);
  EXPECT_EQ(packet.payload, "frame");
  // Its session outlives the bounds as any accepted one does.
  EXPECT_FALSE(phone->WaitCommandClosed(2 * kBoundMs));
  Leave(std::move(phone));
  EXPECT_EQ(first_hello.size(), 2u);
}

// The devices that wait hold one place per address (a newer hello from the same address is the
// place's new occupant: the older one gets the close notice and departs as replaced, the newer
// one is announced) and 32 places in all (a bound written here). A newcomer beyond them is
// answered with the failed status, then closed, and only counted (the application is told the
// line changed); the devices that wait keep their places whatever newcomers do.
TEST_F(XoSPServerTest, WaitingPlacesAreOnePerAddressAndBounded) {
  std::map<std::string, std::unique_ptr<XoSPClient>> devices;
  const auto hello = [&](const std::string& address) {
    auto client = ConnectFrom(address);
    const auto reply = client->Hello(address, 640, 480, 30);
    devices[address] = std::move(client);
    return reply.has_value() && reply->status == kStatusOk;
  };
  ASSERT_TRUE(hello("127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return server_->OpenSessionId() != 0; }));
  for (int i = 3; i < 3 + 32; ++i) ASSERT_TRUE(hello("127.0.0." + std::to_string(i))) << i;
  ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == 33; }));

  auto newcomer = ConnectFrom("127.0.0.99");
  Json::Value data(Json::objectValue);
  data["name"] = "newcomer";
  data["width"] = 640;
  data["height"] = 480;
  const int changes = callback_.line_changes;
  ASSERT_TRUE(newcomer->SendRequest(kHello, data));
  EXPECT_EQ(ReadText(*newcomer), kFailedReply);
  EXPECT_TRUE(newcomer->WaitCommandClosed(kWaitMs));
  // Counted, and the application told so.
  EXPECT_EQ(server_->TurnedAwayCount(), 1u);
  EXPECT_TRUE(WaitFor([&] { return callback_.line_changes > changes; }));

  // A newer hello from 127.0.0.3 takes over the place of the older one, which goes.
  auto older = std::move(devices["127.0.0.3"]);
  ASSERT_TRUE(hello("127.0.0.3"));
  EXPECT_EQ(ReadText(*older), kCloseNoticeText);
  EXPECT_TRUE(older->WaitCommandClosed(kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return callback_.Hellos().size() == 34; }));
  ASSERT_TRUE(WaitFor([&] { return callback_.departures == 1; }));
  EXPECT_EQ(callback_.Departures().back().why, Departure::kReplaced);
  ++expected_departures_;
  // Every other one still waits.
  for (int i = 4; i < 3 + 32; ++i) {
    XoSPClient& device = *devices["127.0.0." + std::to_string(i)];
    ASSERT_TRUE(device.SendRequest(kEcho));
    EXPECT_EQ(ReadText(device), kEchoReply) << i;
  }
  // The callback lets in the one that waited longest once the open session has gone: the place
  // taken over kept its turn.
  Leave(std::move(devices["127.0.0.2"]));
  ASSERT_TRUE(
      WaitFor([&] { return server_->SessionAddress(server_->OpenSessionId()) == "127.0.0.3"; }));
  for (auto& device : devices) {
    if (device.second) Leave(std::move(device.second));
  }
  EXPECT_EQ(callback_.departures, 34);
}

// A waiting connection that reaches its hello bound goes alone: a device that connected after it
// and says hello within its own bound is served, and nobody is told of the stranger's end.
TEST_F(XoSPServerTest, AWaitingConnectionTimingOutLeavesTheOthersAlone) {
  constexpr int kBoundMs = 3000;
  StartServer(nullptr, kBoundMs);
  auto stranger = ConnectFrom("127.0.0.2");
  const auto stranger_at = std::chrono::steady_clock::now();
  // The phone comes half a bound later, so the stranger's bound ends well within the phone's.
  std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs / 2));
  auto phone = Connect();
  EXPECT_TRUE(stranger->WaitCommandClosed(kBoundMs + kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - stranger_at,
            std::chrono::milliseconds(kBoundMs - 100));
  EXPECT_EQ(callback_.departures, 0);
  const auto hello = phone->Hello("phone", 640, 480, 30);
  ASSERT_TRUE(hello.has_value());
  ExpectFrameStreamed(*phone, *hello, "frame");
  EXPECT_EQ(callback_.departures, 0);
  Leave(std::move(phone));
}

// A server whose loop thread could not be made serves nothing, so Start fails.
TEST_F(XoSPServerTest, StartFailsWithoutTheLoopThread) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  // A stack no machine can map: every new thread fails to start.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto orphan = CreateXoSPServer(pool_, &callback_);
  ASSERT_EQ(pthread_setattr_default_np(&defaults), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&defaults);

  const auto port = static_cast<uint16_t>(port_ == 65535 ? port_ - 1 : port_ + 1);
  EXPECT_FALSE(orphan->Start(port));
  orphan.reset();
  auto client = Streaming();
  Leave(std::move(client));
}

// Without a callback, hellos are accepted unasked, commands refused.
TEST_F(XoSPServerTest, NullCallback) {
  server_.reset();
  for (int attempt = 0; attempt < 100 && !server_; ++attempt) {
    const auto port = static_cast<uint16_t>(20000 + (getpid() * 7 + attempt * 131) % 40000);
    server_ = CreateXoSPServer(pool_, nullptr);
    if (server_->Start(port)) {
      port_ = port;
    } else {
      server_.reset();
    }
  }
  ASSERT_TRUE(server_);
  auto client = Connect();
  ASSERT_TRUE(client->Hello("phone", 0, 0, 0).has_value());
  ASSERT_TRUE(client->SendRequest(kInput, Input("mouse_move", 1, 1)));
  EXPECT_EQ(ReadText(*client), kOkNullReply);
  ASSERT_TRUE(client->SendRequest(9));
  EXPECT_EQ(ReadText(*client), kFailedReply);
  EXPECT_TRUE(client->WaitCommandClosed(kWaitMs));
}

}  // namespace
}  // namespace media_server
