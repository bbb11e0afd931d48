// The bridge library's readers of outside text: the configuration file (whatever a user or another
// program left in it) and the value text form. A configuration file either loads its string
// members or is set aside; a value text either is refused or reads to a value whose text reads
// back to the same text.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "platform/kx/interface.h"
#include "platform/kx/value.h"

namespace {

std::string* folder = nullptr;

void WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) xo_fuzz::Fail("cannot write the configuration file");
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  folder = new std::string(xo_fuzz::TemporaryFolder("kx"));
  if (folder->empty()) xo_fuzz::Fail("no temporary folder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = *folder + "/config.json";
  WriteWhole(path, data, size);
  {
    kx::Config config(path);
    bool found = false;
    (void)config.get("", &found);
    (void)config.getBool("autoStart", false, false);
  }
  std::remove((path + ".bad").c_str());

  // The value text stops at its first NUL, as it does for every C caller.
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::Value value;
  if (!value.read(text.c_str())) return 0;
  const std::string written = value.write();
  kx::Value again;
  if (!again.read(written.c_str())) xo_fuzz::Fail("a written value text does not read");
  if (again.write() != written) xo_fuzz::Fail("a written value text reads to another value");
  return 0;
}
