/*
 * Builds and reads the JSON of the command connection: the text of any message, the parse of one
 * frame's text, the replies and the three host notices, and the client key's braced hex text.
 * Every reply and notice carries "type" and "version" "1.0". Those with data add a "data" member.
 * WriteMessageText turns any of them into the text sent in a frame.
 */
#include "core/media-server/protocol/xosp-message.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <exception>

namespace media_server {

// The order must follow XoSPInputAction: entry 6, kKeyPress, is "key_press".
const std::array<const char*, kInputActionCount> kInputActionNames = {
    "mouse_left_press",    "mouse_right_press", "mouse_move", "mouse_left_release",
    "mouse_right_release", "mouse_wheel",       "key_press",  "key_release",
    "draw_begin",          "draw_move",         "draw_end",   "draw_undo",
    "draw_redo",           "draw_clear",
};

std::string WriteMessageText(const Json::Value& message) {
  Json::FastWriter writer;
  return writer.write(message);
}

bool ParseMessageText(const char* text, size_t len, Json::Value* root) {
  // JsonCpp reports nesting beyond its stack limit by throwing; that must not reach the loop
  // thread, and to the peer it is just another text that does not parse.
  try {
    Json::Reader reader;
    // The last argument keeps comments in the parsed value; on a false return the reason stays in
    // the reader, which is dropped here.
    return reader.parse(text, text + len, *root, true);
  } catch (const std::exception&) {
    return false;
  }
}

Json::Value MakeReply(int status, bool with_data, const Json::Value& data) {
  Json::Value reply(Json::objectValue);
  // In a reply "type" holds the status, kStatusOk or kStatusFailed, not a command type.
  reply["type"] = status;
  reply["version"] = kProtocolVersion;
  if (with_data) reply["data"] = data;
  return reply;
}

Json::Value MakeHelloReply(uint16_t port, const std::string& key, const std::string& app_version) {
  Json::Value data(Json::objectValue);
  data["port"] = port;
  data["key"] = key;
  data["appVersion"] = app_version;
  return MakeReply(kStatusOk, true, data);
}

Json::Value MakeCloseNotice() {
  Json::Value data(Json::objectValue);
  data["reason"] = "normal_close";
  Json::Value notice(Json::objectValue);
  notice["type"] = kCloseNotice;
  notice["version"] = kProtocolVersion;
  notice["data"] = data;
  return notice;
}

Json::Value MakeResolutionChangedNotice() {
  Json::Value notice(Json::objectValue);
  notice["type"] = kResolutionChanged;
  notice["version"] = kProtocolVersion;
  // An explicit null, so the written text still has a "data" member.
  notice["data"] = Json::Value();
  return notice;
}

Json::Value MakeScreenInfoNotice(int width, int height, int angle) {
  Json::Value data(Json::objectValue);
  data["width"] = width;
  data["height"] = height;
  data["angle"] = angle;
  Json::Value notice(Json::objectValue);
  notice["type"] = kScreenInfo;
  notice["data"] = data;
  notice["version"] = kProtocolVersion;
  return notice;
}

std::string FormatKey(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]) {
  // kKeyLength + 1 bytes hold the 38 characters and the terminator; snprintf cuts anything longer.
  char text[kKeyLength + 1];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1,
                data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                data4[7]);
  return std::string(text);
}

}  // namespace media_server
