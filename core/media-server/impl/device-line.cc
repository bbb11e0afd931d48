/*
 * Keeps the line of answered devices in a vector in first-hello order, plus two maps of
 * per-address times. Check decides from them whether a hello gets a place and Take then fills one.
 * Leave, Expire and Remove take occupants or places out, while the const queries read the line.
 */
#include "core/media-server/impl/device-line.h"

#include <algorithm>
#include <utility>


namespace media_server {

const char* DepartureText(Departure why) {
  switch (why) {
    case Departure::kLeft:
      return "left";
    case Departure::kRefused:
      return "refused";
    case Departure::kTimedOut:
      return "timed out";
    case Departure::kClosed:
      return "closed by the host";
    case Departure::kGaveWay:
      return "gave way";
    case Departure::kReplaced:
      return "replaced";
  }
  // Reached only for a value outside the enum.
  return "?";
}

const char* OpenResultText(OpenResult result) {
  switch (result) {
    case OpenResult::kOpened:
      return "opened";
    case OpenResult::kNotWaiting:
      return "not waiting";
    case OpenResult::kAway:
      return "away";
    case OpenResult::kAnotherOpen:
      return "another session is open";
    case OpenResult::kNobodyWaits:
      return "nobody waits";
    case OpenResult::kStopping:
      return "stopping";
  }
  return "?";
}

DeviceLine::Verdict DeviceLine::Check(const std::string& address, int64_t now_ms) {
  // Stale back-off and recent-session times are forgotten first, so they cannot decide this
  // verdict.
  Prune(now_ms);
  if (backed_off_since_.count(address) != 0) return Verdict::kBackedOff;
  // Room is left, or an away place can be given to this present newcomer.
  if (places_.size() < XoSPServer::kMaxWaiting || LongestAway() != places_.end()) {
    return Verdict::kPlace;
  }
  for (const Place& place : places_) {
    if (place.address == address) return Verdict::kPlace;
  }
  // A full line of present places still takes an address whose session just ended: Take then gives
  // it the first place, the one held longest.
  return session_ended_at_.count(address) != 0 && !places_.empty() ? Verdict::kPlace
                                                                   : Verdict::kFull;
}

DeviceLine::Taken DeviceLine::Take(const std::string& address, uint64_t connection,
                                   const HelloMessage& hello, int64_t now_ms) {
  Taken taken;
  taken.session = connection;
  for (Place& place : places_) {
    if (place.address != address) continue;
    taken.replaced = place.session;
    taken.displaced = place.connection;
    // Taking back an away place counts as a return; replacing a present occupant does not, and
    // that occupant's connection is reported as displaced.
    if (place.connection == 0) ++place.returns;
    place.session = connection;
    place.connection = connection;
    // waiting_since_ms is left alone, so the place keeps its turn.
    place.away_since_ms = 0;
    place.hello = hello;
    return taken;
  }
  if (places_.size() >= XoSPServer::kMaxWaiting && !places_.empty()) {
    // The newcomer is here; a device that left may never come back.
    auto giving = LongestAway();
    // No place is away: the front of the line, held longest, gives way.
    if (giving == places_.end()) giving = places_.begin();
    taken.gave_way = std::move(*giving);
    places_.erase(giving);
  }
  Place place;
  place.session = connection;
  place.address = address;
  place.hello = hello;
  place.waiting_since_ms = now_ms;
  place.connection = connection;
  places_.push_back(std::move(place));
  return taken;
}

DeviceLine::Left DeviceLine::Leave(uint64_t connection, int64_t now_ms,
                                   std::optional<Place>* gone) {
  // 0 marks an away place, so it must not match one.
  if (connection == 0) return Left::kNothing;
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    if (it->connection != connection) continue;
    // Example: a place taken back twice has returns 2, reaches kMaxReturns, and goes instead of
    // waiting again.
    if (it->returns >= kMaxReturns) {
      *gone = std::move(*it);
      places_.erase(it);
      return Left::kGone;
    }
    it->connection = 0;
    it->away_since_ms = now_ms;
    return Left::kAway;
  }
  return Left::kNothing;
}

