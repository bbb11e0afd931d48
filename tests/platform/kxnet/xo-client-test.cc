/*
 * Checks Xo_Client::Init: it makes the client ready and keeps the given web host, a later call
 * replaces the host, and hosts that are not http or https URLs leave Host() empty.
 */
#include "platform/kxnet/xo-client.h"

#include <gtest/gtest.h>

namespace {

TEST(XoClient, InitPreparesTheClientAndKeepsAWebHost) {
  Xo_Client::Init("https://www.xoextendscreen.example");
  EXPECT_TRUE(Xo_Client::IsReady());
  EXPECT_EQ(Xo_Client::Host(), "https://www.xoextendscreen.example");
  // Calling it again only replaces the host.
  Xo_Client::Init("http://127.0.0.1:8080");
  EXPECT_EQ(Xo_Client::Host(), "http://127.0.0.1:8080");
}

TEST(XoClient, RefusesHostsThatAreNotWebUrls) {
  for (const char* host : {"file:///etc/passwd", "ftp://x", "", "www.example.com"}) {
    Xo_Client::Init(host);
    EXPECT_EQ(Xo_Client::Host(), "") << host;
  }
}

}  // namespace
