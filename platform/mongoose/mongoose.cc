#include "platform/mongoose/mongoose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received; glibc's copy stops short of it
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// libmicrohttpd's own bound on connections is set a little above the manager's: its count still
// holds connections that are closed but not yet cleaned up, and at its bound it stops accepting
// (a newcomer would wait in the backlog instead of being closed at once, as the manager does).
constexpr unsigned kDaemonConnectionSlack = 16;
// A connection's memory pool holds the request head while it is parsed, then the reply's head.
// An unfinished head is refused once it fills the pool; a finished one is measured exactly.
constexpr size_t kPoolBeyondHead = 8 * 1024;

enum class Phase {
  kWaiting,   // between requests: no byte of the next one seen yet
  kRequest,   // a request is arriving (head or body)
  kReplying,  // the handler answered; libmicrohttpd is sending
};

}  // namespace

struct mg_connection {
  mg_mgr* mgr = nullptr;
  bool is_listening = false;
  mg_event_handler_t fn = nullptr;
  void* fn_data = nullptr;
  uint16_t local_port = 0;

  // A listener: its daemon and the connections it accepted (owned). Connections that closed during
  // a turn stay in `gone` until the turn ends, since later callbacks of the same turn may still
  // name them.
  MHD_Daemon* daemon = nullptr;
  int epoll_fd = -1;
  std::vector<std::unique_ptr<mg_connection>> accepted;
  std::vector<std::unique_ptr<mg_connection>> gone;

  // An accepted connection.
  MHD_Connection* mhd = nullptr;
  int fd = -1;
  in_addr_t peer = 0;  // the peer's IPv4 address, network order
  bool closed = false;
  Phase phase = Phase::kWaiting;
  bool timing = false;  // request_started holds: a request's first byte has been seen
  Clock::time_point request_started;
  uint64_t bytes_mark = 0;       // bytes received from the peer when the last request completed
  Clock::time_point idle_since;  // accepted, or the last request completed
  bool ending = false;           // the kit shut the socket; libmicrohttpd is to close it
  bool discarding = false;       // answered before its body ended; the rest of the body is dropped
  size_t discarded = 0;
  // The request being received.
  std::string target;  // as sent, query included
  bool head_checked = false;
  std::string body;
  // The handler's answer.
  bool in_handler = false;
  bool replied = false;
  bool reply_held = false;  // given by the handler, not yet taken by libmicrohttpd
  int reply_status = 0;
  std::string reply_headers;
  std::string reply_body;
};

namespace {

bool IsTchar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return ch != '\0' && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

bool IsToken(const char* text, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    if (!IsTchar(text[i])) return false;
  }
  return true;
}

bool EqualsNoCase(const char* a, size_t len, const char* b) {
  return std::strlen(b) == len && ::strncasecmp(a, b, len) == 0;
}

// Bytes the kernel has received on fd since it was accepted; 0 when unknown.
uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return 0;
  return info.tcpi_bytes_received;
}

mg_connection* ConnectionOf(MHD_Connection* mhd) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<mg_connection*>(info->socket_context) : nullptr;
}

// Extra header lines "Name: value\r\n..." onto a response; malformed lines are left out.
void AddHeaderLines(MHD_Response* response, const std::string& lines) {
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    const std::string name = line.substr(0, colon);
    MHD_add_response_header(response, name.c_str(),
                            value == std::string::npos ? "" : line.c_str() + value);
  }
}

MHD_Result Queue(MHD_Connection* mhd, int status, const std::string& headers,
                 const std::string& body, bool close) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddHeaderLines(response, headers);
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result result = MHD_queue_response(mhd, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return result;
}

// The kit's own answer to a request it will not hand over; the connection ends after it.
MHD_Result Refuse(mg_connection* c, MHD_Connection* mhd, int status) {
  c->phase = Phase::kReplying;
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  return Queue(mhd, status, "", std::string(reason) + "\n", true);
}

