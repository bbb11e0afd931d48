#pragma once

// CommandLobby: every command connection of the stream server, and the places of those that have
// not said hello.
//
// Places before the hello: one per address (a device's newer attempt is the one it waits on) and
// kMaxBeforeHello in all; when they are full, the one that has waited longest gives its place to
// the newcomer, so connections that never say hello cannot keep out a device that says it at once.
// The places of devices whose hello was answered are the line's (DeviceLine), not the lobby's.
//
// Threads: loop thread only, except Find, which other threads may call while holding the server's
// lock (the loop thread adds and takes connections under that lock).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/media-server/impl/command-connection.h"

namespace media_server {

class CommandLobby final {
 public:
  static constexpr size_t kMaxBeforeHello = 32;

  CommandLobby() = default;
  CommandLobby(const CommandLobby&) = delete;
  CommandLobby& operator=(const CommandLobby&) = delete;

  // A connection that gives up its place to a newcomer, and why.
  struct Displaced {
    uint64_t id;
    const char* why;
  };

  // Takes a new connection (before its hello) in; returns the ones that must go for it.
  std::vector<Displaced> Admit(std::unique_ptr<CommandConnection> connection);
  CommandConnection* Find(uint64_t id) const;
  std::unique_ptr<CommandConnection> Take(uint64_t id);
  // Every connection's number, oldest first.
  std::vector<uint64_t> Ids() const;

 private:
  std::map<uint64_t, std::unique_ptr<CommandConnection>> connections_;
};

}  // namespace media_server
