// The stand-in DNS-SD library as a test sees it: Install() loads it before the host first asks
// for the library, Live() lists what is announced at the moment.
//
// Threads: the GUI thread of the test (the host announces from there).
#pragma once

#include <string>
#include <vector>

namespace fake_dnssd {

struct Announcement {
  std::string regtype;
  int port = 0;

  bool operator==(const Announcement& other) const {
    return regtype == other.regtype && port == other.port;
  }
};

// Loads the stand-in under the real library's name; false (with the reason on stderr) when it
// cannot be loaded. Must run before anything in the process loads the DNS-SD library.
bool Install();

// The live announcements, oldest first.
std::vector<Announcement> Live();

}  // namespace fake_dnssd
