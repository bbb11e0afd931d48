#pragma once

// DeviceLine: the devices whose hello was answered and that wait to be let in, in the order of
// their first hellos, with what each address may still get.
//
// A place is one per address and keeps its number (the session it becomes) and its waiting time
// for as long as it stays: a newer hello from its address takes it over, and a device that left
// (its connection went) keeps it, away, for XoSPServer::kReturnMs, so a reconnect neither loses
// its turn nor restarts its count. Refused or timed-out addresses get no place for
// XoSPServer::kBackoffMs; an address whose session ended within XoSPServer::kRecentSessionMs
// gets a place even in a full line, where the place held longest gives way: a stranger holding
// every place cannot keep out the device that was just using the PC.
//
// Times are the caller's clock, in milliseconds. No lock of its own: the server's lock guards it.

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
  struct Place {
    uint64_t session = 0;
    std::string address;
    HelloMessage hello;  // the latest hello from its address
    int64_t waiting_since_ms = 0;
    uint64_t connection = 0;  // the command connection that holds it; 0 while away
    int64_t away_since_ms = 0;
  };

  // What a hello from an address would get.
  enum class Verdict {
    kPlace,      // a place: its own, a new one, or one that gives way
    kBackedOff,  // refused or timed out a moment ago
    kFull,
  };

  // What taking a place did.
  struct Taken {
    uint64_t session = 0;
    bool is_new = false;
    uint64_t displaced = 0;  // the older connection from its address, which must go
    std::optional<Place> gave_way;
  };

  DeviceLine() = default;
  DeviceLine(const DeviceLine&) = delete;
  DeviceLine& operator=(const DeviceLine&) = delete;

  Verdict Check(const std::string& address, int64_t now_ms);
  // After Check said kPlace: `connection` takes its address's place, or a new one numbered
  // `connection` at the end of the line.
  Taken Take(const std::string& address, uint64_t connection, const HelloMessage& hello,
             int64_t now_ms);
  // The connection went: its place (when it still holds one) stays, away. False when it held
  // none.
  bool Leave(uint64_t connection, int64_t now_ms);
  std::optional<Place> Remove(uint64_t session);
  // Away places whose device did not come back in time, taken out of the line.
  std::vector<Place> Expire(int64_t now_ms);

  const Place* Find(uint64_t session) const;
  // The present place that has waited longest and may be opened (not a hello query).
  const Place* NextOpenable() const;
  // When the next away place runs out; nothing while none is away.
  std::optional<int64_t> NextExpiry() const;
  std::vector<WaitingDevice> Devices() const;
  static WaitingDevice Describe(const Place& place);

  void BackOff(const std::string& address, int64_t now_ms);
  void SessionEnded(const std::string& address, int64_t now_ms);

 private:
  // Forgets the times that no longer matter, so the maps hold only addresses seen lately.
  void Prune(int64_t now_ms);

  std::vector<Place> places_;
  std::map<std::string, int64_t> backed_off_since_;
  std::map<std::string, int64_t> session_ended_at_;
};

}  // namespace media_server
