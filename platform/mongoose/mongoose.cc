#include "platform/mongoose/mongoose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// After the last answer of a connection that is being closed, unread request bytes are drained
// for at most this long, so that the close does not reset the connection (which can destroy the
// answer in the peer's receive queue before it reads it).
constexpr int kLingerMs = 2000;
// Accepts per listener and turn, so that one busy listener does not starve the others.
constexpr int kMaxAcceptsPerTurn = 16;
constexpr size_t kReadChunk = 16 * 1024;
// Hex digits of one chunk size: more than this is refused before it can overflow.
constexpr size_t kMaxChunkSizeDigits = 8;
// A chunk-size line (with its extensions) or a trailer line may be this long at most.
constexpr size_t kMaxChunkLine = 256;

enum class Parse { kNeedMore, kDone, kBad, kHeadTooLarge, kBodyTooLarge };

}  // namespace

struct mg_connection {
  mg_mgr* mgr = nullptr;
  int fd = -1;
  bool is_listening = false;
  mg_event_handler_t fn = nullptr;
  void* fn_data = nullptr;
  uint16_t local_port = 0;

  std::string recv;       // bytes read and not yet consumed
  std::string send;       // bytes queued; send[send_off..] not yet sent
  size_t send_off = 0;
  std::string body;       // the de-chunked body of the request being handed over
  bool replying_to_head = false;  // a HEAD request is in the handler: replies carry no body
  bool close_after_flush = false;  // no more requests; close once `send` is out
  bool lingering = false;          // write side shut; draining input until EOF or deadline
  bool peer_closed = false;
  bool closed = false;  // to be removed at the end of the turn
  Clock::time_point last_io;
  Clock::time_point linger_deadline;
  bool request_pending = false;  // recv holds the start of a request not yet complete
  Clock::time_point request_started;

  size_t Pending() const { return send.size() - send_off; }
};

namespace {

bool IsTchar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr && ch != '\0';
}