// What the header lines of a request say about its framing.
struct HeadFacts {
  int count = 0;
  bool bad_name = false;
  int lengths = 0;
  bool lengths_differ = false;
  std::string length;
  int codings = 0;
  bool bad_coding = false;
};

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, size_t key_size,
                         const char* value, size_t value_size) {
  auto* facts = static_cast<HeadFacts*>(cls);
  ++facts->count;
  if (!IsToken(key, key_size)) facts->bad_name = true;
  if (EqualsNoCase(key, key_size, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    const std::string v(value, value_size);
    if (facts->lengths++ > 0 && v != facts->length) facts->lengths_differ = true;
    facts->length = v;
  } else if (EqualsNoCase(key, key_size, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
    // Only a plain "chunked" is understood; anything else cannot be framed safely.
    if (facts->codings++ > 0 || !EqualsNoCase(value, value_size, "chunked")) {
      facts->bad_coding = true;
    }
  }
  return MHD_YES;
}

// The status with which a request is refused for its Content-Length, or 0 when that is fine.
int LengthVerdict(const HeadFacts& facts, const mg_limits& limits) {
  if (facts.lengths == 0) return 0;
  // Two lengths are how requests are smuggled past proxies (and libmicrohttpd reads the first).
  if (facts.lengths_differ) return 400;
  if (facts.length.empty() || facts.length.find_first_not_of("0123456789") != std::string::npos) {
    return 400;
  }
  // A number of more digits than any 64-bit length is too large, not malformed.
  return facts.length.size() > 19 || std::stoull(facts.length) > limits.max_body_bytes ? 413 : 0;
}

// The status with which a request whose head has just arrived is refused, or 0 to take it.
int CheckHead(mg_connection* c, MHD_Connection* mhd, const char* method, const char* version) {
  const mg_limits& limits = c->mgr->limits;
  const MHD_ConnectionInfo* size =
      MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (size != nullptr && size->header_size > limits.max_head_bytes) return 431;
  HeadFacts facts;
  MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, &CollectHeader, &facts);
  if (facts.count > std::min(limits.max_headers, MG_MAX_HTTP_HEADERS)) return 431;
  if (!IsToken(method, std::strlen(method)) || c->target.empty()) return 400;
  for (const char ch : c->target) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return 400;
  }
  if (std::strcmp(version, MHD_HTTP_VERSION_1_1) != 0 &&
      std::strcmp(version, MHD_HTTP_VERSION_1_0) != 0) {
    return 400;
  }
  // Both framings at once is how requests are smuggled past proxies.
  if (facts.bad_name || facts.bad_coding || (facts.lengths > 0 && facts.codings > 0)) {
    return 400;
  }
  return LengthVerdict(facts, limits);
}

// Answers straight onto the socket, for when libmicrohttpd takes no answer (a request still
// arriving) or would send a wrong one itself. While a request arrives libmicrohttpd writes
// nothing, so the answer cannot mix with its bytes. SHUT_RDWR ends the connection at once
// (libmicrohttpd then sees the end and closes it); SHUT_WR ends only the kit's side, so the rest
// of the request can still be read and dropped: closing a socket with unread bytes resets the
// connection, and a reset can make the peer lose the answer.
void AnswerOnSocket(mg_connection* c, int status, int how) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  const std::string body = std::string(reason) + "\n";
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (how == SHUT_RDWR) c->ending = true;
  if (::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    // Nothing more to do: the shutdown below still ends the connection.
  }
  ::shutdown(c->fd, how);
}

// A body over the bound that comes in chunks (its size unknown until it ends): libmicrohttpd
// takes no answer while a body arrives, so the kit answers 413 on the socket. The rest of the
// body, up to the bound once more, is read and dropped so that the connection ends without a
// reset; a peer that sends more than that has its connection ended at once.
MHD_Result RefuseArrivingBody(mg_connection* c, size_t* upload_data_size) {
  if (!c->discarding) {
    c->discarding = true;
    AnswerOnSocket(c, 413, SHUT_WR);
  }
  c->discarded += *upload_data_size;
  *upload_data_size = 0;
  if (c->discarded > c->mgr->limits.max_body_bytes) {
    c->ending = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
  return MHD_YES;
}

// Hands libmicrohttpd the handler's answer; false when it takes none at this point.
bool QueueHeldReply(mg_connection* c, MHD_Connection* mhd) {
  if (Queue(mhd, c->reply_status, c->reply_headers, c->reply_body, false) != MHD_YES) return false;
  c->reply_held = false;
  c->reply_headers.clear();
  c->reply_body.clear();
  return true;
}

struct HeaderSlots {
  mg_http_message* hm;
  int used;
};

MHD_Result FillHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, size_t key_size,
                      const char* value, size_t value_size) {
  auto* slots = static_cast<HeaderSlots*>(cls);
  if (slots->used == MG_MAX_HTTP_HEADERS) return MHD_NO;
  slots->hm->headers[slots->used++] = mg_http_header{{key, key_size}, {value, value_size}};
  return MHD_YES;
}

