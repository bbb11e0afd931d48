#pragma once

// XoSP command messages: the JSON objects carried inside command frames, their type values, the
// input-action table, the reply and notice shapes, and the client key's text form. Pure values and
// functions; safe on any thread.

#include <json/value.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace media_server {

inline constexpr uint16_t kCmdPortFirst = 11020;
inline constexpr uint16_t kCmdPortLast = 11119;
// The stream port is the first free one of command port + 1 .. command port + kStreamPortSpan.
inline constexpr uint16_t kStreamPortSpan = 1999;
inline constexpr uint32_t kKeepAliveTimeMs = 1000;
inline constexpr uint32_t kKeepAliveIntervalMs = 500;
inline constexpr const char* kProtocolVersion = "1.0";

// Values of "type". kCloseNotice (host to client) shares 3 with kInput (client to host).
enum XoSPCommandType : int {
  kEcho = -1,
  kHelloQuery = 0,
  kHello = 1,
  kBye = 2,
  kInput = 3,
  kCloseNotice = 3,
  kFirstAppCommand = 4,
  kRotate = 1000,
  kResolutionChanged = 1001,
  kScreenInfo = 1002,
};

// Reply statuses; the echo reply carries kEcho instead.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 1;

enum XoSPInputAction : int {
  kMouseLeftPress = 0,
  kMouseRightPress = 1,
  kMouseMove = 2,
  kMouseLeftRelease = 3,
  kMouseRightRelease = 4,
  kMouseWheel = 5,
  kKeyPress = 6,
  kKeyRelease = 7,
  kDrawBegin = 8,
  kDrawMove = 9,
  kDrawEnd = 10,
  kDrawUndo = 11,
  kDrawRedo = 12,
  kDrawClear = 13,
};
inline constexpr int kInputActionCount = 14;

// The "action" names, indexed by XoSPInputAction.
extern const std::array<const char*, kInputActionCount> kInputActionNames;

// One message of the command connection, as the server reads it: "type" (0 when absent) and
// "data" (null when absent).
struct XoSPMessage {
  int type = kHelloQuery;
  Json::Value data;
};

// Json::FastWriter text: no white space, members in ascending byte order, one trailing line feed.
std::string WriteMessageText(const Json::Value& message);

// Parses one frame's text with Json::Reader (comments allowed and kept). False for a text that
// does not parse, including one JsonCpp gives up on by throwing (nesting beyond its limit).
bool ParseMessageText(const char* text, size_t len, Json::Value* root);

// {"type": status, "version": "1.0"} plus "data" when with_data is set.
Json::Value MakeReply(int status, bool with_data, const Json::Value& data = Json::Value());

// {"type": kHello reply status 0, "data": {"port", "key", "appVersion"}, "version"}.
Json::Value MakeHelloReply(uint16_t port, const std::string& key, const std::string& app_version);

Json::Value MakeCloseNotice();
Json::Value MakeResolutionChangedNotice();
Json::Value MakeScreenInfoNotice(int width, int height, int angle);

// A new key's text: "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", 38 characters.
std::string FormatKey(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);
inline constexpr size_t kKeyLength = 38;

}  // namespace media_server
