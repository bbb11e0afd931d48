/*
 * Reads and writes the virtual display registry as a line-based text file, and sends requests to
 * the driver host over a Unix control socket. SerializeRegistry and ParseRegistry mirror each
 * other: each display is a "display NAME" block of key lines closed by "end", and the parser
 * rejects the whole text on any unknown key, bad value, nesting or limit overrun. Files are
 * replaced through a temporary file and a rename, so a reader sees either the old file or the new
 * one whole. ReadRegistry lists nothing unless the driver host holds its lock file, so a registry
 * left behind by a stopped host is ignored.
 */
#include "platform/display/display-registry.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/platform-root.h"

namespace display {
namespace {

// Caps keep a corrupt or oversized registry file or control answer from growing memory without
// bound: 64 displays, 64 modes per display, and 1 MiB of file or answer.
constexpr std::size_t kMaxDisplays = 64;
constexpr std::size_t kMaxModes = 64;
constexpr std::size_t kMaxRegistryBytes = 1 << 20;
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Accepts 1 to 200 characters with no space, control character, DEL or '/'.
bool IsToken(const std::string& text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    if (c <= ' ' || c == '/' || c == 0x7F) return false;
  }
  return true;
}

// Only 1 to 31 uppercase letters and digits, so a name can never hold '/' or "..". WriteEdid and
// RemoveEdid rely on this because they use the name as a directory under the registry directory.
bool IsDisplayName(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Produces "W H F O", for example "1920 1080 60 0". ParseMode reads it back from the words that
// follow the key.
std::string ModeText(const Mode& m) {
  return std::to_string(m.width) + " " + std::to_string(m.height) + " " +
         std::to_string(m.frequency) + " " + std::to_string(m.orientation);
}

// Exactly four numbers must follow `first`; a missing or extra word fails. Orientation must be
// 0..3, the DMDO_DEFAULT..DMDO_270 range. For "mode 1920 1080 60 0", the words have size 5 and
// `first` is 1.
std::optional<Mode> ParseMode(const std::vector<std::string>& words, std::size_t first) {
  if (words.size() != first + 4) return std::nullopt;
  auto w = ParseUint(words[first]);
  auto h = ParseUint(words[first + 1]);
  auto f = ParseUint(words[first + 2]);
  auto o = ParseUint(words[first + 3]);
  if (!w || !h || !f || !o || *o > 3) return std::nullopt;
  return Mode{*w, *h, *f, *o};
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Going over the limit returns nothing rather than the text read so far, so a cut-off registry
    // is never parsed.
    if (text.size() > limit) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return text;
}

bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size, mode_t mode) {
  // The data goes to "<path>.tmp" first, then a rename replaces `path`. O_NOFOLLOW refuses a
  // symlink planted at the temporary name.
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    std::fprintf(stderr, "display: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
    return false;
  }
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "display: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The open mode only applies when the file is created, and the umask reduces it. fchmod sets
  // `mode` even when an old temporary file was reused.
  fchmod(fd, mode);
  close(fd);
  // rename replaces the target in one step, so readers never see a half-written file.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "display: cannot replace %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> ParseUint(const std::string& text) {
  // Ten digits at most, with no sign or spaces. They are summed in 64 bits, so 4294967296 is
  // caught as too large instead of wrapping to 0.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool operator==(const Mode& a, const Mode& b) {
  return a.width == b.width && a.height == b.height && a.frequency == b.frequency &&
         a.orientation == b.orientation;
}

std::optional<std::string> RegistryDir() { return win32::EnsurePlatformDir("display"); }
std::optional<std::string> ControlDir() { return win32::EnsurePlatformDir("control"); }

// Runs of spaces yield no empty words, so "a  b " gives ["a", "b"]. The loop runs until `start`
// passes the end, so the last word is kept even with no space after it.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Writes the fields in a fixed order. The "source" line is left out when `source` is empty, and
// the parser then leaves it empty.
std::string SerializeRegistry(const std::vector<VirtualDisplay>& displays) {
  std::string text;
  for (const VirtualDisplay& d : displays) {
    text += "display " + d.name + "\n";
    text += "instance " + d.instance_id + "\n";
    text += "hardware " + d.hardware_id + "\n";
    text += "description " + d.description + "\n";
    text += "registry " + ModeText(d.registry) + "\n";
    text += std::string("attached ") + (d.attached ? "1" : "0") + "\n";
    text += "current " + ModeText(d.current) + "\n";
    if (!d.source.empty()) text += "source " + d.source + "\n";
    for (const Mode& m : d.modes) text += "mode " + ModeText(m) + "\n";
    text += "end\n";
  }
  return text;
}

std::optional<std::vector<VirtualDisplay>> ParseRegistry(const std::string& text) {
  std::vector<VirtualDisplay> displays;
  std::istringstream in(text);
  std::string line;
  // Points into `displays`. emplace_back runs only while no block is open, so a reallocation never
  // leaves this pointer dangling.
  VirtualDisplay* open_display = nullptr;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    // A line with no space yields the whole line as key and an empty `rest`. A bare "display" is
    // then refused by IsDisplayName.
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "display") {
      if (open_display != nullptr || !IsDisplayName(rest) || displays.size() >= kMaxDisplays) {
        return std::nullopt;
      }
      displays.emplace_back();
      open_display = &displays.back();
      open_display->name = rest;
      continue;
    }
    if (open_display == nullptr) return std::nullopt;
    VirtualDisplay& d = *open_display;
    if (key == "end") {
      open_display = nullptr;
    } else if (key == "instance" || key == "hardware") {
      if (!IsToken(rest)) return std::nullopt;
      (key == "instance" ? d.instance_id : d.hardware_id) = rest;
    } else if (key == "description") {
      // A description may hold any characters but is capped at 127 bytes.
      if (rest.size() > 127) return std::nullopt;
      d.description = rest;
    } else if (key == "registry" || key == "current" || key == "mode") {
      // The whole line is split, so the key is word 0 and the mode starts at word 1.
      auto mode = ParseMode(SplitWords(line), 1);
      if (!mode) return std::nullopt;
      if (key == "registry") {
        d.registry = *mode;
      } else if (key == "current") {
        d.current = *mode;
      } else {
        if (d.modes.size() >= kMaxModes) return std::nullopt;
        d.modes.push_back(*mode);
      }
    } else if (key == "source") {
      if (rest != kSourceXOutput && rest != kSourceXMonitor && rest != kSourceGenerated) {
        return std::nullopt;
      }
      d.source = rest;
    } else if (key == "attached") {
      if (rest != "0" && rest != "1") return std::nullopt;
      d.attached = rest == "1";
    } else {
      return std::nullopt;
    }
  }
  // If the last block has no "end", the whole file is rejected.
  if (open_display != nullptr) return std::nullopt;
  return displays;
}