// Hands the complete request to the handler and queues its answer.
MHD_Result HandOver(mg_connection* c, MHD_Connection* mhd, const char* method,
                    const char* version) {
  c->phase = Phase::kReplying;
  c->timing = false;
  mg_http_message hm{};
  hm.method = mg_str{method, std::strlen(method)};
  const size_t question = c->target.find('?');
  if (question == std::string::npos) {
    hm.uri = mg_str{c->target.data(), c->target.size()};
    hm.query = mg_str{c->target.data() + c->target.size(), 0};
  } else {
    hm.uri = mg_str{c->target.data(), question};
    hm.query = mg_str{c->target.data() + question + 1, c->target.size() - question - 1};
  }
  hm.proto = mg_str{version, std::strlen(version)};
  HeaderSlots slots{&hm, 0};
  MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, &FillHeader, &slots);
  hm.body = mg_str{c->body.data(), c->body.size()};

  c->replied = false;
  c->reply_headers.clear();
  c->reply_body.clear();
  if (c->fn != nullptr) {
    c->in_handler = true;
    c->fn(c, MG_EV_HTTP_MSG, &hm, c->fn_data);
    c->in_handler = false;
  }
  c->body.clear();
  if (!c->replied) {
    // The fault is the handler's, not the peer's: the connection goes on.
    c->reply_status = 500;
    c->reply_body = std::string(MHD_get_reason_phrase_for(500)) + "\n";
  }
  c->reply_held = true;
  // libmicrohttpd also calls with no data before its last call when bytes follow a request whose
  // body is complete (pipelined after a "100 Continue" request); it takes no answer then, so the
  // answer waits for that last call.
  QueueHeldReply(c, mhd);
  return MHD_YES;
}

MHD_Result OnRequest(void* /*cls*/, MHD_Connection* mhd, const char* /*url*/, const char* method,
                     const char* version, const char* upload_data, size_t* upload_data_size,
                     void** request) {
  auto* c = static_cast<mg_connection*>(*request);
  if (c == nullptr || c->closed) return MHD_NO;
  if (c->reply_held) {
    // The last call after an early one: the answer goes now, or the connection ends.
    return *upload_data_size == 0 && QueueHeldReply(c, mhd) ? MHD_YES : MHD_NO;
  }
  if (!c->head_checked) {
    c->head_checked = true;
    const int refusal = CheckHead(c, mhd, method, version);
    return refusal != 0 ? Refuse(c, mhd, refusal) : MHD_YES;
  }
  if (*upload_data_size > 0) {
    if (c->discarding || *upload_data_size > c->mgr->limits.max_body_bytes - c->body.size()) {
      return RefuseArrivingBody(c, upload_data_size);
    }
    c->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  // A refused body has ended: the connection closes behind the answer already sent.
  if (c->discarding) return MHD_NO;
  return HandOver(c, mhd, method, version);
}

// Called once the request line is in: a new request starts on the connection.
void* OnRequestLine(void* /*cls*/, const char* uri, MHD_Connection* mhd) {
  mg_connection* c = ConnectionOf(mhd);
  if (c == nullptr) return nullptr;
  c->target = uri;
  c->head_checked = false;
  c->reply_held = false;
  c->body.clear();
  c->discarding = false;
  c->discarded = 0;
  c->phase = Phase::kRequest;
  if (!c->timing) {
    c->timing = true;
    c->request_started = Clock::now();
  }
  return c;
}

void OnCompleted(void* /*cls*/, MHD_Connection* /*mhd*/, void** request,
                 MHD_RequestTerminationCode /*code*/) {
  auto* c = static_cast<mg_connection*>(*request);
  *request = nullptr;
  if (c == nullptr || c->closed) return;
  c->phase = Phase::kWaiting;
  c->timing = false;
  c->bytes_mark = BytesReceived(c->fd);
  c->idle_since = Clock::now();
  c->target.clear();
  c->body.clear();
}

in_addr_t PeerAddress(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) return 0;
  sockaddr_in in{};
  std::memcpy(&in, addr, sizeof in);
  return in.sin_addr.s_addr;
}

