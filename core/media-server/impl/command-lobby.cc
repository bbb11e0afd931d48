#include "core/media-server/impl/command-lobby.h"

#include <algorithm>
#include <utility>

namespace media_server {

namespace {

// Addresses whose last turn is remembered; older ones count as never current.
constexpr size_t kRememberedTurns = 64;

}  // namespace

std::vector<CommandLobby::Displaced> CommandLobby::Admit(
    std::unique_ptr<CommandConnection> connection) {
  std::vector<Displaced> displaced;
  const std::string& address = connection->address();
  uint64_t oldest = 0;
  for (const auto& entry : connections_) {
    const CommandConnection& other = *entry.second;
    if (other.state() != CommandState::kBeforeHello) continue;
    if (other.address() == address) {
      displaced.push_back({other.id(), "replaced by a newer one from the same address"});
      oldest = 0;
      break;
    }
    // Numbers grow with the accept: the smallest has waited longest.
    if (oldest == 0) oldest = other.id();
  }
  if (displaced.empty() && waiting() >= kMaxWaiting && oldest != 0) {
    displaced.push_back({oldest, "its place given to a newer connection"});
  }
  const uint64_t id = connection->id();
  connections_[id] = std::move(connection);
  return displaced;
}

bool CommandLobby::Enqueue(uint64_t id, std::vector<Displaced>* displaced) {
  CommandConnection* connection = Find(id);
  if (connection == nullptr) return false;
  const std::string& address = connection->address();
  auto place = line_.end();
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (Find(*it)->address() == address) {
      place = it;
      displaced->push_back({*it, "replaced in line by a newer hello from the same address"});
      break;
    }
  }
  if (place == line_.end() && line_.size() >= kMaxLine) {
    // The one in line whose address had its turn most recently.
    auto latest = line_.begin();
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (TurnOf(Find(*it)->address()) > TurnOf(Find(*latest)->address())) latest = it;
    }
    if (TurnOf(Find(*latest)->address()) <= TurnOf(address)) return false;
    displaced->push_back({*latest, "its place in line given to a device that had no turn since"});
    line_.erase(latest);
    line_.push_back(id);
  } else if (place != line_.end()) {
    *place = id;
  } else {
    line_.push_back(id);
  }
  connection->set_state(CommandState::kInLine);
  return true;
}

CommandConnection* CommandLobby::Find(uint64_t id) {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

std::unique_ptr<CommandConnection> CommandLobby::Take(uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return nullptr;
  std::unique_ptr<CommandConnection> connection = std::move(it->second);
  connections_.erase(it);
  line_.erase(std::remove(line_.begin(), line_.end(), id), line_.end());
  return connection;
}

std::unique_ptr<CommandConnection> CommandLobby::PopLine() {
  if (line_.empty()) return nullptr;
  return Take(line_.front());
}

std::vector<uint64_t> CommandLobby::Ids() const {
  std::vector<uint64_t> ids;
  for (const auto& entry : connections_) ids.push_back(entry.first);
  return ids;
}

void CommandLobby::MarkCurrent(const std::string& address) {
  turns_[address] = ++turn_;
  if (turns_.size() <= kRememberedTurns) return;
  const auto oldest =
      std::min_element(turns_.begin(), turns_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  turns_.erase(oldest);
}

uint64_t CommandLobby::TurnOf(const std::string& address) const {
  const auto it = turns_.find(address);
  return it == turns_.end() ? 0 : it->second;
}

}  // namespace media_server
