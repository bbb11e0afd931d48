// The web service's replies as the program reads them: the app list, the web configuration (the
// download links) and the logged-in user's information. The text comes from the network through
// the service module; these functions hold all the reading of it, apart from the widgets that show
// the result, so that any text can be tried against them without a window.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

namespace web_replies {

// The "apps" member of the app list reply's result text (null when the object has none); nullopt
// when the text is not JSON. `error`, when given, gets the reason.
std::optional<Json::Value> ReadAppList(const std::string& result, std::string* error = nullptr);

// The download links of the web configuration reply: its result is an object whose "configs"
// member is the text (plain or "b64:"-encoded) of an object with the links. A link that is not
// text is missing. nullopt when either text is not an object or "configs" is not text.
struct DownloadLinks {
  std::optional<std::string> android;
  std::optional<std::string> ios;
};
std::optional<DownloadLinks> ReadWebConfigs(const std::string& result,
                                            std::string* error = nullptr);

// The user information of the login reply: members that are not text read as empty, an id that is
// not a 64-bit whole number as 0. nullopt when the text is not an object.
struct UserInfo {
  std::string avatar;
  std::string name;
  std::string token;
  long long user_id = 0;
};
std::optional<UserInfo> ReadUserInfo(const std::string& text, std::string* error = nullptr);

}  // namespace web_replies
