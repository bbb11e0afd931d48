/*
 * Lists the system's network interfaces from getifaddrs, one AdapterInfo per interface name with
 * its first IPv4 address, and describes each from its sysfs folder. The description gives the
 * kind, found from wireless markers, the uevent DEVTYPE or the type attribute, a "Virtual " prefix
 * for software devices not stacked on hardware, and the driver's name. The LAN filter keeps or
 * skips adapters by one predicate, WhyNotLan, so SelectLanAdapters and SkippedLanAdapters split
 * the same list between them. ChooseLocalIp picks from the kept adapters, and NoLanAddressNote
 * words the skipped ones.
 */
#include "core/system/adapter-info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

constexpr char kNoAddress[] = "0.0.0.0";

std::string ReadFirstLine(const std::string& path) {
  // A missing or unreadable file gives an empty string, which matches none of KindOf's type
  // values.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string UeventValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  const std::string prefix = key + "=";
  for (std::string line; std::getline(in, line);) {
    // The first line that starts with "KEY=" wins; no such line, or no file, gives an empty
    // string.
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return {};
}

std::string KindOf(const std::string& dir) {
  // The wireless markers are checked first, so an interface that has them is "Wireless" whatever
  // its DEVTYPE says.
  if (Exists(dir + "/wireless") || Exists(dir + "/phy80211")) return "Wireless";
  const std::string devtype = UeventValue(dir + "/uevent", "DEVTYPE");
  if (devtype == "wlan") return "Wireless";
  if (devtype == "bridge") return "Bridge";
  if (devtype == "vlan") return "VLAN";
  if (devtype == "bond") return "Bond";
  if (devtype == "wwan") return "Mobile broadband";
  // ARPHRD_* values of the kernel's "type" attribute.
  const std::string type = ReadFirstLine(dir + "/type");
  if (type == "1") return "Ethernet";
  if (type == "772") return "Loopback";
  if (type == "512") return "PPP";
  if (type == "768" || type == "769" || type == "776" || type == "778" || type == "823" ||
      type == "65534") {
    return "Tunnel";
  }
  return "Network";
}

bool IsSoftwareDevice(const char* resolved_dir) {
  // Needs a resolved path, as both callers pass, because the /sys/class/net entries are links.
  return std::strstr(resolved_dir, "/devices/virtual/") != nullptr;
}

// Whether one of the interfaces that the interface at resolved_dir is stacked on (a bridge's
// ports, a bond's slaves, a VLAN's parent: the kernel's lower_<name> links) is hardware, directly
// or further down.
bool StackedOnHardware(const std::string& resolved_dir, int depth) {
  constexpr int kMaxDepth = 8;  // stacks are shallow; the bound only guards against loops
  // Depth 0 is the interface itself, so at most nine levels are opened before the answer is false.
  if (depth > kMaxDepth) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(resolved_dir.c_str()), closedir);
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strncmp(entry->d_name, "lower_", 6) != 0) continue;
    char lower[PATH_MAX];
    if (realpath((resolved_dir + "/" + entry->d_name).c_str(), lower) == nullptr) continue;
    // One hardware device anywhere below is enough: a bridge with one software port and one
    // Ethernet port counts as stacked on hardware.
    if (!IsSoftwareDevice(lower) || StackedOnHardware(lower, depth + 1)) return true;
  }
  return false;
}

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string DescribeNetInterface(const std::string& sysfs_net_dir, const std::string& name) {
  const std::string dir = sysfs_net_dir + "/" + name;
  // Software interfaces (loop-back, bridges, veth, tun, hypervisors' host adapters) live under
  // devices/virtual; that is what marks them, as a hypervisor's adapter says so on other systems.
  // One stacked on hardware (a bridge carrying the PC's Ethernet port, as on virtualisation
  // hosts) is the way to the LAN, though, and is not marked.
  bool is_virtual = false;
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) != nullptr) {
    // When realpath fails, the interface is not marked virtual.
    is_virtual = IsSoftwareDevice(resolved) && !StackedOnHardware(resolved, 0);
  }
  std::string description = is_virtual ? "Virtual " : "";
  description += KindOf(dir) + " adapter";
  char driver[PATH_MAX];
  // readlink writes no terminator, so one byte is kept free for the one written below. Only the
  // last part of the link, the driver's folder name, is shown, e.g. " (e1000e)".
  const ssize_t length = readlink((dir + "/device/driver").c_str(), driver, sizeof(driver) - 1);
  if (length > 0) {
    driver[length] = '\0';
    const char* base = std::strrchr(driver, '/');
    description += std::string(" (") + (base != nullptr ? base + 1 : driver) + ")";
  }
  return description;
}

