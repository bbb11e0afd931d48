/*
 * Checks how interfaces become adapter entries and how the LAN address is picked. SysfsFixture
 * builds a throwaway sysfs tree in /tmp, with class/net links into devices/, driver links and
 * lower_ links between stacked interfaces. AddressList builds an ifaddrs chain like the one
 * getifaddrs returns. Tests feed both to DescribeNetInterface and AppendAdapters, then filter the
 * result with SelectLanAdapters, ChooseLocalIp, SkippedLanAdapters and NoLanAddressNote. One test
 * reads the real machine through GetAdapterList.
 */
#include "core/system/adapter-info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

// Found by argument-dependent lookup, so beside AdapterInfo in the global namespace.
static bool operator==(const AdapterInfo& a, const AdapterInfo& b) {
  // All three fields take part, so EXPECT_EQ on whole vectors checks every entry's name,
  // description and address, and their order.
  return a.adapter_name == b.adapter_name && a.description == b.description &&
         a.ip_address == b.ip_address;
}

// Lets gtest print a mismatching AdapterInfo as its three fields instead of raw bytes.
static std::ostream& operator<<(std::ostream& os, const AdapterInfo& a) {
  return os << "{" << a.adapter_name << ", " << a.description << ", " << a.ip_address << "}";
}

namespace {

namespace fs = std::filesystem;

// A sysfs tree laid out as the kernel lays it out: class/net/<name> links into devices/.
class SysfsFixture {
 public:
  // Builds the whole tree up front, so every test that makes a fixture sees the same interfaces.
  SysfsFixture() {
    // mkdtemp rewrites the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/xo-sysfs-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "class/net");
    // PCI Ethernet with a driver.
    Device("eth0", "devices/pci0000:00/0000:00:03.0", "1", "INTERFACE=eth0\nIFINDEX=2\n", "e1000e");
    // Wireless card.
    Device("wlp2s0", "devices/pci0000:00/0000:02:00.0", "1", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n",
           "iwlwifi");
    // Gives the wireless interface a phy80211 directory under its own net directory, in addition
    // to its DEVTYPE=wlan uevent line.
    fs::create_directories(root_ / "devices/pci0000:00/0000:02:00.0/net/wlp2s0/phy80211");
    // Software interfaces.
    Device("lo", "devices/virtual", "772", "INTERFACE=lo\n", "");
    Device("docker0", "devices/virtual", "1", "DEVTYPE=bridge\nINTERFACE=docker0\n", "");
    Device("veth1a2b", "devices/virtual", "1", "INTERFACE=veth1a2b\n", "");
    Device("tun0", "devices/virtual", "65534", "DEVTYPE=tun\nINTERFACE=tun0\n", "");
    // Bridges: a hypervisor's over its guests' tap devices only, and one carrying the Ethernet
    // port, also through a bond.
    Device("vnet0", "devices/virtual", "1", "DEVTYPE=tap\nINTERFACE=vnet0\n", "");
    // virbr0 is stacked only on a tap and a veth, and the test expects "Virtual Bridge adapter"
    // for it, while br0 over eth0 is expected as plain "Bridge adapter".
    Device("virbr0", "devices/virtual", "1", "DEVTYPE=bridge\nINTERFACE=virbr0\n", "");
    Lower("virbr0", "vnet0");
    Lower("virbr0", "veth1a2b");
    Device("br0", "devices/virtual", "1", "DEVTYPE=bridge\nINTERFACE=br0\n", "");
    Lower("br0", "vnet0");
    Lower("br0", "eth0");
    // br1 reaches eth0 only through bond0, and it is still expected as "Bridge adapter", so the
    // lower links are followed more than one level down.
    Device("bond0", "devices/virtual", "1", "DEVTYPE=bond\nINTERFACE=bond0\n", "");
    Lower("bond0", "eth0");
    Device("br1", "devices/virtual", "1", "DEVTYPE=bridge\nINTERFACE=br1\n", "");
    Lower("br1", "bond0");
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~SysfsFixture() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The directory handed to the functions under test in place of the real class/net.
  std::string net_dir() const { return (root_ / "class/net").string(); }

 private:
  // Writes the interface's type and uevent files. An empty driver marks a software interface: no
  // device or driver links are made.
  void Device(const std::string& name, const std::string& parent, const std::string& type,
              const std::string& uevent, const std::string& driver) {
    const fs::path dir = root_ / parent / "net" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "uevent") << uevent;
    if (!driver.empty()) {
      // net/<name>/device is the PCI function, whose driver links into bus/.
      const fs::path driver_dir = root_ / "bus/pci/drivers" / driver;
      fs::create_directories(driver_dir);
      // For eth0 this links devices/pci0000:00/0000:00:03.0/net/eth0/device to the PCI function
      // directory, and that directory's driver link to bus/pci/drivers/e1000e.
      fs::create_symlink(root_ / parent, dir / "device");
      fs::create_symlink(driver_dir, root_ / parent / "driver");
    }
    // A relative link, as the kernel makes it: class/net/lo points to
    // ../../devices/virtual/net/lo, which resolves from inside class/net.
    fs::create_symlink(fs::path("../..") / parent / "net" / name, root_ / "class/net" / name);
  }

