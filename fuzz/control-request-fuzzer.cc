// Bytes sent to the driver host's control socket, in chunks, then the sending side closed: the
// host's control server must hand its request handler exactly the first line (when it ends within
// the line bound) and answer with the handler's lines and "end", or close without an answer. The
// handler is the host's own, apart from add-device, which would load the library the line names:
// for that request the fuzzer checks the words it would be given instead.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz-input.h"
#include "fuzz/temporary-folder.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/host/control-server.h"
#include "platform/iddcx/host/host-service.h"

namespace {

iddhost::HostService* service = nullptr;
iddhost::ControlServer* server = nullptr;
std::string* folder = nullptr;
std::string* socket_path = nullptr;
std::mutex handled_mu;
std::vector<std::string>* handled = nullptr;

std::optional<uint32_t> ReferenceUint(const std::string& word) {
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::vector<std::string> Handle(const std::string& request) {
  {
    std::lock_guard<std::mutex> lock(handled_mu);
    handled->push_back(request);
  }
  const std::vector<std::string> words = display::SplitWords(request);
  std::string joined;
  for (const std::string& word : words) {
    if (word.empty() || word.find(' ') != std::string::npos) xo_fuzz::Fail("a word is not one");
    if (display::ParseUint(word) != ReferenceUint(word)) xo_fuzz::Fail("a number reads wrong");
    joined += (joined.empty() ? "" : " ") + word;
  }
  std::string squeezed;
  for (const char c : request) {
    if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
    squeezed.push_back(c);
  }
  if (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  if (joined != squeezed) xo_fuzz::Fail("the words do not make the line");
  if (!words.empty() && words[0] == "add-device") return {"add-device not run"};
  return service->Handle(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  folder = new std::string(xo_fuzz::TemporaryFolder("control"));
  if (folder->empty()) xo_fuzz::Fail("no temporary folder");
  ::setenv("XO_PLATFORM_ROOT", folder->c_str(), 1);
  ::unsetenv("XO_IDD_TEST_HOOKS");
  handled = new std::vector<std::string>();
  service = new iddhost::HostService();
  server = new iddhost::ControlServer(&Handle);
  socket_path = new std::string(*folder + "/control");
  if (!server->Start(*socket_path)) xo_fuzz::Fail("the control server does not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const xo_fuzz::ChunkedStream input = xo_fuzz::ReadChunkedStream(data, size);
  {
    std::lock_guard<std::mutex> lock(handled_mu);
    handled->clear();
  }
  const int fd = xo_fuzz::ConnectLocal(*socket_path, 0);
  for (const std::string& chunk : input.chunks) {
    // The server stops reading once it has its line or gives up: the rest may not be taken.
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  const size_t newline = input.stream.find('\n');
  const bool served = newline != std::string::npos && newline <= display::kMaxControlLine;
  std::lock_guard<std::mutex> lock(handled_mu);
  if (!served) {
    if (!handled->empty() || !answer.empty()) xo_fuzz::Fail("a request without its line served");
    return 0;
  }
  if (handled->size() != 1 || (*handled)[0] != input.stream.substr(0, newline)) {
    xo_fuzz::Fail("the handler did not get the first line");
  }
  if (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "end\n") != 0) {
    xo_fuzz::Fail("the answer does not end with end");
  }
  return 0;
}