// Starts the clock of a connection whose next request has begun to arrive (its first byte is in,
// though libmicrohttpd may not have parsed the request line yet).
void NoteRequestStart(mg_connection* c, Clock::time_point now) {
  if (!c->timing && BytesReceived(c->fd) > c->bytes_mark) {
    c->timing = true;
    c->request_started = now;
  }
}

// Accepted connections that are not already on their way out.
template <typename Visit>
void ForEachStaying(mg_mgr* mgr, Visit visit) {
  for (const auto& listener : mgr->listeners) {
    for (const auto& owned : listener->accepted) {
      mg_connection* c = owned.get();
      if (!c->closed && !c->ending && c->fd >= 0) visit(c);
    }
  }
}

// The connection that gives its place to a newcomer from `newcomer` when every place is taken,
// or null when the newcomer is to be turned away (see the header).
mg_connection* PickEvictee(mg_mgr* mgr, in_addr_t newcomer) {
  const Clock::time_point now = Clock::now();
  mg_connection* idlest = nullptr;
  std::vector<std::pair<in_addr_t, size_t>> held;  // per peer address; a few dozen at most
  auto count_of = [&held](in_addr_t peer) -> size_t& {
    for (auto& entry : held) {
      if (entry.first == peer) return entry.second;
    }
    held.emplace_back(peer, 0);
    return held.back().second;
  };
  ForEachStaying(mgr, [&](mg_connection* c) {
    ++count_of(c->peer);
    if (c->phase != Phase::kWaiting) return;
    NoteRequestStart(c, now);
    if (!c->timing && (idlest == nullptr || c->idle_since < idlest->idle_since)) idlest = c;
  });
  if (idlest != nullptr) return idlest;
  const size_t newcomer_count = count_of(newcomer);
  mg_connection* slowest = nullptr;
  size_t slowest_count = 0;
  ForEachStaying(mgr, [&](mg_connection* c) {
    if (c->phase == Phase::kReplying || !c->timing) return;
    const size_t count = count_of(c->peer);
    // Taking a place from an address that holds only one more would merely swap the two.
    if (count < newcomer_count + 2) return;
    if (slowest == nullptr || count > slowest_count ||
        (count == slowest_count && c->request_started < slowest->request_started)) {
      slowest = c;
      slowest_count = count;
    }
  });
  return slowest;
}

MHD_Result OnAccept(void* cls, const sockaddr* addr, socklen_t len) {
  const auto* listener = static_cast<mg_connection*>(cls);
  mg_mgr* mgr = listener->mgr;
  size_t staying = 0;
  ForEachStaying(mgr, [&staying](mg_connection*) { ++staying; });
  if (staying < mgr->limits.max_connections) return MHD_YES;
  mg_connection* evictee = PickEvictee(mgr, PeerAddress(addr, len));
  if (evictee == nullptr) return MHD_NO;
  if (evictee->timing) {
    AnswerOnSocket(evictee, 503, SHUT_RDWR);
  } else {
    // Between requests a server may close a kept-alive connection at any time; clients retry.
    evictee->ending = true;
    ::shutdown(evictee->fd, SHUT_RDWR);
  }
  return MHD_YES;
}

// libmicrohttpd answers a request whose Content-Length it cannot read by itself, before the kit
// sees the head, and sends that answer's status line and headers twice. It reports the fault to
// its log first, before the answer goes out; so at each message the kit looks for a request whose
// head carries a length the kit refuses anyway, and answers that one itself, once, ending the
// connection: libmicrohttpd's own answer then has nowhere to go.
void OnLibraryMessage(void* cls, const char* /*format*/, va_list /*ap*/) {
  const auto* listener = static_cast<mg_connection*>(cls);
  for (const auto& owned : listener->accepted) {
    mg_connection* c = owned.get();
    if (c->closed || c->ending || c->mhd == nullptr || c->fd < 0 || c->phase != Phase::kRequest ||
        c->head_checked) {
      continue;
    }
    HeadFacts facts;
    MHD_get_connection_values_n(c->mhd, MHD_HEADER_KIND, &CollectHeader, &facts);
    const int status = LengthVerdict(facts, listener->mgr->limits);
    if (status != 0) AnswerOnSocket(c, status, SHUT_RDWR);
  }
}