bool EqualsNoCase(mg_str s, const char* text) {
  const size_t n = std::strlen(text);
  if (s.len != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(s.ptr[i]);
    const auto b = static_cast<unsigned char>(text[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

mg_str Trim(mg_str s) {
  while (s.len > 0 && (s.ptr[0] == ' ' || s.ptr[0] == '\t')) {
    ++s.ptr;
    --s.len;
  }
  while (s.len > 0 && (s.ptr[s.len - 1] == ' ' || s.ptr[s.len - 1] == '\t')) --s.len;
  return s;
}

// True when the comma-separated list s holds token (case-insensitive).
bool ListHas(mg_str s, const char* token) {
  size_t start = 0;
  for (size_t i = 0; i <= s.len; ++i) {
    if (i == s.len || s.ptr[i] == ',') {
      if (EqualsNoCase(Trim(mg_str{s.ptr + start, i - start}), token)) return true;
      start = i + 1;
    }
  }
  return false;
}

// The end of the request head (just past its blank line) in buf, or 0 when not there yet.
// Lines may end in CRLF or a bare LF.
size_t FindHeadEnd(const std::string& buf) {
  for (size_t i = buf.find('\n'); i != std::string::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Splits off the next line of [*pos, end) without its line end.
mg_str NextLine(const char* base, size_t* pos, size_t end) {
  const size_t start = *pos;
  size_t i = start;
  while (i < end && base[i] != '\n') ++i;
  size_t len = i - start;
  if (len > 0 && base[start + len - 1] == '\r') --len;
  *pos = i < end ? i + 1 : end;
  return mg_str{base + start, len};
}

// Decodes a chunked body starting at buf[from]. Returns kDone with *consumed (raw bytes, from
// `from`) and the decoded body in *out.
Parse Dechunk(const std::string& buf, size_t from, size_t max_body, size_t* consumed,
              std::string* out) {
  out->clear();
  size_t pos = from;
  for (;;) {
    const size_t eol = buf.find('\n', pos);
    if (eol == std::string::npos) {
      return buf.size() - pos > kMaxChunkLine ? Parse::kBad : Parse::kNeedMore;
    }
    // Extensions are allowed but short: the framing around the data stays small.
    if (eol - pos > kMaxChunkLine) return Parse::kBad;
    size_t digits = 0;
    uint64_t size = 0;
    while (pos + digits < eol && std::isxdigit(static_cast<unsigned char>(buf[pos + digits]))) {
      if (digits == kMaxChunkSizeDigits) return Parse::kBodyTooLarge;
      const char ch = buf[pos + digits];
      const int v = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
      size = size * 16 + static_cast<uint64_t>(v);
      ++digits;
    }
    if (digits == 0) return Parse::kBad;
    const char after = buf[pos + digits];
    if (after != ';' && after != '\r' && after != '\n' && after != ' ' && after != '\t') {
      return Parse::kBad;
    }
    pos = eol + 1;
    if (size == 0) break;
    if (out->size() + size > max_body) return Parse::kBodyTooLarge;
    const size_t n = static_cast<size_t>(size);
    if (buf.size() < pos + n + 1) return Parse::kNeedMore;
    out->append(buf, pos, n);
    pos += n;
    if (buf[pos] == '\r') {
      if (buf.size() < pos + 2) return Parse::kNeedMore;
      ++pos;
    }
    if (buf[pos] != '\n') return Parse::kBad;
    ++pos;
  }
  // Trailer lines, then the blank line.
  for (size_t lines = 0;; ++lines) {
    const size_t eol = buf.find('\n', pos);
    if (eol == std::string::npos) {
      return buf.size() - pos > kMaxChunkLine ? Parse::kHeadTooLarge : Parse::kNeedMore;
    }
    const size_t len = eol - pos;
    if (len > kMaxChunkLine) return Parse::kHeadTooLarge;
    const bool blank = len == 0 || (len == 1 && buf[pos] == '\r');
    pos = eol + 1;
    if (blank) break;
    if (lines >= static_cast<size_t>(MG_MAX_HTTP_HEADERS)) return Parse::kHeadTooLarge;
  }
  *consumed = pos - from;
  return Parse::kDone;
}

const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void CloseNow(mg_connection* c) {
  if (c->closed) return;
  c->closed = true;
  if (c->fd >= 0) ::close(c->fd);
  c->fd = -1;
}

// The kit's own answer to a request it will not hand over; the connection ends after it.
void ReplyErrorAndEnd(mg_connection* c, int code) {
  c->replying_to_head = false;
  mg_http_reply(c, code, "", "%s\n", StatusText(code));
  c->close_after_flush = true;
  c->recv.clear();
}

// Parses one request at the front of c->recv; on kDone fills *hm (views into c->recv and c->body)
// and *consumed, and *keep_alive tells whether the connection may carry another request.
Parse ParseRequest(mg_connection* c, mg_http_message* hm, size_t* consumed, bool* keep_alive) {
  const mg_limits& limits = c->mgr->limits;
  std::string& buf = c->recv;
  // Empty lines before a request line are skipped.
  size_t skip = 0;
  while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
  if (skip > 0) {
    buf.erase(0, skip);
  }
  if (buf.empty()) return Parse::kNeedMore;
  const size_t head_end = FindHeadEnd(buf);
  if (head_end == 0) {
    return buf.size() > limits.max_head_bytes ? Parse::kHeadTooLarge : Parse::kNeedMore;
  }
  if (head_end > limits.max_head_bytes) return Parse::kHeadTooLarge;

  *hm = mg_http_message{};
  const char* base = buf.data();
  size_t pos = 0;
  const mg_str line = NextLine(base, &pos, head_end);
  // method SP target SP protocol
  const char* sp1 = static_cast<const char*>(std::memchr(line.ptr, ' ', line.len));
  if (sp1 == nullptr) return Parse::kBad;
  const size_t rest_len = line.len - static_cast<size_t>(sp1 + 1 - line.ptr);
  const char* sp2 = static_cast<const char*>(std::memchr(sp1 + 1, ' ', rest_len));
  if (sp2 == nullptr) return Parse::kBad;
  hm->method = mg_str{line.ptr, static_cast<size_t>(sp1 - line.ptr)};
  const mg_str target{sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1)};
  hm->proto = mg_str{sp2 + 1, line.len - static_cast<size_t>(sp2 + 1 - line.ptr)};
  if (hm->method.len == 0 || target.len == 0) return Parse::kBad;
  for (size_t i = 0; i < hm->method.len; ++i) {
    if (!IsTchar(hm->method.ptr[i])) return Parse::kBad;
  }
  for (size_t i = 0; i < target.len; ++i) {
    const auto ch = static_cast<unsigned char>(target.ptr[i]);
    if (ch <= 0x20 || ch == 0x7f) return Parse::kBad;
  }
  const bool http11 = EqualsNoCase(hm->proto, "HTTP/1.1");
  if (!http11 && !EqualsNoCase(hm->proto, "HTTP/1.0")) return Parse::kBad;
  const char* question = static_cast<const char*>(std::memchr(target.ptr, '?', target.len));
  if (question != nullptr) {
    hm->uri = mg_str{target.ptr, static_cast<size_t>(question - target.ptr)};
    hm->query = mg_str{question + 1, target.len - hm->uri.len - 1};
  } else {
    hm->uri = target;
    hm->query = mg_str{target.ptr + target.len, 0};
  }

  int count = 0;
  bool has_length = false;
  uint64_t length = 0;
  bool chunked = false;
  bool connection_close = !http11;
  for (;;) {
    const mg_str header = NextLine(base, &pos, head_end);
    if (header.len == 0) break;
    // Folded continuation lines are obsolete and a way to smuggle headers: refused.
    if (header.ptr[0] == ' ' || header.ptr[0] == '\t') return Parse::kBad;
    if (count == limits.max_headers || count == MG_MAX_HTTP_HEADERS) {
      return Parse::kHeadTooLarge;
    }
    const char* colon = static_cast<const char*>(std::memchr(header.ptr, ':', header.len));
    if (colon == nullptr || colon == header.ptr) return Parse::kBad;
    const mg_str name{header.ptr, static_cast<size_t>(colon - header.ptr)};
    for (size_t i = 0; i < name.len; ++i) {
      if (!IsTchar(name.ptr[i])) return Parse::kBad;
    }
    const mg_str value = Trim(mg_str{colon + 1, header.len - name.len - 1});
    hm->headers[count++] = mg_http_header{name, value};
    if (EqualsNoCase(name, "Content-Length")) {
      if (value.len == 0 || value.len > 19) return Parse::kBad;
      uint64_t v = 0;
      for (size_t i = 0; i < value.len; ++i) {
        if (value.ptr[i] < '0' || value.ptr[i] > '9') return Parse::kBad;
        v = v * 10 + static_cast<uint64_t>(value.ptr[i] - '0');
      }
      if (has_length && v != length) return Parse::kBad;
      has_length = true;
      length = v;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      // Only a plain "chunked" is understood; anything else cannot be framed safely.
      if (chunked || !EqualsNoCase(value, "chunked")) return Parse::kBad;
      chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      if (ListHas(value, "close")) connection_close = true;
    }
  }
  // Both framings at once is how requests are smuggled past proxies: refused.
  if (chunked && has_length) return Parse::kBad;

  size_t body_raw = 0;
  if (chunked) {
    const Parse p = Dechunk(buf, head_end, limits.max_body_bytes, &body_raw, &c->body);
    if (p != Parse::kDone) return p;
    hm->body = mg_str{c->body.data(), c->body.size()};
  } else {
    if (length > limits.max_body_bytes) return Parse::kBodyTooLarge;
    body_raw = static_cast<size_t>(length);
    if (buf.size() < head_end + body_raw) return Parse::kNeedMore;
    hm->body = mg_str{base + head_end, body_raw};
  }
  hm->head = mg_str{base, head_end};
  *consumed = head_end + body_raw;
  *keep_alive = !connection_close;
  return Parse::kDone;
}

// Hands over every complete request in c->recv while output room remains.
void ProcessInput(mg_connection* c) {
  while (!c->closed && !c->close_after_flush &&
         c->Pending() < c->mgr->limits.max_pending_output) {
    mg_http_message hm;
    size_t consumed = 0;
    bool keep_alive = true;
    const Parse result = ParseRequest(c, &hm, &consumed, &keep_alive);
    if (result == Parse::kNeedMore) return;
    if (result == Parse::kBad) return ReplyErrorAndEnd(c, 400);
    if (result == Parse::kHeadTooLarge) return ReplyErrorAndEnd(c, 431);
    if (result == Parse::kBodyTooLarge) return ReplyErrorAndEnd(c, 413);
    c->replying_to_head = EqualsNoCase(hm.method, "HEAD");
    if (c->fn != nullptr) c->fn(c, MG_EV_HTTP_MSG, &hm, c->fn_data);
    c->replying_to_head = false;
    c->recv.erase(0, consumed);
    c->body.clear();
    if (!keep_alive) {
      c->close_after_flush = true;
      c->recv.clear();
    }
  }
}

void Flush(mg_connection* c) {
  while (c->Pending() > 0) {
    const ssize_t n =
        ::send(c->fd, c->send.data() + c->send_off, c->Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      CloseNow(c);
      return;
    }
    c->send_off += static_cast<size_t>(n);
    c->last_io = Clock::now();
  }
  c->send.clear();
  c->send_off = 0;
}

// Reads what is there; false when the connection broke.
bool ReadInput(mg_connection* c) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
      c->peer_closed = true;
      return true;
    }
    c->last_io = Clock::now();
    // Input after the last request only has to be drained.
    if (!c->close_after_flush && !c->lingering) c->recv.append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof chunk) return true;
    // Enough to work on; the rest waits for the next turn.
    if (c->recv.size() >= c->mgr->limits.max_head_bytes + c->mgr->limits.max_body_bytes) {
      return true;
    }
  }
}

size_t ReadCap(const mg_limits& limits) {
  // A request with its head and a chunked body at its bounds, plus room for the next one.
  return 2 * (limits.max_head_bytes + limits.max_body_bytes) + kReadChunk;
}

void AcceptFrom(mg_mgr* mgr, mg_connection* listener) {
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    const int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        std::fprintf(stderr, "mongoose: accept: %s\n", std::strerror(errno));
      }
      return;
    }
    size_t open = 0;
    for (const auto& c : mgr->conns) {
      if (!c->is_listening && !c->closed) ++open;
    }
    if (open >= mgr->limits.max_connections) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<mg_connection>();
    c->mgr = mgr;
    c->fd = fd;
    c->fn = listener->fn;
    c->fn_data = listener->fn_data;
    c->local_port = listener->local_port;
    c->last_io = Clock::now();
    mg_connection* raw = c.get();
    mgr->conns.push_back(std::move(c));
    if (raw->fn != nullptr) raw->fn(raw, MG_EV_ACCEPT, nullptr, raw->fn_data);
  }
}