std::vector<DeviceLine::Place>::iterator DeviceLine::LongestAway() {
  auto longest = places_.end();
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    if (it->connection != 0) continue;
    // Strict less-than keeps the earlier place on equal times.
    if (longest == places_.end() || it->away_since_ms < longest->away_since_ms) longest = it;
  }
  return longest;
}

std::optional<DeviceLine::Place> DeviceLine::Remove(uint64_t session) {
  const auto it = std::find_if(places_.begin(), places_.end(),
                               [session](const Place& place) { return place.session == session; });
  if (it == places_.end()) return std::nullopt;
  Place place = std::move(*it);
  places_.erase(it);
  return place;
}

std::vector<DeviceLine::Place> DeviceLine::Expire(int64_t now_ms) {
  std::vector<Place> expired;
  // Same test as NextExpiry's time: a place away since t goes once now_ms reaches t plus
  // kReturnMs.
  const auto gone = [now_ms](const Place& place) {
    return place.connection == 0 && now_ms - place.away_since_ms >= XoSPServer::kReturnMs;
  };
  for (const Place& place : places_) {
    if (gone(place)) expired.push_back(place);
  }
  // Copied out first, then erased with the same test, so the remaining places keep their order.
  places_.erase(std::remove_if(places_.begin(), places_.end(), gone), places_.end());
  return expired;
}

const DeviceLine::Place* DeviceLine::Find(uint64_t session) const {
  for (const Place& place : places_) {
    // The pointer lives in the vector and lasts only until the line next changes.
    if (place.session == session) return &place;
  }
  return nullptr;
}

const DeviceLine::Place* DeviceLine::NextOpenable() const {
  for (const Place& place : places_) {
    // Away places are skipped; the first present one in line order has waited longest.
    if (place.connection != 0) return &place;
  }
  return nullptr;
}

std::optional<int64_t> DeviceLine::NextExpiry() const {
  std::optional<int64_t> next;
  for (const Place& place : places_) {
    if (place.connection != 0) continue;
    const int64_t at = place.away_since_ms + XoSPServer::kReturnMs;
    if (!next || at < *next) next = at;
  }
  return next;
}

std::vector<WaitingDevice> DeviceLine::Devices() const {
  std::vector<WaitingDevice> devices;
  devices.reserve(places_.size());
  for (const Place& place : places_) devices.push_back(Describe(place));
  return devices;
}

WaitingDevice DeviceLine::Describe(const Place& place) {
  WaitingDevice device;
  device.session = place.session;
  device.name = place.hello.name;
  device.address = place.address;
  device.width = place.hello.width;
  device.height = place.hello.height;
  device.fps = place.hello.fps;
  device.waiting_since_ms = place.waiting_since_ms;
  // Present means a connection holds the place now; away places are listed too.
  device.present = place.connection != 0;
  return device;
}

void DeviceLine::BackOff(const std::string& address, int64_t now_ms) {
  // A repeated address overwrites its time, so the latest event counts.
  backed_off_since_[address] = now_ms;
}

void DeviceLine::SessionEnded(const std::string& address, int64_t now_ms) {
  session_ended_at_[address] = now_ms;
}

void DeviceLine::Prune(int64_t now_ms) {
  for (auto it = backed_off_since_.begin(); it != backed_off_since_.end();) {
    it =
        now_ms - it->second >= XoSPServer::kBackoffMs ? backed_off_since_.erase(it) : std::next(it);
  }
  for (auto it = session_ended_at_.begin(); it != session_ended_at_.end();) {
    it = now_ms - it->second >= XoSPServer::kRecentSessionMs ? session_ended_at_.erase(it)
                                                             : std::next(it);
  }
}

}  // namespace media_server