bool AppendAdapters(const ifaddrs* addresses, const std::string& sysfs_net_dir,
                    std::vector<AdapterInfo>& list) {
  std::vector<AdapterInfo> found;
  // Runs parallel to found and records whether that adapter already took an IPv4 address, so that
  // later addresses of the same interface are ignored.
  std::vector<bool> has_address;
  for (const ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto it = std::find_if(found.begin(), found.end(), [entry](const AdapterInfo& adapter) {
      return adapter.adapter_name == entry->ifa_name;
    });
    if (it == found.end()) {
      found.push_back(
          {entry->ifa_name, DescribeNetInterface(sysfs_net_dir, entry->ifa_name), kNoAddress});
      has_address.push_back(false);
      it = found.end() - 1;
    }
    const auto index = static_cast<std::size_t>(it - found.begin());
    if (has_address[index] || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in address{};
    // Copied into a sockaddr_in instead of read through a cast pointer.
    std::memcpy(&address, entry->ifa_addr, sizeof(address));
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr) {
      it->ip_address = text;
      has_address[index] = true;
    }
  }
  // With no interface, `list` is left untouched.
  if (found.empty()) return false;
  list.insert(list.end(), found.begin(), found.end());
  return true;
}

bool GetAdapterList(std::vector<AdapterInfo>& list) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    std::fprintf(stderr, "[system] getifaddrs: %s\n", std::strerror(errno));
    return false;
  }
  // freeifaddrs runs on every return from here.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> addresses(raw, freeifaddrs);
  return AppendAdapters(addresses.get(), "/sys/class/net", list);
}

namespace {

// Why an adapter cannot carry the LAN address, or null when it can.
const char* WhyNotLan(const AdapterInfo& adapter) {
  // The description checks come first, so lo, described as "Virtual Loopback adapter", is skipped
  // as "virtual", not "loop-back".
  const std::string description = Lowered(adapter.description);
  if (description.find("vmware") != std::string::npos) return "VMware";
  if (description.find("virtual") != std::string::npos) return "virtual";
  if (adapter.ip_address == kNoAddress) return "no IPv4 address";
  if (adapter.ip_address == "127.0.0.1") return "loop-back";
  return nullptr;
}

}  // namespace

std::vector<AdapterInfo> SelectLanAdapters(const std::vector<AdapterInfo>& adapters) {
  std::vector<AdapterInfo> kept;
  for (const AdapterInfo& adapter : adapters) {
    if (WhyNotLan(adapter) == nullptr) kept.push_back(adapter);
  }
  return kept;
}

std::vector<SkippedAdapter> SkippedLanAdapters(const std::vector<AdapterInfo>& adapters) {
  std::vector<SkippedAdapter> skipped;
  for (const AdapterInfo& adapter : adapters) {
    if (const char* reason = WhyNotLan(adapter)) skipped.push_back({adapter.adapter_name, reason});
  }
  return skipped;
}

std::string NoLanAddressNote(const std::vector<SkippedAdapter>& skipped) {
  std::string note = "no LAN address found";
  for (size_t i = 0; i < skipped.size(); ++i) {
    // The first entry brings the "; skipped interfaces: " prefix, and each later one a comma.
    note += i == 0 ? "; skipped interfaces: " : ", ";
    note += skipped[i].adapter_name + " (" + skipped[i].reason + ")";
  }
  return note;
}

std::string ChooseLocalIp(const std::vector<AdapterInfo>& candidates) {
  // Compiled once. The pattern is unanchored, so it only asks for three digit groups, each
  // followed by a dot, somewhere in the address.
  static const QRegularExpression kDotted(QStringLiteral("(?:\\d{1,3}\\.){3}"));
  for (const AdapterInfo& candidate : candidates) {
    // A single candidate without that pattern makes the whole result empty.
    if (!kDotted.match(QString::fromStdString(candidate.ip_address)).hasMatch()) return {};
  }
  return candidates.empty() ? std::string() : candidates.front().ip_address;
}