void OnConnection(void* cls, MHD_Connection* mhd, void** socket_context,
                  MHD_ConnectionNotificationCode code) {
  auto* listener = static_cast<mg_connection*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto c = std::make_unique<mg_connection>();
    c->mgr = listener->mgr;
    c->fn = listener->fn;
    c->fn_data = listener->fn_data;
    c->local_port = listener->local_port;
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = fd != nullptr ? fd->connect_fd : -1;
    const MHD_ConnectionInfo* peer =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    c->peer = peer != nullptr ? PeerAddress(peer->client_addr, sizeof(sockaddr_in)) : 0;
    c->idle_since = Clock::now();
    c->mhd = mhd;
    mg_connection* raw = c.get();
    *socket_context = raw;
    listener->accepted.push_back(std::move(c));
    ++listener->mgr->open_connections;
    if (raw->fn != nullptr) raw->fn(raw, MG_EV_ACCEPT, nullptr, raw->fn_data);
    return;
  }
  auto* c = static_cast<mg_connection*>(*socket_context);
  *socket_context = nullptr;
  if (c == nullptr || c->closed) return;
  c->closed = true;
  c->fd = -1;
  c->mhd = nullptr;
  --listener->mgr->open_connections;
  if (c->fn != nullptr) c->fn(c, MG_EV_CLOSE, nullptr, c->fn_data);
  auto& list = listener->accepted;
  const auto it =
      std::find_if(list.begin(), list.end(), [c](const auto& p) { return p.get() == c; });
  if (it != list.end()) {
    listener->gone.push_back(std::move(*it));
    list.erase(it);
  }
}

// A request still unfinished request_ms after its first byte: libmicrohttpd has no such bound.
void EndLateRequest(mg_connection* c) { AnswerOnSocket(c, 408, SHUT_RDWR); }

// True when the peer has shut its sending side and every byte it sent has been read.
bool PeerDone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// Starts the clock of requests whose first byte has come and ends those past their deadline.
// Also ends a connection that is not being answered and whose peer has stopped sending (no request
// can complete any more): libmicrohttpd may miss that end after answering pipelined requests or
// while it waits for a body, and hold the connection for the idle time; shutting the socket makes
// it close. Returns the time left to the nearest deadline.
Clock::duration Housekeep(mg_mgr* mgr) {
  const Clock::time_point now = Clock::now();
  const auto limit = std::chrono::milliseconds(mgr->limits.request_ms);
  Clock::duration nearest = Clock::duration::max();
  for (const auto& listener : mgr->listeners) {
    for (const auto& owned : listener->accepted) {
      mg_connection* c = owned.get();
      if (c->closed || c->ending || c->fd < 0 || c->phase == Phase::kReplying) continue;
      if (PeerDone(c->fd)) {
        c->ending = true;
        ::shutdown(c->fd, SHUT_RDWR);
        continue;
      }
      NoteRequestStart(c, now);
      if (!c->timing) continue;
      const Clock::duration left = c->request_started + limit - now;
      if (left < Clock::duration::zero()) {
        EndLateRequest(c);
      } else {
        nearest = std::min(nearest, left);
      }
    }
  }
  return nearest;
}

void StopListener(mg_connection* listener) {
  if (listener->daemon != nullptr) {
    // Closes the listening socket and every connection, each reported through OnConnection.
    MHD_stop_daemon(listener->daemon);
    listener->daemon = nullptr;
  }
  // Whatever the daemon did not report still gets its close.
  while (!listener->accepted.empty()) {
    mg_connection* c = listener->accepted.back().get();
    if (!c->closed) {
      c->closed = true;
      --listener->mgr->open_connections;
      if (c->fn != nullptr) c->fn(c, MG_EV_CLOSE, nullptr, c->fn_data);
    }
    listener->accepted.pop_back();
  }
  listener->gone.clear();
  if (listener->fn != nullptr) listener->fn(listener, MG_EV_CLOSE, nullptr, listener->fn_data);
}

// The listening socket for "http://<IPv4>:<port>", or -1 (the reason on standard error).
int OpenListeningSocket(const char* url, uint16_t* bound_port) {
  const std::string text(url);
  const std::string scheme = "http://";
  const size_t colon = text.rfind(':');
  if (text.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos ||
      colon < scheme.size()) {
    std::fprintf(stderr, "mongoose: bad listening URL %s\n", url);
    return -1;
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
    return -1;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "mongoose: socket: %s\n", std::strerror(errno));
    return -1;
  }
  // Lets a listener reopen its port while connections of an earlier one linger in TIME_WAIT; a
  // port another socket listens on still fails to bind.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "mongoose: cannot listen on %s: %s\n", url, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  *bound_port = static_cast<uint16_t>(port);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    *bound_port = ntohs(bound.sin_port);
  }
  return fd;
}

}  // namespace

