/*
 * Resolves the maker's web and API hosts from the environment, with fixed fallbacks, and writes
 * the program's facts into a kx::AppInfo in one fixed sequence.
 */
#include "UI/app-info.h"

#include <cstdlib>

#include "platform/kx/interface.h"

namespace {

std::string HostFromEnv(const char* name, const char* def) {
  const char* text = std::getenv(name);
  if (text == nullptr) return def;
  const std::string host(text);
  if (host.rfind("https://", 0) != 0 && host.rfind("http://", 0) != 0) return def;
  return host;
}

}  // namespace

std::string WebHost() { return HostFromEnv("XO_WEB_HOST", kDefaultWebHost); }

std::string ApiBaseUrl() { return HostFromEnv("XO_API_HOST", kDefaultApiHost) + kApiPath; }

void RegisterApplicationInfo(kx::AppInfo* info) {
  info->setVersion(kAppVersion);
  info->set("channel_id", kx::Value(kAppChannelId), 0);
  info->setProductName(kAppProductName);
  info->setBuildDate(kAppBuildDate);
  info->setWebHost(WebHost());
  info->set("product_type", kx::Value(kAppProductType), 0);
  info->set("release", kx::Value(true), 0);
  info->set("user_version_check", kx::Value(false), 0);
  info->set("host", kx::Value(ApiBaseUrl()), 0);
}
