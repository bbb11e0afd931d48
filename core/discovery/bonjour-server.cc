#include "core/discovery/bonjour-server.h"

#include "core/discovery/bonjour-server-impl.h"
#include "platform/dnssd/dns-sd-library.h"

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

namespace {

std::string CutToBytes(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  // Back off over the continuation bytes of a sequence that the limit would split (at most three
  // in valid UTF-8); its lead byte then starts the part that is dropped.
  const std::size_t lowest = end >= 3 ? end - 3 : 0;
  while (end > lowest && end > 0 && IsContinuationByte(name[end])) --end;
  return name.substr(0, end);
}

}  // namespace

std::string ToServiceName(const std::string& name) {
  return CutToBytes(name, kMaxServiceNameBytes);
}

std::string AlternativeServiceName(const std::string& name, int number) {
  const std::string suffix = " #" + std::to_string(number);
  return CutToBytes(name, kMaxServiceNameBytes - suffix.size()) + suffix;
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
