#include "core/media-server/impl/device-line.h"

#include <algorithm>
#include <utility>

#include "core/media-server/protocol/xosp-message.h"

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
  }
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
  }
  return "?";
}

DeviceLine::Verdict DeviceLine::Check(const std::string& address, int64_t now_ms) {
  Prune(now_ms);
  if (backed_off_since_.count(address) != 0) return Verdict::kBackedOff;
  for (const Place& place : places_) {
    if (place.address == address) return Verdict::kPlace;
  }
  if (places_.size() < XoSPServer::kMaxWaiting) return Verdict::kPlace;
  return session_ended_at_.count(address) != 0 && !places_.empty() ? Verdict::kPlace
                                                                   : Verdict::kFull;
}

DeviceLine::Taken DeviceLine::Take(const std::string& address, uint64_t connection,
                                   const HelloMessage& hello, int64_t now_ms) {
  Taken taken;
  for (Place& place : places_) {
    if (place.address != address) continue;
    taken.session = place.session;
    taken.displaced = place.connection;
    place.connection = connection;
    place.away_since_ms = 0;
    place.hello = hello;
    return taken;
  }
  if (places_.size() >= XoSPServer::kMaxWaiting && !places_.empty()) {
    taken.gave_way = std::move(places_.front());
    places_.erase(places_.begin());
  }
  Place place;
  place.session = connection;
  place.address = address;
  place.hello = hello;
  place.waiting_since_ms = now_ms;
  place.connection = connection;
  places_.push_back(std::move(place));
  taken.session = connection;
  taken.is_new = true;
  return taken;
}

bool DeviceLine::Leave(uint64_t connection, int64_t now_ms) {
  if (connection == 0) return false;
  for (Place& place : places_) {
    if (place.connection != connection) continue;
    place.connection = 0;
    place.away_since_ms = now_ms;
    return true;
  }
  return false;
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
  const auto gone = [now_ms](const Place& place) {
    return place.connection == 0 && now_ms - place.away_since_ms >= XoSPServer::kReturnMs;
  };
  for (const Place& place : places_) {
    if (gone(place)) expired.push_back(place);
  }
  places_.erase(std::remove_if(places_.begin(), places_.end(), gone), places_.end());
  return expired;
}

const DeviceLine::Place* DeviceLine::Find(uint64_t session) const {
  for (const Place& place : places_) {
    if (place.session == session) return &place;
  }
  return nullptr;
}

const DeviceLine::Place* DeviceLine::NextOpenable() const {
  for (const Place& place : places_) {
    if (place.connection != 0 && place.hello.type == kHello) return &place;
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
  device.present = place.connection != 0;
  return device;
}

void DeviceLine::BackOff(const std::string& address, int64_t now_ms) {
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
