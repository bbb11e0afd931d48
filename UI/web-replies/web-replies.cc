#include "UI/web-replies/web-replies.h"

#include <json/reader.h>

#include <exception>
#include <sstream>

#include "platform/kx/interface.h"

namespace web_replies {
namespace {

void Tell(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
}

// Parses text as JSON (comments allowed). JsonCpp throws on input it cannot follow (nesting
// beyond its stack limit); such a text is as unusable as any other bad one.
bool Parse(const std::string& text, Json::Value* out, std::string* error) {
  try {
    Json::Reader reader;
    if (reader.parse(text, *out, true)) return true;
    Tell(error, reader.getFormattedErrorMessages());
  } catch (const std::exception& e) {
    Tell(error, e.what());
  }
  return false;
}

bool ParseObject(const std::string& text, Json::Value* out, std::string* error) {
  if (!Parse(text, out, error)) return false;
  if (out->isObject()) return true;
  Tell(error, "not an object");
  return false;
}

std::optional<std::string> TextMember(const Json::Value& object, const char* name) {
  const Json::Value& member = object[name];
  if (!member.isString()) return std::nullopt;
  // Read as the link's widgets read it: up to the first NUL.
  return std::string(member.asCString());
}

}  // namespace

std::optional<Json::Value> ReadAppList(const std::string& result, std::string* error) {
  Json::Value root;
  if (!Parse(result, &root, error)) return std::nullopt;
  return root.isObject() ? root["apps"] : Json::Value();
}

std::optional<DownloadLinks> ReadWebConfigs(const std::string& result, std::string* error) {
  Json::Value outer;
  if (!ParseObject(result, &outer, error)) return std::nullopt;
  const Json::Value& configs_member = outer["configs"];
  if (!configs_member.isString()) {
    Tell(error, "configs is not text");
    return std::nullopt;
  }
  Json::Value configs;
  if (!ParseObject(kx::StringUtil::transformText(configs_member.asString()), &configs, error)) {
    return std::nullopt;
  }
  return DownloadLinks{TextMember(configs, "android_qrcode_url"),
                       TextMember(configs, "ios_qrcode_url")};
}

std::optional<UserInfo> ReadUserInfo(const std::string& text, std::string* error) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors) && root.isObject();
  } catch (const std::exception& e) {
    // JsonCpp throws on nesting deeper than its stack limit, which the service module's own
    // parser lets through.
    errors = e.what();
  }
  if (!parsed) {
    Tell(error, errors.empty() ? "not an object" : errors);
    return std::nullopt;
  }
  const auto text_member = [&root](const char* name) {
    const Json::Value& member = root[name];
    return member.isString() ? member.asString() : std::string();
  };
  const Json::Value& id = root["user_id"];
  UserInfo info;
  info.avatar = text_member("avatar");
  info.name = text_member("name");
  info.token = text_member("token");
  info.user_id = id.isInt64() ? static_cast<long long>(id.asInt64()) : 0;
  return info;
}

}  // namespace web_replies
