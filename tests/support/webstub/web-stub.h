// WebStub: runs webstub.py (the stand-in web service) on 127.0.0.1 for one test and stops it in
// its destructor (SIGTERM, then SIGKILL), also when the test fails.
//
// One thread: the test's. The control helpers make plain blocking HTTP requests with a deadline.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace webstub {

class WebStub final {
 public:
  // args: extra arguments of the script (e.g. "--mode", "/goapi/webConfigs=malformed").
  explicit WebStub(const std::vector<std::string>& args = {});
  ~WebStub();
  WebStub(const WebStub&) = delete;
  WebStub& operator=(const WebStub&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" and the API base "<base>/goapi".
  std::string base_url() const;
  std::string api_base() const;

  // Sets a route's mode (see webstub.py), e.g. SetMode("/goapi/webConfigs", "malformed").
  bool SetMode(const std::string& route, const std::string& mode);
  // Posts a raw JSON control object.
  bool Control(const std::string& json);
  // The request log as JSON text (an array), or "" on failure.
  std::string Requests();

  // A blocking request to the stub: the status (0 on failure) and the body.
  int Fetch(const std::string& method, const std::string& path, const std::string& body,
            std::string* response_body);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace webstub
