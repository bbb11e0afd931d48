#pragma once

// DeviceLine: the devices whose hello was answered and that wait to be let in, in the order of
// their first hellos, with what each address may still get.
//
// A place is one per address and keeps its turn (its waiting time) for as long as it stays; its
// occupant is the one connection that holds it now, and its session number names that occupant
// alone. A newer hello from its address is a new occupant (a new session number, the same turn);
// the one it replaces departs. A device that left keeps its place, away, for
// XoSPServer::kReturnMs, kMaxReturns times at most: a reconnect keeps its turn, an address that
// says hello and leaves again and again does not. When every place is taken, a present newcomer
// takes the place that has been away longest; an address whose session ended within
// XoSPServer::kRecentSessionMs takes the place held longest when none is away: strangers holding
// every place cannot keep out the device that was just using the PC. Refused or timed-out
// addresses get no place for XoSPServer::kBackoffMs.
//
// Times are the caller's clock, in milliseconds. No lock of its own: the server's line lock
// guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/media-server/impl/command-connection.h"
#include "core/media-server/impl/xosp-server.h"

namespace media_server {

class DeviceLine final {
 public:
  // How often a place is kept for the return of a device that left.
  static constexpr int kMaxReturns = 2;

  struct Place {
    uint64_t session = 0;  // its occupant's: changes with every hello that takes the place
    std::string address;
    HelloMessage hello;  // its occupant's hello
    int64_t waiting_since_ms = 0;
    uint64_t connection = 0;  // the command connection that holds it; 0 while away
    int64_t away_since_ms = 0;
    int returns = 0;  // how often a hello took it back while it was away
  };

  // What a hello from an address would get.
  enum class Verdict {
    kPlace,      // a place: its address's, a new one, or one that gives way
    kBackedOff,  // refused or timed out a moment ago
    kFull,
  };

  // What taking a place did.
  struct Taken {
    uint64_t session = 0;
    uint64_t replaced = 0;   // the previous occupant's session, which departs; 0 when none
    uint64_t displaced = 0;  // the previous occupant's connection, which must go; 0 when none
    std::optional<Place> gave_way;
  };

  // What a connection that went left behind.
  enum class Left {
    kNothing,  // it held no place
    kAway,     // its place is kept for its return
    kGone,     // its place went (it was kept often enough)
  };

  DeviceLine() = default;
  DeviceLine(const DeviceLine&) = delete;
  DeviceLine& operator=(const DeviceLine&) = delete;

  Verdict Check(const std::string& address, int64_t now_ms);
  // After Check said kPlace: `connection` becomes the occupant, numbered `connection`, of its
  // address's place, or of a new one at the end of the line.
  Taken Take(const std::string& address, uint64_t connection, const HelloMessage& hello,
             int64_t now_ms);
  // The connection went: its place (when it still holds one) stays, away, or goes (`*gone`).
  Left Leave(uint64_t connection, int64_t now_ms, std::optional<Place>* gone);
  std::optional<Place> Remove(uint64_t session);
  // Away places whose device did not come back in time, taken out of the line.
  std::vector<Place> Expire(int64_t now_ms);

  const Place* Find(uint64_t session) const;
  // The present place that has waited longest.
  const Place* NextOpenable() const;
  // When the next away place runs out; nothing while none is away.
  std::optional<int64_t> NextExpiry() const;
  std::vector<WaitingDevice> Devices() const;
  static WaitingDevice Describe(const Place& place);

  void BackOff(const std::string& address, int64_t now_ms);
  void SessionEnded(const std::string& address, int64_t now_ms);

 private:
  // The away place that has been away longest; end() when none is away.
  std::vector<Place>::iterator LongestAway();
  // Forgets the times that no longer matter, so the maps hold only addresses seen lately.
  void Prune(int64_t now_ms);

  std::vector<Place> places_;
  std::map<std::string, int64_t> backed_off_since_;
  std::map<std::string, int64_t> session_ended_at_;
};

}  // namespace media_server