// Removes the connections closed in this turn, telling their handlers.
void Reap(mg_mgr* mgr) {
  for (size_t i = 0; i < mgr->conns.size();) {
    mg_connection* c = mgr->conns[i].get();
    if (!c->closed) {
      ++i;
      continue;
    }
    std::unique_ptr<mg_connection> gone = std::move(mgr->conns[i]);
    mgr->conns.erase(mgr->conns.begin() + static_cast<std::ptrdiff_t>(i));
    if (gone->fn != nullptr) gone->fn(gone.get(), MG_EV_CLOSE, nullptr, gone->fn_data);
  }
}

// Ends a connection whose last answer is out: shut the write side, then drain until EOF.
void StartLinger(mg_connection* c) {
  if (c->lingering || c->closed) return;
  if (c->peer_closed) {
    CloseNow(c);
    return;
  }
  ::shutdown(c->fd, SHUT_WR);
  c->lingering = true;
  c->linger_deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
}

// Work that follows from the state alone: answers, flushing, ending.
void Advance(mg_connection* c) {
  if (c->closed || c->is_listening) return;
  if (!c->lingering) {
    ProcessInput(c);
    // A request trickling in byte by byte must not hold its slot for ever: it has a deadline
    // from its first byte (only while the kit is free to read it).
    const bool partial = !c->close_after_flush && !c->recv.empty() &&
                         c->Pending() < c->mgr->limits.max_pending_output;
    if (!partial) {
      c->request_pending = false;
    } else if (!c->request_pending) {
      c->request_pending = true;
      c->request_started = Clock::now();
    } else if (Clock::now() - c->request_started >
               std::chrono::milliseconds(c->mgr->limits.request_ms)) {
      c->request_pending = false;
      ReplyErrorAndEnd(c, 408);
    }
    Flush(c);
    if (c->closed) return;
    // A peer that stopped sending can no longer complete a request: finish what is queued.
    if (c->peer_closed) c->close_after_flush = true;
    if (c->close_after_flush && c->Pending() == 0) StartLinger(c);
  } else if (c->peer_closed || Clock::now() >= c->linger_deadline) {
    CloseNow(c);
  }
}

}  // namespace