  // The kernel's link from an interface to one it is stacked on: <upper>/lower_<lower>.
  void Lower(const std::string& upper, const std::string& lower) {
    // canonical resolves both class/net links, so the lower_ link lands in the upper interface's
    // real directory and points at the lower one's real directory. Both interfaces must already
    // exist, or canonical throws.
    fs::create_directory_symlink(fs::canonical(root_ / "class/net" / lower),
                                 fs::canonical(root_ / "class/net" / upper) / ("lower_" + lower));
  }

  // The temporary root made by mkdtemp. The destructor removes it with everything below it.
  fs::path root_;
};

// Each interface's expected description. gone0 has no directory at all and falls back to the
// generic "Network adapter".
TEST(AdapterInfoTest, DescriptionsComeFromSysfs) {
  SysfsFixture sysfs;
  struct Case {
    const char* name;
    const char* description;
  };
  for (const Case& c :
       {Case{"eth0", "Ethernet adapter (e1000e)"}, Case{"wlp2s0", "Wireless adapter (iwlwifi)"},
        Case{"lo", "Virtual Loopback adapter"}, Case{"docker0", "Virtual Bridge adapter"},
        Case{"veth1a2b", "Virtual Ethernet adapter"}, Case{"tun0", "Virtual Tunnel adapter"},
        Case{"virbr0", "Virtual Bridge adapter"}, Case{"br0", "Bridge adapter"},
        Case{"bond0", "Bond adapter"}, Case{"br1", "Bridge adapter"},
        Case{"gone0", "Network adapter"}}) {
    // Streams the interface name so a failing case says which one it was.
    EXPECT_EQ(DescribeNetInterface(sysfs.net_dir(), c.name), c.description) << c.name;
  }
}

// An ifaddrs chain as getifaddrs returns it: several entries per interface, any family.
class AddressList {
 public:
  // Stores the name pointer, not a copy, so the string has to outlive the list. String literals
  // do. Every entry gets a sockaddr_in whatever its family, and only an IPv4 string fills its
  // address.
  void Add(const char* name, int family, const char* ipv4 = nullptr) {
    // emplace_back with no arguments value-initializes the struct, so ifa_next and every other
    // field start out null or zero.
    ifaddrs& entry = entries_.emplace_back();
    entry.ifa_name = const_cast<char*>(name);
    // A zeroed sockaddr_in: without an ipv4 string, its address stays 0.0.0.0.
    sockaddr_in& address = addresses_.emplace_back();
    address.sin_family = static_cast<sa_family_t>(family);
    if (ipv4 != nullptr) inet_pton(AF_INET, ipv4, &address.sin_addr);
    entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
    // Links the previous entry to this one. A deque never moves its existing elements on
    // emplace_back, so pointers taken earlier stay valid.
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
  }
  // An empty list gives a null head, as when there are no interfaces.
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> addresses_;
};

TEST(AdapterInfoTest, EachInterfaceOnceWithItsFirstIpv4Address) {
  SysfsFixture sysfs;
  AddressList addresses;
  addresses.Add("lo", AF_PACKET);
  addresses.Add("eth0", AF_PACKET);
  addresses.Add("wlp2s0", AF_PACKET);
  addresses.Add("lo", AF_INET, "127.0.0.1");
  addresses.Add("eth0", AF_INET6);
  addresses.Add("eth0", AF_INET, "192.168.1.20");
  addresses.Add("eth0", AF_INET, "10.0.0.5");

  // A non-empty list shows that AppendAdapters appends after existing entries and keeps them.
  std::vector<AdapterInfo> list = {{"kept", "already there", "1.2.3.4"}};
  ASSERT_TRUE(AppendAdapters(addresses.head(), sysfs.net_dir(), list));
  const std::vector<AdapterInfo> expected = {
      {"kept", "already there", "1.2.3.4"},
      {"lo", "Virtual Loopback adapter", "127.0.0.1"},
      {"eth0", "Ethernet adapter (e1000e)", "192.168.1.20"},
      {"wlp2s0", "Wireless adapter (iwlwifi)", "0.0.0.0"},
  };
  EXPECT_EQ(list, expected);

  std::vector<AdapterInfo> empty;
  // A null chain fails and leaves the list as it was.
  EXPECT_FALSE(AppendAdapters(nullptr, sysfs.net_dir(), empty));
  EXPECT_TRUE(empty.empty());
}

// Runs against the host's real interfaces and sysfs, so it relies on the machine having a loopback
// interface named lo.
TEST(AdapterInfoTest, SystemListHasTheLoopbackInterface) {
  std::vector<AdapterInfo> list;
  ASSERT_TRUE(GetAdapterList(list));
  bool found = false;
  for (const AdapterInfo& adapter : list) {
    if (adapter.adapter_name != "lo") continue;
    found = true;
    EXPECT_EQ(adapter.ip_address, "127.0.0.1");
    EXPECT_EQ(adapter.description, "Virtual Loopback adapter");
  }
  EXPECT_TRUE(found);
}

// eth0 carries no IPv4 address as br0's port. docker0 and virbr0 are virtual and lo is loopback,
// which leaves br0 as the only LAN adapter.
TEST(AdapterInfoTest, BridgeCarryingTheEthernetPortIsTheLanAdapter) {
  SysfsFixture sysfs;
  AddressList addresses;
  addresses.Add("lo", AF_INET, "127.0.0.1");
  addresses.Add("eth0", AF_PACKET);  // a bridge port has no address of its own
  addresses.Add("docker0", AF_INET, "172.17.0.1");
  addresses.Add("virbr0", AF_INET, "192.168.122.1");
  addresses.Add("br0", AF_INET, "192.168.1.20");
  std::vector<AdapterInfo> list;
  ASSERT_TRUE(AppendAdapters(addresses.head(), sysfs.net_dir(), list));
  const std::vector<AdapterInfo> kept = SelectLanAdapters(list);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].adapter_name, "br0");
  EXPECT_EQ(ChooseLocalIp(kept), "192.168.1.20");
}

