/*
 * Forks a python3 child that runs the stub script with its stdout on a pipe, reads its "PORT n"
 * line within a deadline and keeps the port. A port of 0 marks failure and makes every Fetch
 * return 0 at once. Fetch opens a new loopback connection per call, sends an HTTP/1.0 request,
 * reads until the peer closes or the deadline passes, then parses the status and body. SetMode,
 * Control and Requests are built on Fetch. The destructor sends SIGTERM, then SIGKILL after about
 * 2 s.
 */
#include "tests/support/webstub/web-stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webstub {

namespace {

// Python alone can take seconds to start on a loaded machine; a stub that cannot start at all
// ends and closes its output, which ends the wait at once.
constexpr int kStartTimeoutMs = 30000;
// The time limit for reading a whole response.
constexpr int kRequestTimeoutMs = 10000;

// A passed deadline gives 0 rather than a negative count, which poll would take as waiting for
// ever.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

WebStub::WebStub(const std::vector<std::string>& args) {
  int out[2];
  // O_CLOEXEC closes both ends in the child at exec, but the dup2 copy on stdout does not carry
  // the flag and stays open for the script.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  // If fork fails, pid_ stays negative, so the destructor skips the kill.
  if (pid_ < 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = {"python3", XO_WEBSTUB_SCRIPT};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    // If exec fails, the child exits at once; the parent then reads end of file and port_ stays 0.
    execvp("python3", argv.data());
    _exit(127);
  }
  // The parent drops its write end, so the child's exit shows up as end of file.
  close(out[1]);
  // The first line is "PORT <n>", written once the socket listens.
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    pollfd fd{out[0], POLLIN, 0};
    // A timeout or an error ends the wait with whatever part of the line has arrived.
    if (poll(&fd, 1, RemainingMs(deadline)) <= 0) break;
    char buffer[64];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int port = 0;
  // E.g. "PORT 8123\n" sets port_ to 8123; any other text, or a port outside 1..65535, leaves it
  // at 0.
  if (std::sscanf(line.c_str(), "PORT %d", &port) == 1 && port > 0 && port < 65536) port_ = port;
}

WebStub::~WebStub() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Checks up to 100 times, 20 ms apart (about 2 s), for an exit after SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(20 * 1000);
  }
  // The blocking wait after SIGKILL reaps the child.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string WebStub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string WebStub::api_base() const { return base_url() + "/goapi"; }

bool WebStub::SetMode(const std::string& route, const std::string& mode) {
  // Builds an object with "route" and "mode" keys and posts it through Control.
  return Control("{\"route\": \"" + route + "\", \"mode\": \"" + mode + "\"}");
}

bool WebStub::Control(const std::string& json) {
  std::string ignored;
  // Only status 200 counts as success; the response body is discarded.
  return Fetch("POST", "/_control", json, &ignored) == 200;
}

std::string WebStub::Requests() {
  std::string body;
  // A failed request or any status other than 200 gives an empty string.
  return Fetch("GET", "/_control/requests", "", &body) == 200 ? body : std::string();
}

int WebStub::Fetch(const std::string& method, const std::string& path, const std::string& body,
                   std::string* response_body) {
  if (port_ <= 0) return 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  // HTTP/1.0 makes the stub close the connection after replying, and that close ends the read loop
  // below; Content-Length is sent even when it is 0.
  const std::string request =
      method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take part of the request, so it loops; MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or an error stops the read and keeps what has arrived.
    if (poll(&pfd, 1, RemainingMs(deadline)) <= 0) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  // E.g. "HTTP/1.0 200 OK" gives 200, since %*s skips the version; an unparsable reply gives 0.
  if (std::sscanf(response.c_str(), "HTTP/%*s %d", &status) != 1) return 0;
  const size_t header_end = response.find("\r\n\r\n");
  if (response_body != nullptr) {
    *response_body =
        header_end == std::string::npos ? std::string() : response.substr(header_end + 4);
  }
  return status;
}

}  // namespace webstub