mg_mgr::mg_mgr() = default;

mg_mgr::~mg_mgr() { mg_mgr_free(this); }

void mg_mgr_init(mg_mgr* mgr) {
  if (mgr == nullptr) return;
  mg_mgr_free(mgr);
  mgr->limits = mg_limits{};
}

mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                              void* fn_data) {
  if (mgr == nullptr || url == nullptr) return nullptr;
  const std::string text(url);
  const std::string scheme = "http://";
  const size_t colon = text.rfind(':');
  if (text.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos ||
      colon < scheme.size()) {
    std::fprintf(stderr, "mongoose: bad listening URL %s\n", url);
    return nullptr;
  }
  std::string host = text.substr(scheme.size(), colon - scheme.size());
  const std::string port_text = text.substr(colon + 1);
  if (host.empty()) host = "0.0.0.0";
  unsigned long port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (const char ch : port_text) {
    if (ch < '0' || ch > '9') port_ok = false;
  }
  if (port_ok) port = std::stoul(port_text);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!port_ok || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "mongoose: bad listening URL %s\n", url);
    return nullptr;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "mongoose: socket: %s\n", std::strerror(errno));
    return nullptr;
  }
  // Lets a listener reopen its port while connections of an earlier one linger in TIME_WAIT; a
  // port another socket listens on still fails to bind.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "mongoose: cannot listen on %s: %s\n", url, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  uint16_t local_port = static_cast<uint16_t>(port);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    local_port = ntohs(bound.sin_port);
  }
  auto c = std::make_unique<mg_connection>();
  c->mgr = mgr;
  c->fd = fd;
  c->is_listening = true;
  c->fn = fn;
  c->fn_data = fn_data;
  c->local_port = local_port;
  c->last_io = Clock::now();
  mg_connection* raw = c.get();
  mgr->conns.push_back(std::move(c));
  return raw;
}

