/*
 * Reads and writes the driver host's record of the X desktop as a text file of "key value" lines
 * under the platform directory. LoadXDesktopState scans each line, keeps display and xauthority
 * only when IsCleanValue accepts them, and takes a screen line only when all four numbers parse
 * and the size lies within 1..32767. SaveXDesktopState writes the same keys to a temporary file,
 * syncs it and renames it over the record, so a reader sees either the old file or the whole new
 * one.
 */
#include "platform/iddcx/host/x-desktop-state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/win32/platform-root.h"

namespace iddhost {
namespace {

// Empty when the platform directory cannot be made; loading and saving then do nothing.
std::optional<std::string> StateFile() {
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return std::nullopt;
  return *dir + "/x-desktop";
}

// A line break or NUL would split or cut the one-line-per-key format when the value is saved
// again.
bool IsCleanValue(const std::string& text) {
  if (text.empty() || text.size() > 1024) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

}  // namespace

XDesktopState LoadXDesktopState() {
  XDesktopState state;
  if (auto path = StateFile()) {
    std::ifstream in(*path);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = line.substr(0, space);
      const std::string value = line.substr(space + 1);
      if (key == "display" && IsCleanValue(value)) state.display = value;
      if (key == "xauthority" && IsCleanValue(value)) state.xauthority = value;
      if (key == "screen") {
        std::istringstream numbers(value);
        XDesktopState s;
        // For example, "screen 1920 1080 508 286" sets has_screen, while "screen 0 1080 508 286"
        // or a missing fourth number leaves the screen fields as they were; millimetres are not
        // range-checked.
        if (numbers >> s.width >> s.height >> s.mm_width >> s.mm_height && s.width > 0 &&
            s.height > 0 && s.width <= 32767 && s.height <= 32767) {
          state.has_screen = true;
          state.width = s.width;
          state.height = s.height;
          state.mm_width = s.mm_width;
          state.mm_height = s.mm_height;
        }
      }
    }
  }
  return state;
}

void SaveXDesktopState(const XDesktopState& state) {
  auto path = StateFile();
  if (!path) return;
  std::string text;
  if (!state.display.empty()) text += "display " + state.display + "\n";
  if (!state.xauthority.empty()) text += "xauthority " + state.xauthority + "\n";
  if (state.has_screen) {
    text += "screen " + std::to_string(state.width) + " " + std::to_string(state.height) + " " +
            std::to_string(state.mm_width) + " " + std::to_string(state.mm_height) + "\n";
  }
  const std::string temp = *path + ".tmp";
  // With O_NOFOLLOW, the open fails if the temporary path is a symbolic link.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "xo-idd-host: cannot write %s\n", temp.c_str());
    return;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = fsync(fd) == 0;
  close(fd);
  // On any failure the temporary file is removed and the old record stays in place.
  if (!written || !synced || rename(temp.c_str(), path->c_str()) != 0) {
    std::fprintf(stderr, "xo-idd-host: cannot save %s\n", path->c_str());
    unlink(temp.c_str());
  }
}

}  // namespace iddhost
