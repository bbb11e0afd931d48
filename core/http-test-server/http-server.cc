#include "core/http-test-server/http-server.h"

#include <climits>
#include <cstdio>

#include "platform/mongoose/mongoose.h"

namespace io {

HttpServer::HttpServer(HttpServerCallback* callback) : callback_(callback) {}

HttpServer::~HttpServer() {
  if (mgr_ != nullptr) {
    mg_mgr_free(mgr_.get());
    mgr_.reset();
  }
}

bool HttpServer::Start(uint16_t port) {
  mgr_ = std::make_unique<mg_mgr>();
  mg_mgr_init(mgr_.get());
  char url[32];
  std::snprintf(url, sizeof url, "http://0.0.0.0:%d", static_cast<int>(port));
  mg_connection* listener = mg_http_listen(mgr_.get(), url, &HttpServer::HandleEvent, this);
  if (listener == nullptr) return false;
  port_ = mg_local_port(listener);
  return true;
}

bool HttpServer::Poll(int ms) {
  if (mgr_ != nullptr) mg_mgr_poll(mgr_.get(), ms);
  return true;
}

void HttpServer::HandleEvent(mg_connection* connection, int event, void* /*event_data*/,
                             void* user) {
  if (event != MG_EV_HTTP_MSG) return;
  auto* self = static_cast<HttpServer*>(user);
  if (self->callback_ == nullptr) {
    mg_http_reply(connection, 200, "", "%s", "");
    return;
  }
  const std::string body = self->callback_->GetRespondMsg();
  std::fprintf(stderr, "reply respond msg: %s", body.c_str());
  // The page goes out as data, never as a format; a page larger than a printf length would be
  // cut, so it is refused instead of being sent short.
  if (body.size() > static_cast<size_t>(INT_MAX)) {
    mg_http_reply(connection, 500, "", "%s", "");
    return;
  }
  mg_http_reply(connection, 200, "", "%.*s", static_cast<int>(body.size()), body.data());
}

}  // namespace io