void mg_mgr_poll(mg_mgr* mgr, int ms) {
  if (mgr == nullptr) return;
  const mg_limits& limits = mgr->limits;
  std::vector<pollfd> fds;
  std::vector<mg_connection*> polled;
  fds.reserve(mgr->conns.size());
  polled.reserve(mgr->conns.size());
  for (const auto& owned : mgr->conns) {
    mg_connection* c = owned.get();
    if (c->closed) continue;
    short events = 0;
    if (c->is_listening) {
      events = POLLIN;
    } else {
      const bool room = c->Pending() < limits.max_pending_output && c->recv.size() < ReadCap(limits);
      if (!c->peer_closed && (room || c->lingering || c->close_after_flush)) events |= POLLIN;
      if (c->Pending() > 0) events |= POLLOUT;
    }
    fds.push_back(pollfd{c->fd, events, 0});
    polled.push_back(c);
  }
  if (!fds.empty()) {
    const int n = ::poll(fds.data(), fds.size(), std::max(ms, 0));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "mongoose: poll: %s\n", std::strerror(errno));
    }
  } else if (ms > 0) {
    ::poll(nullptr, 0, ms);
  }

  // Accepting appends to mgr->conns, so the polled connections are walked by their own list.
  for (size_t i = 0; i < fds.size(); ++i) {
    mg_connection* c = polled[i];
    const short revents = fds[i].revents;
    if (revents == 0 || c->closed) continue;
    if (c->is_listening) {
      if (revents & POLLIN) AcceptFrom(mgr, c);
      continue;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadInput(c)) {
        CloseNow(c);
        continue;
      }
      // A reset or error with nothing left to read.
      if ((revents & POLLERR) && !(revents & POLLIN)) {
        CloseNow(c);
        continue;
      }
    }
    if (revents & POLLOUT) Flush(c);
  }

  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < mgr->conns.size(); ++i) {
    mg_connection* c = mgr->conns[i].get();
    Advance(c);
    if (!c->closed && !c->is_listening && !c->lingering &&
        now - c->last_io > std::chrono::milliseconds(limits.idle_ms)) {
      CloseNow(c);
    }
  }
  Reap(mgr);
}

void mg_http_reply(mg_connection* c, int status_code, const char* headers, const char* body_fmt,
                   ...) {
  if (c == nullptr || c->closed || c->is_listening || c->close_after_flush) return;
  std::string body;
  if (body_fmt != nullptr) {
    va_list ap;
    va_start(ap, body_fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, body_fmt, copy);
    va_end(copy);
    if (n > 0) {
      body.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(&body[0], body.size(), body_fmt, ap);
      body.resize(static_cast<size_t>(n));
    }
    va_end(ap);
  }
  char status[96];
  std::snprintf(status, sizeof status, "HTTP/1.1 %d %s\r\n", status_code, StatusText(status_code));
  c->send += status;
  if (headers != nullptr) c->send += headers;
  c->send += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!c->replying_to_head) c->send += body;
}

void mg_mgr_free(mg_mgr* mgr) {
  if (mgr == nullptr) return;
  for (const auto& c : mgr->conns) CloseNow(c.get());
  Reap(mgr);
}

uint16_t mg_local_port(const mg_connection* c) { return c != nullptr ? c->local_port : 0; }