mg_mgr::mg_mgr() = default;

mg_mgr::~mg_mgr() { mg_mgr_free(this); }

void mg_mgr_init(mg_mgr* mgr) {
  if (mgr == nullptr) return;
  mg_mgr_free(mgr);
  mgr->limits = mg_limits{};
}

mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  if (mgr == nullptr || url == nullptr) return nullptr;
  uint16_t port = 0;
  const int fd = OpenListeningSocket(url, &port);
  if (fd < 0) return nullptr;

  auto listener = std::make_unique<mg_connection>();
  listener->mgr = mgr;
  listener->is_listening = true;
  listener->fn = fn;
  listener->fn_data = fn_data;
  listener->local_port = port;
  mg_connection* raw = listener.get();
  const mg_limits& limits = mgr->limits;
  const unsigned idle_s =
      limits.idle_ms > 0 ? static_cast<unsigned>((limits.idle_ms + 999) / 1000) : 0;
  const size_t pool = limits.max_head_bytes + kPoolBeyondHead;
  // The daemon gets its own descriptor of the socket and closes it when it stops; whether it
  // closes it when it fails to start is not promised, so ours is closed here either way.
  const int daemon_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without an internal thread the daemon only works inside MHD_run, on the polling thread.
  raw->daemon =
      daemon_fd < 0
          ? nullptr
          : MHD_start_daemon(MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_USE_ERROR_LOG, 0,
                             &OnAccept, raw, &OnRequest, raw, MHD_OPTION_LISTEN_SOCKET, daemon_fd,
                             MHD_OPTION_CONNECTION_LIMIT,
                             static_cast<unsigned>(limits.max_connections) + kDaemonConnectionSlack,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                             static_cast<unsigned>(limits.max_connections_per_address),
                             MHD_OPTION_EXTERNAL_LOGGER, &OnLibraryMessage, raw,
                             MHD_OPTION_CONNECTION_TIMEOUT, idle_s,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool, MHD_OPTION_URI_LOG_CALLBACK,
                             &OnRequestLine, raw, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, raw,
                             MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, raw, MHD_OPTION_END);
  ::close(fd);
  if (raw->daemon == nullptr) {
    std::fprintf(stderr, "mongoose: cannot start the HTTP daemon on %s\n", url);
    return nullptr;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(raw->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  raw->epoll_fd = info != nullptr ? info->epoll_fd : -1;
  mgr->listeners.push_back(std::move(listener));
  return raw;
}

void mg_mgr_poll(mg_mgr* mgr, int ms) {
  if (mgr == nullptr) return;
  Clock::duration wait = std::chrono::milliseconds(std::max(ms, 0));
  wait = std::min(wait, Housekeep(mgr));
  std::vector<pollfd> fds;
  fds.reserve(mgr->listeners.size());
  for (const auto& listener : mgr->listeners) {
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (MHD_get_timeout(listener->daemon, &due) == MHD_YES) {
      wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(due));
    }
    if (listener->epoll_fd >= 0) fds.push_back(pollfd{listener->epoll_fd, POLLIN, 0});
  }
  const int timeout = static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero()))
          .count());
  if (::poll(fds.empty() ? nullptr : fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    std::fprintf(stderr, "mongoose: poll: %s\n", std::strerror(errno));
  }
  for (const auto& listener : mgr->listeners) MHD_run(listener->daemon);
  Housekeep(mgr);
  for (const auto& listener : mgr->listeners) listener->gone.clear();
}

void mg_http_reply(mg_connection* c, int status_code, const char* headers, const char* body_fmt,
                   ...) {
  if (c == nullptr || c->is_listening || !c->in_handler || c->replied) return;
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
  c->replied = true;
  c->reply_status = status_code;
  c->reply_headers = headers != nullptr ? headers : "";
  c->reply_body = std::move(body);
}

void mg_mgr_free(mg_mgr* mgr) {
  if (mgr == nullptr) return;
  for (const auto& listener : mgr->listeners) StopListener(listener.get());
  mgr->listeners.clear();
  mgr->open_connections = 0;
}

uint16_t mg_local_port(const mg_connection* c) { return c != nullptr ? c->local_port : 0; }