bool WriteRegistry(const std::vector<VirtualDisplay>& displays) {
  auto dir = RegistryDir();
  if (!dir) return false;
  const std::string text = SerializeRegistry(displays);
  return WriteFileAtomically(*dir + "/" + kDevicesFile, text.data(), text.size(), 0640);
}

bool WriteEdid(const std::string& name, const std::vector<uint8_t>& edid) {
  auto dir = RegistryDir();
  if (!dir || !IsDisplayName(name)) return false;
  const std::string folder = *dir + "/" + name;
  // An existing directory is accepted. lstat does not follow symlinks, so it then makes sure the
  // path is a real directory.
  if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return WriteFileAtomically(folder + "/" + kEdidFile, edid.data(), edid.size(), 0644);
}

void RemoveEdid(const std::string& name) {
  auto dir = RegistryDir();
  if (!dir || !IsDisplayName(name)) return;
  const std::string folder = *dir + "/" + name;
  unlink((folder + "/" + kEdidFile).c_str());
  // rmdir only succeeds once the folder is empty, so other files in it keep the folder.
  rmdir(folder.c_str());
}

// The reason is the file's content, and the file's presence is the flag. Clearing counts as
// success when the file is already absent.
bool MarkDriverHostFailed(bool failed, const std::string& why) {
  auto dir = RegistryDir();
  if (!dir) return false;
  const std::string path = *dir + "/" + kHostFailedFile;
  if (failed) return WriteFileAtomically(path, why.data(), why.size(), 0640);
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool DriverHostFailed() {
  auto dir = RegistryDir();
  return dir && access((*dir + "/" + kHostFailedFile).c_str(), F_OK) == 0;
}

// The host counts as running only while someone holds a lock that blocks a shared lock, that is,
// an exclusive lock. A missing lock file means not running. A shared lock obtained here is
// released at once.
bool IsDriverHostRunning() {
  auto dir = ControlDir();
  if (!dir) return false;
  int fd = open((*dir + "/" + kHostLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool running = false;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    running = errno == EWOULDBLOCK;
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return running;
}

std::vector<VirtualDisplay> ReadRegistry() {
  // The lock is checked before reading, so a registry file left after the host stopped is never
  // listed.
  if (!IsDriverHostRunning()) return {};
  auto dir = RegistryDir();
  if (!dir) return {};
  auto text = ReadSmallFile(*dir + "/" + kDevicesFile, kMaxRegistryBytes);
  if (!text) return {};
  auto displays = ParseRegistry(*text);
  if (!displays) {
    std::fprintf(stderr, "display: malformed registry file ignored\n");
    return {};
  }
  return *displays;
}

std::optional<std::vector<std::string>> ControlRequest(const std::string& request, int timeout_ms) {
  // A request must be a single non-empty line no longer than kMaxControlLine. The newline is added
  // here and marks the end of the request.
  if (request.empty() || request.size() > kMaxControlLine ||
      request.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  auto dir = ControlDir();
  if (!dir) return std::nullopt;
  const std::string path = *dir + "/" + kControlSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return std::nullopt;
  }
  // The deadline starts after the connect. `remaining` never goes below 0, so poll times out
  // instead of blocking.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  const std::string line = request + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  std::vector<std::string> lines;
  for (;;) {
    std::size_t newline;
    // Complete lines are taken before the next poll, so lines that arrive in the same chunk as
    // "end" are still returned. Anything after "end" is dropped.
    while ((newline = answer.find('\n')) != std::string::npos) {
      std::string got = answer.substr(0, newline);
      answer.erase(0, newline + 1);
      if (got == "end") {
        close(fd);
        return lines;
      }
      lines.push_back(std::move(got));
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, remaining());
    // After an interrupted poll or recv, the loop retries with the time left recomputed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // Each stored line counts as 64 bytes toward the 1 MiB cap, so many short lines also hit the
    // limit.
    if (answer.size() + lines.size() * 64 > kMaxAnswerBytes) break;
  }
  close(fd);
  // A timeout, a closed connection or an oversized answer all return nothing, never a partial
  // list.
  return std::nullopt;
}

}  // namespace display
