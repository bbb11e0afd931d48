// The network test's HTTP listener as anyone on the LAN sees it: the input's chunks are sent, one
// send each, on a loopback TCP connection to a kit manager that lives for the whole run and is
// polled on this thread between the client's turns. Then the client half-closes and the kit must
// end the connection; the client resets it, the kit must release it; and a fresh well-formed
// request must still get the page. The handler checks what the kit lets through: requests within
// the bounds, one answer each; and nothing follows an answer that closes the connection.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz-input.h"
#include "platform/mongoose/mongoose.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every step the kit takes here needs no timer, only turns; the bound is for a loaded machine.
constexpr auto kStepDeadline = std::chrono::seconds(5);
constexpr char kPage[] = "page";

struct Fixture {
  mg_mgr mgr;
  uint16_t port = 0;
  long requests = 0;
};

Fixture* fixture = nullptr;

void Handle(mg_connection* c, int ev, void* ev_data, void* fn_data) {
  if (ev != MG_EV_HTTP_MSG) return;
  auto* f = static_cast<Fixture*>(fn_data);
  const auto* hm = static_cast<const mg_http_message*>(ev_data);
  const mg_limits& limits = f->mgr.limits;
  if (hm->method.len == 0 || hm->method.ptr == nullptr) xo_fuzz::Fail("request without a method");
  if (hm->body.len > limits.max_body_bytes) xo_fuzz::Fail("body beyond the bound handed over");
  if (hm->uri.len + hm->query.len > limits.max_head_bytes) {
    xo_fuzz::Fail("target beyond the head bound handed over");
  }
  int headers = 0;
  while (headers < MG_MAX_HTTP_HEADERS && hm->headers[headers].name.ptr != nullptr) ++headers;
  if (headers > limits.max_headers) xo_fuzz::Fail("more headers than the bound handed over");
  volatile char touch = 0;
  for (size_t i = 0; i < hm->body.len; ++i) touch = static_cast<char>(touch ^ hm->body.ptr[i]);
  ++f->requests;
  mg_http_reply(c, 200, "", "%s", kPage);
}

// The client's end of one connection; every wait runs the kit's turns.
class Client final {
 public:
  explicit Client(uint16_t port) : fd_(xo_fuzz::ConnectLoopback(port)) {
    if (fd_ < 0) xo_fuzz::Fail("the kit does not accept connections");
  }
  ~Client() { xo_fuzz::CloseWithReset(&fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends all of bytes, letting the kit read when the socket is full.
  void Send(const std::string& bytes) {
    size_t at = 0;
    const auto deadline = Clock::now() + kStepDeadline;
    while (at < bytes.size() && !eof_) {
      const ssize_t n =
          ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (Clock::now() > deadline) xo_fuzz::Fail("the kit stopped reading a connection");
      Turn(1);
    }
  }
  // One turn of the kit, then whatever arrived.
  void Turn(int ms) {
    mg_mgr_poll(&fixture->mgr, 0);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof_ = true;
      return;
    }
  }
  // Half-closes and waits for the kit to end the connection.
  void Finish() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + kStepDeadline;
    while (!eof_ && Clock::now() < deadline) Turn(1);
    if (!eof_) xo_fuzz::Fail("the kit kept a connection whose peer had finished");
  }

  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
  bool eof_ = false;
};

void WaitUntilNoConnection() {
  const auto deadline = Clock::now() + kStepDeadline;
  while (fixture->mgr.open_connections != 0) {
    if (Clock::now() > deadline) xo_fuzz::Fail("the kit kept a reset connection");
    mg_mgr_poll(&fixture->mgr, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fixture = new Fixture;
  mg_mgr_init(&fixture->mgr);
  mg_connection* listener = mg_http_listen(&fixture->mgr, "http://127.0.0.1:0", &Handle, fixture);
  if (listener == nullptr) xo_fuzz::Fail("the kit cannot listen");
  fixture->port = mg_local_port(listener);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const xo_fuzz::ChunkedStream input = xo_fuzz::ReadChunkedStream(data, size);
  {
    Client client(fixture->port);
    const long before = fixture->requests;
    for (const std::string& chunk : input.chunks) {
      client.Send(chunk);
      client.Turn(0);
    }
    client.Finish();
    const std::string& got = client.received();
    if (!got.empty() && got.rfind("HTTP/1.1 ", 0) != 0)
      xo_fuzz::Fail("an answer of no status line");
    // An answer that closes the connection is the last one: nothing, not even its own head
    // again, comes after it.
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1)) {
      const size_t head_end = got.find("\r\n\r\n", at);
      if (head_end == std::string::npos) break;
      const std::string head = got.substr(at, head_end + 2 - at);
      if (head.find("\r\nConnection: close\r\n") != std::string::npos &&
          got.find("HTTP/1.1 ", head_end) != std::string::npos) {
        xo_fuzz::Fail("an answer after the one that closes the connection");
      }
    }
    // Every request handed over was answered with the page (the kit may add its own refusal).
    size_t pages = 0;
    for (size_t at = got.find("HTTP/1.1 200 "); at != std::string::npos;
         at = got.find("HTTP/1.1 200 ", at + 1)) {
      ++pages;
    }
    if (pages < static_cast<size_t>(fixture->requests - before)) {
      xo_fuzz::Fail("a request handed over got no answer");
    }
  }
  WaitUntilNoConnection();

  // The kit still serves.
  {
    Client probe(fixture->port);
    probe.Send("GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    probe.Finish();
    const std::string& got = probe.received();
    if (got.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || got.size() < sizeof kPage - 1 ||
        got.compare(got.size() - (sizeof kPage - 1), std::string::npos, kPage) != 0) {
      xo_fuzz::Fail("the kit no longer serves a well-formed request");
    }
  }
  WaitUntilNoConnection();
  return 0;
}
