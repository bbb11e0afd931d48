// The stream server a fuzz target talks to for its whole run, on a network of the process's own.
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

// Moves the process into a network namespace of its own whose one interface is loopback (up),
// once; later calls do nothing. The servers listen on every interface, so this is what keeps
// them off the machine's real ones and their ports private to the run. Call it before any thread
// starts (a namespace is a thread's, inherited by the threads it makes); a finding when no
// namespace can be made.
void UseLoopbackOnlyNetwork();

// A started server on a free command port (*port), tried at random, on the loopback-only
// network; a finding when none is free. `pool` and `callback` must outlive it.
std::unique_ptr<media_server::XoSPServer> StartXoSPServer(
    pp::Abstract_PacketPool* pool, media_server::XoSPServerCallback* callback, uint16_t* port);

}  // namespace xo_fuzz
