#include "core/discovery/bonjour-server.h"

#include "core/discovery/bonjour-server-impl.h"
#include "platform/dnssd/dns-sd-library.h"

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string ToServiceName(const std::string& name) {
  if (name.size() <= kMaxServiceNameBytes) return name;
  std::size_t end = kMaxServiceNameBytes;
  // Back off over the continuation bytes of a sequence that the limit would split (at most three
  // in valid UTF-8); its lead byte then starts the part that is dropped.
  const std::size_t lowest = end - 3;
  while (end > lowest && IsContinuationByte(name[end])) --end;
  return name.substr(0, end);
}

std::unique_ptr<BonjourServer> CreateBonjourServer(const std::string& name,
                                                   const std::string& regtype, int port) {
  return CreateBonjourServer(dnssd::DnsSdLibrary::System(), name, regtype, port);
}

std::unique_ptr<BonjourServer> CreateBonjourServer(const dnssd::DnsSdLibrary& library,
                                                   const std::string& name,
                                                   const std::string& regtype, int port) {
  return std::make_unique<BonjourServerImpl>(library, name, regtype, port);
}
