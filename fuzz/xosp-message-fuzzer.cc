// One XoSP command text: parsed as the server parses it, its members read as the server reads
// them (any exception is what the server catches), and a parsed object written back and parsed
// again must give the same value.

#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/media-server/protocol/xosp-message.h"
#include "fuzz/fuzz-input.h"

namespace {

void ReadMembers(const Json::Value& root) {
  try {
    const int type = root["type"].asInt();
    const Json::Value& data = root["data"];
    if (type == media_server::kHelloQuery || type == media_server::kHello) {
      (void)data["name"].asString();
      (void)data["width"].asInt();
      (void)data["height"].asInt();
      (void)data["fps"].asInt();
    } else if (type == media_server::kInput) {
      (void)data["action"].asString();
      (void)data["x"].asDouble();
      (void)data["y"].asDouble();
      (void)data["wheel"].asInt();
      (void)data["key"].asInt();
      (void)data["color"].asUInt();
      (void)data["width"].asInt();
    } else if (type == media_server::kRotate) {
      (void)data["angle"].asInt();
    }
  } catch (const std::exception&) {
    // The server's answer to an unreadable member: a disconnect, not a crash.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value root;
  if (!media_server::ParseMessageText(reinterpret_cast<const char*>(data), size, &root)) return 0;
  if (!root.isObject()) return 0;
  ReadMembers(root);

  const std::string text = media_server::WriteMessageText(root);
  if (text.empty() || text.back() != '\n') xo_fuzz::Fail("written message lacks its line feed");
  Json::Value again;
  if (!media_server::ParseMessageText(text.data(), text.size(), &again)) {
    xo_fuzz::Fail("a written message does not parse");
  }
  // JsonCpp's writer replaces malformed UTF-8 in strings, so only ASCII texts must come back the
  // same; the server never writes back a client's text anyway.
  const bool ascii = std::all_of(data, data + size, [](uint8_t b) { return b < 0x80; });
  if (ascii && !(again == root)) xo_fuzz::Fail("a written message parses to another value");
  return 0;
}
