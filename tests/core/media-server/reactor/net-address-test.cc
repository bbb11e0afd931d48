/*
 * Checks that NetAddress accepts only dotted IPv4 text and leaves every field zero otherwise. It
 * also checks the lengths and text that the default, null-text and numeric-address constructors
 * give. A parameterised table drives the text cases, and one plain test covers the rest.
 */
#include "core/media-server/net-address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace media_server {
namespace {

// One parse case: the input text and what Length and ToIpPort should return, where a length of 0
// marks text that must be refused.
struct TextCase {
  const char* name;
  const char* text;
  int length;
  const char* ip_port;
};

class NetAddressTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(NetAddressTextTest, ParsesOnlyDottedIpv4) {
  const TextCase& c = GetParam();
  NetAddress address(c.text, 11020);
  EXPECT_EQ(address.Length(), c.length);
  EXPECT_EQ(address.ToIpPort(), c.ip_port);
  // A refused text leaves the sockaddr_in zeroed, port included, rather than keeping the 11020
  // passed in.
  if (c.length == 0) {
    EXPECT_EQ(address.SockAddrIn().sin_family, 0);
    EXPECT_EQ(address.SockAddrIn().sin_addr.s_addr, 0u);
    EXPECT_EQ(address.Port(), 0);
  } else {
    EXPECT_EQ(address.SockAddrIn().sin_family, AF_INET);
    EXPECT_EQ(address.Port(), 11020);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NetAddressTextTest,
    testing::Values(TextCase{"Any", "0.0.0.0", 16, "0.0.0.0:11020"},
                    TextCase{"Loopback", "127.0.0.1", 16, "127.0.0.1:11020"},
                    TextCase{"Lan", "192.168.1.255", 16, "192.168.1.255:11020"},
                    TextCase{"Ipv6", "::1", 0, ""},
                    TextCase{"MappedIpv6", "::ffff:127.0.0.1", 0, ""},
                    TextCase{"HostName", "localhost", 0, ""},
                    TextCase{"Incomplete", "1.2.3", 0, ""},
                    TextCase{"OutOfRange", "256.1.1.1", 0, ""}, TextCase{"Empty", "", 0, ""}),
    [](const testing::TestParamInfo<TextCase>& param) { return param.param.name; });

TEST(NetAddressTest, ZeroAddressAndDefaults) {
  NetAddress any("0.0.0.0", 80);
  EXPECT_EQ(any.SockAddrIn().sin_addr.s_addr, 0u);
  EXPECT_EQ(any.SockAddrIn().sin_port, htons(80));

  NetAddress none;
  EXPECT_EQ(none.Length(), 0);
  EXPECT_EQ(none.ToIp(), "");
  EXPECT_EQ(none.ToIpPort(), "");
  EXPECT_EQ(NetAddress(static_cast<const char*>(nullptr), 1).Length(), 0);

  NetAddress loopback(INADDR_LOOPBACK, 65535);
  EXPECT_EQ(loopback.Length(), 16);
  EXPECT_EQ(loopback.ToIpPort(), "127.0.0.1:65535");
  EXPECT_EQ(sizeof(sockaddr_in), 16u);
}

}  // namespace
}  // namespace media_server
