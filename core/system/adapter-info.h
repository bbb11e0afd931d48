#pragma once

// The PC's network adapters with their first IPv4 address, and the choice of the LAN address
// among them. Stateless; callable from any thread (the host calls them on the GUI thread).

#include <string>
#include <vector>

struct ifaddrs;

struct AdapterInfo {
  std::string adapter_name;  // the interface name, e.g. "eth0"
  std::string description;   // from sysfs, e.g. "Ethernet adapter (e1000e)"; software
                             // interfaces say "Virtual ..."
  std::string ip_address;    // first IPv4 address in dotted form, "0.0.0.0" when none
};

// Appends every network interface of the system, in the kernel's order, to `list`. False when
// the list cannot be read or holds no interface.
bool GetAdapterList(std::vector<AdapterInfo>& list);

// The same from a given address list and sysfs folder (normally /sys/class/net).
bool AppendAdapters(const ifaddrs* addresses, const std::string& sysfs_net_dir,
                    std::vector<AdapterInfo>& list);

// A description of interface `name` from its sysfs folder: kind (Ethernet, Wireless, Loopback,
// Bridge, ...), "Virtual " in front for software interfaces that are not stacked on hardware (a
// bridge with a physical port is not virtual), and the kernel driver when known.
std::string DescribeNetInterface(const std::string& sysfs_net_dir, const std::string& name);

// The adapters that may carry the LAN address, in order: not virtual or VMware (by description,
// any letter case), not without an address and not loop-back.
std::vector<AdapterInfo> SelectLanAdapters(const std::vector<AdapterInfo>& adapters);

// An adapter that SelectLanAdapters leaves out, and why: "virtual", "VMware", "no IPv4 address" or
// "loop-back".
struct SkippedAdapter {
  std::string adapter_name;
  std::string reason;
};

// The adapters SelectLanAdapters leaves out, in order.
std::vector<SkippedAdapter> SkippedLanAdapters(const std::vector<AdapterInfo>& adapters);

// A terminal's words for a PC without a LAN address: "no LAN address found; skipped interfaces:
// lo (virtual), wlan0 (no IPv4 address)", or only the first part when nothing was skipped.
std::string NoLanAddressNote(const std::vector<SkippedAdapter>& skipped);

// The LAN address from SelectLanAdapters' result: the first candidate's address when every
// candidate holds a dotted address, else empty.
std::string ChooseLocalIp(const std::vector<AdapterInfo>& candidates);
