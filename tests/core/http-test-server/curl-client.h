// A real HTTP client for tests of a server that is polled on the test's own thread: libcurl's
// multi interface, driven in turns with the server's poll until the transfers end or a deadline
// passes.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace xo_test {

struct HttpResult {
  CURLcode code = CURLE_FAILED_INIT;  // CURLE_OK when the transfer completed
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;  // status line and header lines, without line ends
  long new_connections = -1;              // CURLINFO_NUM_CONNECTS: 0 when a connection was reused
};

class CurlClient {
 public:
  CurlClient() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~CurlClient() {
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // The loopback address the client's connections come from (e.g. "127.0.0.5"); empty: the
  // system's choice.
  void set_source(const std::string& address) { source_ = address; }

  // One request on this client's handle (its connection is kept for the next call). `poll` runs
  // the server one turn; it is called between the client's turns until the transfer ends.
  HttpResult Fetch(const std::string& url, const std::function<void()>& poll,
                   const std::string& method = "GET", const std::string& body = std::string(),
                   const std::vector<std::string>& headers = {}, int timeout_ms = 5000) {
    HttpResult result;
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlClient::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlClient::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &result.header_lines);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    const std::string interface = "host!" + source_;
    if (!source_.empty()) curl_easy_setopt(easy_, CURLOPT_INTERFACE, interface.c_str());
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);

    curl_multi_add_handle(multi_, easy_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + 1000);
    for (;;) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result.code = msg->data.result;
          done = true;
        }
      }
      if (done || std::chrono::steady_clock::now() > deadline) break;
      curl_multi_poll(multi_, nullptr, 0, 2, nullptr);
      if (poll) poll();
    }
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &result.new_connections);
    curl_multi_remove_handle(multi_, easy_);
    curl_slist_free_all(list);
    return result;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<std::vector<std::string>*>(user)->push_back(line);
    return size * count;
  }

  CURL* easy_;
  CURLM* multi_;
  std::string source_;
};

}  // namespace xo_test
