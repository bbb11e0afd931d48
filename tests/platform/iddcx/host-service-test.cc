// What reaches the driver host's control socket as a session to follow is data: a local display
// and an authority file of the host's own user, or the request is refused.
#include "platform/iddcx/host/host-service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(HostServiceTest, ASessionIsALocalDisplayAndAnAuthorityFileOfTheHostsUser) {
  char pattern[] = "/tmp/xo-host-service-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/Xauthority";
  std::ofstream(file) << "cookie";
  ASSERT_EQ(symlink(file.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  std::ofstream(dir + "/with space") << "cookie";

  struct Case {
    std::string request;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"session :0", true},
      {"session :12.0 " + file, true},
      {"session unix:3 " + file, true},
      {"session :1 " + dir + "/with space", true},  // the rest of the line is the path
      {"session", false},
      {"session localhost:10.0 " + file, false},  // another host would get the cookie
      {"session 10.0.0.1:0", false},
      {"session :", false},
      {"session :0.", false},
      {"session :0;reboot", false},
      {"session :1234567", false},
      {"session :0 relative/Xauthority", false},
      {"session :0 " + dir + "/missing", false},
      {"session :0 " + dir + "/link", false},
      {"session :0 " + dir + "/folder", false},
  };
  iddhost::HostService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::vector<std::string> answer = service.Handle(c.request);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer.front() == "ok", c.accepted) << answer.front();
  }
  // A file of another user is refused too (the test may run as root; the file is handed away).
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_NE(service.Handle("session :0 " + file).front(), "ok");
  }
  fs::remove_all(dir);
}

}  // namespace
