// A small HTTP/1.1 listener kit with an event-manager API: mg_mgr_init, mg_http_listen,
// mg_mgr_poll, mg_http_reply and mg_mgr_free. The protocol work (parsing, framing, chunked
// bodies, keep-alive, writing the replies) is libmicrohttpd's, run in its external-poll mode.
//
// The manager owns its listeners and, through them, every accepted connection. It has no thread
// of its own: all socket work, and every call of an event handler, happens inside mg_mgr_poll on
// the caller's thread. A manager and its connections are used from one thread only.
//
// Untrusted input is bounded per connection: the request head (request line and headers), the
// number of header lines, the body, and the idle time; a request must also be complete within
// request_ms of its first byte. A request that breaks a bound, or that cannot be parsed, is
// answered by the kit itself with a 4xx status and the connection is closed after that answer;
// the handler never sees it (a body that comes in chunks is answered 413 as soon as it outgrows its
// bound, and the rest of it is read and dropped). The number of open connections per manager is
// bounded too, and so is their number from any one peer address: a connection beyond the bound of
// its address is accepted and closed at once. A newcomer that finds every place taken gets one
// all the same, so that a few peers holding connections cannot keep others out: the connection
// idle longest (no byte of a request pending: a kept-alive one between requests, or a silent one)
// is closed for it; with none idle, the request arriving longest on the peer address that holds
// the most connections is answered 503 and closed, when that address holds at least two more than
// the newcomer's. Only when neither applies is the newcomer closed at once.
//
// Handlers get MG_EV_ACCEPT when a connection arrives, MG_EV_HTTP_MSG (ev_data: a
// mg_http_message valid only during the call) for every complete request, in arrival order, and
// MG_EV_CLOSE when a connection goes, including in mg_mgr_free. A handler answers a request by
// calling mg_http_reply on the connection it was given, once; a request left unanswered gets 500.
// Nothing else of the kit may be called from a handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Event numbers given to handlers.
enum {
  MG_EV_ACCEPT = 5,    // ev_data: null
  MG_EV_CLOSE = 8,     // ev_data: null
  MG_EV_HTTP_MSG = 9,  // ev_data: mg_http_message*
};

// A view of bytes owned by someone else; not NUL-terminated.
struct mg_str {
  const char* ptr;
  size_t len;
};

inline constexpr int MG_MAX_HTTP_HEADERS = 40;

struct mg_http_header {
  mg_str name;
  mg_str value;
};

// One parsed request. Every view is valid only while the handler runs. Unused header slots have a
// null name.
struct mg_http_message {
  mg_str method;
  mg_str uri;    // the path as sent (not decoded), without the query
  mg_str query;  // after '?', as sent; empty when there is none
  mg_str proto;  // "HTTP/1.1" or "HTTP/1.0"
  mg_http_header headers[MG_MAX_HTTP_HEADERS];
  mg_str body;  // de-chunked when the request came in chunks
};

struct mg_connection;
struct mg_mgr;

// A handler: connection, event number, event data, the user data given to mg_http_listen.
typedef void (*mg_event_handler_t)(mg_connection* c, int ev, void* ev_data, void* fn_data);

// The bounds a manager applies; mg_mgr_init sets the defaults, the owner may change them before
// mg_http_listen.
struct mg_limits {
  size_t max_head_bytes = 8 * 1024;       // request line + headers + blank line
  int max_headers = MG_MAX_HTTP_HEADERS;  // header lines per request, at most 40
  size_t max_body_bytes = 64 * 1024;      // a request body, after de-chunking
  size_t max_connections = 64;            // accepted connections open at once
  // Of those, from one peer address: one peer cannot hold every slot. A browser opens up to six
  // to one host. 0: no such bound.
  size_t max_connections_per_address = 6;
  int idle_ms = 30000;     // no byte in or out for this long closes (whole seconds, rounded up)
  int request_ms = 10000;  // a started request must be complete within this
};

struct mg_mgr {
  mg_mgr();
  // Closes whatever mg_mgr_free has not closed yet.
  ~mg_mgr();
  mg_mgr(const mg_mgr&) = delete;
  mg_mgr& operator=(const mg_mgr&) = delete;

  mg_limits limits;
  // The listeners, in creation order; owned. Accepted connections are owned by their listener.
  std::vector<std::unique_ptr<mg_connection>> listeners;
  size_t open_connections = 0;
};

// Prepares an empty manager with the default limits.
void mg_mgr_init(mg_mgr* mgr);

// Opens a listening TCP socket for the URL "http://<IPv4 address>:<port>" (port 0: any free
// port). Returns the listening connection, owned by the manager, or null when the URL is bad or
// the address cannot be bound (port taken); the reason goes to standard error.
mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// One turn: waits at most ms milliseconds (0: not at all) for socket events, then accepts,
// reads, answers, sends and closes what is due, calling the handlers.
void mg_mgr_poll(mg_mgr* mgr, int ms);

// Answers the request being handled on c: the status line, the extra header lines `headers`
// (each ending in "\r\n"; "" or null for none), a Content-Length header and the body formatted
// from body_fmt as printf does. Only the first call per request counts.
void mg_http_reply(mg_connection* c, int status_code, const char* headers, const char* body_fmt,
                   ...) __attribute__((format(printf, 4, 5)));

// Closes every connection (handlers get MG_EV_CLOSE) and empties the manager.
void mg_mgr_free(mg_mgr* mgr);

// The local port a connection is bound to (for a listener opened on port 0); 0 when unknown.
uint16_t mg_local_port(const mg_connection* c);
