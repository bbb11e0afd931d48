// io::HttpServer: the network test's HTTP listener. It listens on one port of every IPv4
// interface and answers every request, whatever its method, path or body, with status 200 and
// the page its callback gives.
//
// Owns the networking kit's event manager (and through it the listener and every connection).
// It has no thread of its own: construction, Start, Poll (and inside it every call of the
// callback) and destruction all run on the owner's thread, the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct mg_mgr;
struct mg_connection;

namespace io {

// The owner's side: gives the page. Called on the owner's thread, inside HttpServer::Poll.
class HttpServerCallback {
 public:
  // The reply body, UTF-8 bytes, sent as they are.
  virtual std::string GetRespondMsg() = 0;

 protected:
  virtual ~HttpServerCallback() = default;
};

class HttpServer final {
 public:
  // callback: borrowed, may be null (every request then gets an empty page); the owner keeps it
  // alive as long as this server.
  explicit HttpServer(HttpServerCallback* callback);
  // Closes the listener and every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on port of 0.0.0.0. True when it listens. Called at most once; after a
  // false the object is only destroyed (the owner tries another port with a new one).
  bool Start(uint16_t port);
  // One turn of the event loop, waiting at most ms milliseconds. Always true.
  bool Poll(int ms);

  // The port the listener is bound to (useful after Start(0)); 0 while not listening.
  uint16_t port() const { return port_; }

 private:
  static void HandleEvent(mg_connection* connection, int event, void* event_data, void* user);

  HttpServerCallback* callback_;
  std::unique_ptr<mg_mgr> mgr_;  // null until Start
  uint16_t port_ = 0;
};

}  // namespace io
