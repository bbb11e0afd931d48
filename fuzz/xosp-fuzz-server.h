// The stream server a fuzz target talks to for its whole run.
#pragma once

#include <cstdint>
#include <memory>

namespace media_server {
class XoSPServer;
class XoSPServerCallback;
}  // namespace media_server
namespace pp {
class Abstract_PacketPool;
}

namespace xo_fuzz {

// A started server on a free command port (*port), tried at random so that parallel runs each
// find their own; a finding when none is free. `pool` and `callback` must outlive it.
std::unique_ptr<media_server::XoSPServer> StartXoSPServer(
    pp::Abstract_PacketPool* pool, media_server::XoSPServerCallback* callback, uint16_t* port);

}  // namespace xo_fuzz
