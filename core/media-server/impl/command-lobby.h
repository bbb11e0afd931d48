#pragma once

// CommandLobby: the command connections that are not the current client's: those waiting for
// their hello, and the line of devices whose hello was answered while another client is current.
// It decides who keeps a place; the server closes whom it names.
//
// Places before the hello: one per address (a device's newer attempt is the one it waits on) and
// a few in all; when they are full, the one that has waited longest gives its place to the
// newcomer, so connections that never say hello cannot keep a device out that says it at once.
//
// The line: one place per address (a newer hello takes the older one's place in the line) and a
// few in all. When the line is full, a newcomer takes the place of the one in line whose address
// was current most recently, when that is more recent than the newcomer's own turn (never counts
// as longest ago); otherwise the newcomer is turned away. So strangers who come back again and
// again cannot push out a device that has not had its turn, and a device that has not had one
// cannot be pushed out by those who had.
//
// Threads: loop thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/media-server/impl/command-connection.h"

namespace media_server {

class CommandLobby final {
 public:
  static constexpr size_t kMaxWaiting = 4;
  static constexpr size_t kMaxLine = 4;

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
  // Moves a connection that waits for its hello into the line, as kInLine. False when the line
  // has no place for it (it stays where it was); otherwise `displaced` may name one that lost its
  // place in the line.
  bool Enqueue(uint64_t id, std::vector<Displaced>* displaced);

  CommandConnection* Find(uint64_t id);
  // Takes it out, from the waiting ones or from the line.
  std::unique_ptr<CommandConnection> Take(uint64_t id);
  // The front of the line; null when the line is empty.
  std::unique_ptr<CommandConnection> PopLine();
  // Every connection, so the owner can close them.
  std::vector<uint64_t> Ids() const;

  // Records that a device at `address` becomes current now.
  void MarkCurrent(const std::string& address);

  size_t waiting() const { return connections_.size() - line_.size(); }
  size_t line() const { return line_.size(); }

 private:
  // The turn at which `address` was last current; 0 for never.
  uint64_t TurnOf(const std::string& address) const;

  std::map<uint64_t, std::unique_ptr<CommandConnection>> connections_;
  std::deque<uint64_t> line_;
  // The last turn of the addresses that were current most recently (a few dozen are kept).
  std::map<std::string, uint64_t> turns_;
  uint64_t turn_ = 0;
};

}  // namespace media_server