TEST(AdapterInfoTest, LanAdaptersSkipVirtualUnaddressedAndLoopback) {
  const std::vector<AdapterInfo> adapters = {
      {"vmnet8", "VMware Virtual Ethernet Adapter for VMnet8", "192.168.80.1"},
      {"vEthernet", "Hyper-V VIRTUAL Ethernet Adapter", "172.20.0.1"},
      {"vmx", "vmware network", "192.168.5.5"},
      {"docker0", "Virtual Bridge adapter", "172.17.0.1"},
      {"lo", "Loopback adapter", "127.0.0.1"},
      {"eth1", "Ethernet adapter (r8169)", "0.0.0.0"},
      {"eth0", "Ethernet adapter (e1000e)", "192.168.1.20"},
      {"wlan0", "Wireless adapter (iwlwifi)", "10.0.0.7"},
  };
  const std::vector<AdapterInfo> kept = SelectLanAdapters(adapters);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].adapter_name, "eth0");
  EXPECT_EQ(kept[1].adapter_name, "wlan0");
  EXPECT_EQ(ChooseLocalIp(kept), "192.168.1.20");
  // The rest, each with the reason a user is told.
  EXPECT_EQ(NoLanAddressNote(SkippedLanAdapters(adapters)),
            "no LAN address found; skipped interfaces: vmnet8 (VMware), vEthernet (virtual), "
            "vmx (VMware), docker0 (virtual), lo (loop-back), eth1 (no IPv4 address)");
  // With nothing skipped, the note is the bare first sentence.
  EXPECT_EQ(NoLanAddressNote(SkippedLanAdapters(kept)), "no LAN address found");
}

// ChooseLocalIp returns the first candidate's address only when every candidate is a dotted IPv4
// address. An empty list, an IPv6 address or an unparseable string anywhere gives an empty string.
TEST(AdapterInfoTest, LocalIpNeedsEveryCandidateDotted) {
  struct Case {
    std::vector<const char*> addresses;
    const char* chosen;
  };
  for (const Case& c :
       {Case{{}, ""}, Case{{"192.168.1.20"}, "192.168.1.20"},
        Case{{"10.0.0.7", "192.168.1.20"}, "10.0.0.7"}, Case{{"10.0.0.7", "fe80::1"}, ""},
        Case{{"not an address", "10.0.0.7"}, ""}}) {
    std::vector<AdapterInfo> candidates;
    for (const char* address : c.addresses) candidates.push_back({"if", "Ethernet", address});
    EXPECT_EQ(ChooseLocalIp(candidates), c.chosen);
  }
}

}  // namespace
