/*
 * Writes formatted log lines to stderr and to an append-only file in a given folder, each output
 * with its own level threshold read from the environment. log() formats the message and hands it
 * to Write(), which holds the mutex while writing both outputs and while rotating the file. The
 * constructor opens the file once and records its current size. Write() keeps that count up to
 * date and, past 8 MiB, renames the file to a .1 sibling and carries on in a fresh one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kx/folders.h"
#include "platform/kx/interface.h"

namespace kx {
namespace {

constexpr uint64_t kMaxLogFileBytes = 8u << 20;  // then the file moves to .1 and starts anew
constexpr char kLogFileName[] = "XoExtendScreen.log";

// An unset or empty variable, or a value outside 0..kLogDebug, gives def; atoi turns non-numeric
// text into 0, so "abc" yields level 0.
int LevelFromEnv(const char* name, int def) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return def;
  const int v = std::atoi(text);
  return v >= 0 && v <= kLogDebug ? v : def;
}

// Loops because write() may take only part of the buffer; EINTR retries, while any other error or
// a zero return gives up silently and drops the rest of the line.
void WriteFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Logger::Logger(std::string log_dir)
    : log_dir_(std::move(log_dir)),
      file_level_(LevelFromEnv("XO_LOG_LEVEL", kLogDebug)),
      stderr_level_(LevelFromEnv("XO_LOG_STDERR_LEVEL", kLogInfo)) {
  // An empty folder means stderr only: fd_ stays negative and Write() skips the file.
  if (log_dir_.empty()) return;
  if (!MakeFolders(log_dir_)) {
    std::fprintf(stderr, "kx: cannot create log folder %s: %s\n", log_dir_.c_str(),
                 std::strerror(errno));
    return;
  }
  // O_NOFOLLOW refuses a symbolic link at the log path, and O_APPEND keeps the lines from earlier
  // runs.
  fd_ = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    std::fprintf(stderr, "kx: cannot open log file %s: %s\n", logFile().c_str(),
                 std::strerror(errno));
    return;
  }
  struct stat st {};
  // Starting from the existing size makes rotation count the bytes already on disk, so a 7 MiB
  // file left from before rotates after about 1 MiB more.
  if (::fstat(fd_, &st) == 0) file_bytes_ = static_cast<uint64_t>(st.st_size);
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Logger::logFile() const {
  return log_dir_.empty() ? std::string() : log_dir_ + "/" + kLogFileName;
}

void Logger::log(int level, const char* /*tag*/, const char* format, ...) {
  // Returns before any formatting when neither output would take this level; tag is not used.
  if (format == nullptr || (level > file_level_ && level > stderr_level_)) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The copy is needed because the first vsnprintf consumes args, and a second pass over the same
  // list would be undefined.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string line;
  if (n < 0) {
    va_end(copy);
    return;
  }
  // vsnprintf returns the full length even when it truncates. A 700-byte message gives n = 700,
  // which does not fit the 512-byte buffer, so it is formatted again into a 701-byte vector.
  if (static_cast<std::size_t>(n) < sizeof small) {
    line.assign(small, static_cast<std::size_t>(n));
  } else {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, copy);
    line.assign(big.data(), static_cast<std::size_t>(n));
  }
  va_end(copy);
  Write(level, line);
}

void Logger::Write(int level, const std::string& line) {
  // One lock covers both outputs and the rotation, so lines from different threads never
  // interleave and file_bytes_ stays consistent.
  std::lock_guard<std::mutex> lock(mutex_);
  if (level <= stderr_level_) WriteFully(STDERR_FILENO, line.data(), line.size());
  if (level > file_level_ || fd_ < 0) return;
  // Rotation happens before the line that would cross the limit, and rename replaces any previous
  // .1 file.
  if (file_bytes_ + line.size() > kMaxLogFileBytes) {
    const std::string old = logFile() + ".1";
    ::rename(logFile().c_str(), old.c_str());
    const int fd =
        ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // If the fresh file cannot be opened, the old descriptor is kept and writing goes on there.
    if (fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      file_bytes_ = 0;
    }
  }
  WriteFully(fd_, line.data(), line.size());
  file_bytes_ += line.size();
}

}  // namespace kx
