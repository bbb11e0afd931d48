/*
 * Holds every command connection by its number, in accept order; Admit takes a newcomer in and
 * names the before-hello connections that must go for it, and Find and Take look one up or hand it
 * over.
 */
#include "core/media-server/impl/command-lobby.h"

#include <utility>

namespace media_server {

std::vector<CommandLobby::Displaced> CommandLobby::Admit(
    std::unique_ptr<CommandConnection> connection) {
  std::vector<Displaced> displaced;
  const std::string& address = connection->address();
  uint64_t oldest = 0;
  size_t before_hello = 0;
  for (const auto& entry : connections_) {
    const CommandConnection& other = *entry.second;
    if (other.state() != CommandState::kBeforeHello) continue;
    ++before_hello;
    if (other.address() == address) {
      // Same address: only this one goes, and the count stops here, so the cap below is not
      // checked.
      displaced.push_back({other.id(), "replaced by a newer one from the same address"});
      oldest = 0;
      break;
    }
    // Numbers grow with the accept: the smallest has waited longest.
    if (oldest == 0) oldest = other.id();
  }
  // Example: with 32 before-hello connections from other addresses, the one with the smallest
  // number goes; the newcomer is stored all the same.
  if (displaced.empty() && before_hello >= kMaxBeforeHello && oldest != 0) {
    displaced.push_back({oldest, "its place given to a newer connection"});
  }
  const uint64_t id = connection->id();
  connections_[id] = std::move(connection);
  return displaced;
}

CommandConnection* CommandLobby::Find(uint64_t id) const {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

std::unique_ptr<CommandConnection> CommandLobby::Take(uint64_t id) {
  const auto it = connections_.find(id);
  // An unknown number hands back nothing.
  if (it == connections_.end()) return nullptr;
  std::unique_ptr<CommandConnection> connection = std::move(it->second);
  connections_.erase(it);
  return connection;
}

std::vector<uint64_t> CommandLobby::Ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(connections_.size());
  for (const auto& entry : connections_) ids.push_back(entry.first);
  return ids;
}

}  // namespace media_server
