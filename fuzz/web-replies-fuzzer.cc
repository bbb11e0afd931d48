// One reply text of the web service, read by each of the program's readers (the app list, the web
// configuration, the user information) as the widgets read it: nothing may escape but a refusal.
// What a reader takes from a text, written into a fresh reply and read again, must come back the
// same.

#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "UI/web-replies/web-replies.h"
#include "fuzz/fuzz-input.h"

namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The members of each entry, read as the catalogue's rows read them.
void ReadEntries(const Json::Value& apps) {
  if (!apps.isArray()) return;
  for (const Json::Value& entry : apps) {
    if (!entry.isObject()) continue;
    for (const char* key : {"order_num", "id", "app_name", "app_cname", "show_ids", "icon_url"}) {
      const Json::Value& value = entry[key];
      if (value.isInt()) (void)value.asInt();
      if (value.isString()) (void)value.asString();
    }
  }
}

void CheckWebConfigs(const std::string& text) {
  const std::optional<web_replies::DownloadLinks> links = web_replies::ReadWebConfigs(text);
  if (!links) return;
  Json::Value configs(Json::objectValue);
  if (links->android) configs["android_qrcode_url"] = *links->android;
  if (links->ios) configs["ios_qrcode_url"] = *links->ios;
  Json::Value reply(Json::objectValue);
  reply["configs"] = Write(configs);
  const std::optional<web_replies::DownloadLinks> again = web_replies::ReadWebConfigs(Write(reply));
  if (!again || again->android != links->android || again->ios != links->ios) {
    xo_fuzz::Fail("web configuration links differ when read again");
  }
}

void CheckUserInfo(const std::string& text) {
  const std::optional<web_replies::UserInfo> user = web_replies::ReadUserInfo(text);
  if (!user) return;
  Json::Value reply(Json::objectValue);
  reply["avatar"] = user->avatar;
  reply["name"] = user->name;
  reply["token"] = user->token;
  reply["user_id"] = Json::Int64{user->user_id};
  const std::optional<web_replies::UserInfo> again = web_replies::ReadUserInfo(Write(reply));
  if (!again || again->avatar != user->avatar || again->name != user->name ||
      again->token != user->token || again->user_id != user->user_id) {
    xo_fuzz::Fail("user information differs when read again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<Json::Value> apps = web_replies::ReadAppList(text)) ReadEntries(*apps);
  CheckWebConfigs(text);
  CheckUserInfo(text);
  return 0;
}
