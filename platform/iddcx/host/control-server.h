#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace iddhost {

// The driver host's control socket: a Unix stream socket that takes one request line per
// connection and answers with lines ending in "end" (see platform/display/display-registry.h).
// Peers are admitted by the platform layer's access rule (SO_PEERCRED). Requests are handled one
// at a time on the server's own thread; a request line longer than the limit, or one that does not
// arrive within two seconds, closes the connection.
class ControlServer final {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& request)>;

  explicit ControlServer(Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` (a stale socket file there is replaced) and starts serving.
  bool Start(const std::string& path);
  void Stop();

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd
  std::thread thread_;
};

}  // namespace iddhost
