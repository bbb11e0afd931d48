#pragma once

// The Bonjour publisher: announces one DNS-SD service while it lives.
//
// The application object keeps one publisher alive while the PC may be found and no client is
// connected; deleting it withdraws the service. A publisher that could not register (no DNS-SD
// service, library missing, daemon refusing) is still returned: the PC is then simply not found.
//
// Threads: made and deleted on a thread that runs a Qt event loop (the GUI thread); the daemon's
// answers (the final name after a rename, a refused registration) are read from that loop.

#include <cstddef>
#include <memory>
#include <string>

namespace dnssd {
class DnsSdLibrary;
}

class BonjourServer {
 public:
  virtual ~BonjourServer() = default;

 protected:
  BonjourServer() = default;
  BonjourServer(const BonjourServer&) = delete;
  BonjourServer& operator=(const BonjourServer&) = delete;
};

// The service type under which the host announces itself.
inline constexpr char kBonjourServiceType[] = "_xoextendscreen._tcp";

// DNS-SD instance names are one DNS label: at most this many bytes of UTF-8.
inline constexpr std::size_t kMaxServiceNameBytes = 63;

// `name` cut to kMaxServiceNameBytes bytes without splitting a UTF-8 sequence.
std::string ToServiceName(const std::string& name);

// The `number`th alternative of `name` after a name conflict ("name #2", "name #3", ...; the
// daemons' own form), cut so that the whole stays within kMaxServiceNameBytes.
std::string AlternativeServiceName(const std::string& name, int number);

// Registers `name` (UTF-8; cut by ToServiceName) of type `regtype` in the domain "local" on
// `port` through the process-wide DNS-SD library. Never null.
std::unique_ptr<BonjourServer> CreateBonjourServer(const std::string& name,
                                                   const std::string& regtype, int port);

// The same through a given library, which must outlive the publisher (tests use fakes).
std::unique_ptr<BonjourServer> CreateBonjourServer(const dnssd::DnsSdLibrary& library,
                                                   const std::string& name,
                                                   const std::string& regtype, int port);
