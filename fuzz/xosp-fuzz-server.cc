#include "fuzz/xosp-fuzz-server.h"

#include <unistd.h>

#include <chrono>
#include <random>

#include "core/media-server/impl/xosp-server.h"
#include "fuzz/fuzz-input.h"

namespace xo_fuzz {

std::unique_ptr<media_server::XoSPServer> StartXoSPServer(
    pp::Abstract_PacketPool* pool, media_server::XoSPServerCallback* callback, uint16_t* port) {
  std::mt19937 rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = static_cast<uint16_t>(20000 + rng() % 40000);
    auto server = media_server::CreateXoSPServer(pool, callback);
    if (server->Start(candidate)) {
      *port = candidate;
      return server;
    }
  }
  Fail("no free command port");
}

}  // namespace xo_fuzz
