#include "platform/kxnet/xo-client.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/kx/log.h"

namespace Xo_Client {
namespace {

std::mutex g_mutex;
std::string g_host;
bool g_curl_ready = false;

bool IsWebUrl(const std::string& host) {
  return host.rfind("https://", 0) == 0 || host.rfind("http://", 0) == 0;
}

}  // namespace

void Init(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_curl_ready) {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      XO_LOGE("curl_global_init failed: %s", curl_easy_strerror(code));
    } else {
      g_curl_ready = true;
    }
  }
  if (!IsWebUrl(host)) {
    XO_LOGE("web host refused (not http/https): %s", host.c_str());
    g_host.clear();
    return;
  }
  g_host = host;
}

std::string Host() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_host;
}

bool IsReady() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_curl_ready;
}

}  // namespace Xo_Client
