/*
 * Loads the configuration store's JSON file into memory at construction and writes it back on
 * flush. Load reads just over 16 MiB at most, parses a flat JSON object and keeps only its string
 * members; an unparsable file is renamed aside with a ".bad" suffix. set and remove change the
 * in-memory map under mutex_ and bump generation_. flush compares generation_ with
 * written_generation_, copies the map and hands the copy to WriteFile outside mutex_. WriteFile
 * writes a pid-suffixed temporary file, syncs it and renames it over the store, and Load first
 * deletes any such temporaries that a crash left behind.
 */
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/kx/folders.h"
#include "platform/kx/interface.h"
#include "platform/kx/log.h"

namespace kx {
namespace {

// 16u << 20 is 16 MiB; a larger file is treated as unreadable rather than parsed.
constexpr std::size_t kMaxConfigFileBytes = 16u << 20;

// The part before the last '/': "a/b.json" gives "a", "/b.json" gives "/" rather than an empty
// string, and a bare "b.json" gives the current folder ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// write may store fewer bytes than asked, so this loops until all are stored. A call interrupted
// before storing anything (EINTR) is retried; any other error returns false with errno left for
// the caller's message.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Removes temporary files that a write interrupted by a crash left behind.
void RemoveLeftovers(const std::string& file_path) {
  const std::string folder = FolderOf(file_path);
  const std::string prefix = file_path.substr(file_path.rfind('/') + 1) + ".tmp.";
  // A folder that cannot be opened is skipped silently, and any leftovers in it stay.
  if (auto* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
        unlinkat(dirfd(dir), entry->d_name, 0);
      }
    }
    closedir(dir);
  }
}

}  // namespace

// mkdir -p with mode 0700 for the folders it makes.
bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  std::size_t pos = 0;
  // Each prefix ending before a '/' is made in turn: for "/a/b", the search from index 1 yields
  // "/a", then find returns npos and substr takes all of "/a/b", which ends the loop.
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST when a plain file has the name, so the final stat checks that the
  // whole path really is a folder.
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loading here means values_ holds the file's strings (or nothing) from the start. generation_
// stays 0, so a flush right after loading writes nothing.
Config::Config(std::string file_path, Logger* logger)
    : file_path_(std::move(file_path)), logger_(logger) {
  Load();
}

// Without a logger, a function-local Logger with an empty folder is used; it writes to standard
// error only and is shared by every Config that has no logger.
Logger& Config::Log() {
  if (logger_ != nullptr) return *logger_;
  static Logger stderr_only{std::string()};
  return stderr_only;
}

Config::~Config() = default;

void Config::Load() {
  // Temporaries from crashed writes are removed before reading, so they never pile up across runs.
  RemoveLeftovers(file_path_);
  const int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is the normal first run: it is not logged, and the store starts empty.
  if (fd < 0) {
    if (errno != ENOENT)
      XO_LOG_TO_(&Log(), kLogWarning, "W", "cannot open %s: %s", file_path_.c_str(),
                 std::strerror(errno));
    return;
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Reading stops once more than the limit is gathered; the size test below then turns this into
    // the unreadable case.
    if (bytes.size() > kMaxConfigFileBytes) break;
  }
  ::close(fd);
  Json::CharReaderBuilder builder;
  // Caps the nesting depth the parser accepts; a deeper document fails to parse.
  builder["stackLimit"] = 16;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool ok = false;
  // The parser may report failure by exception as well as by result; both paths leave ok false.
  try {
    ok = bytes.size() <= kMaxConfigFileBytes &&
         reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors) &&
         root.isObject();
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!ok) {
    // Keep the unreadable file for inspection; the store starts empty.
    const std::string aside = file_path_ + ".bad";
    // rename replaces an earlier ".bad" file of the same name.
    std::rename(file_path_.c_str(), aside.c_str());
    XO_LOG_TO_(&Log(), kLogError, "E", "configuration %s unreadable (%s); moved to %s",
               file_path_.c_str(), errors.c_str(), aside.c_str());
    return;
  }
  // Only string members are kept; numbers, booleans and nested values are dropped and are gone
  // from the file after the next write. generation_ is not bumped, because memory now matches the
  // file.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& key : root.getMemberNames()) {
    const Json::Value& v = root[key];
    if (v.isString()) values_[key] = v.asString();
  }
}

// Storing an equal value leaves generation_ unchanged, so flush does not rewrite an unchanged
// file.
bool Config::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it != values_.end() && it->second == value) return true;
  values_[key] = value;
  ++generation_;
  return true;
}

std::string Config::get(const std::string& key, bool* found) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (found != nullptr) *found = it != values_.end();
  return it == values_.end() ? std::string() : it->second;
}

bool Config::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a real removal marks the store as changed; an absent key gives false.
  if (values_.erase(key) == 0) return false;
  ++generation_;
  return true;
}

bool Config::flush() {
  // write_mutex_ keeps two flushes from writing at once. mutex_ is held only while the map is
  // copied, so set and get keep working during the disk write.
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::map<std::string, std::string> snapshot;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ == written_generation_) return true;
    snapshot = values_;
    generation = generation_;
  }
  if (!WriteFile(snapshot)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Records the copied generation, not the current one. A set that lands during the write leaves
  // generation_ ahead, so the next flush writes again. A failed write records nothing, so the next
  // flush retries.
  written_generation_ = generation;
  return true;
}

bool Config::WriteFile(const std::map<std::string, std::string>& values) {
  const std::string folder = FolderOf(file_path_);
  if (!MakeFolders(folder)) {
    XO_LOG_TO_(&Log(), kLogError, "E", "cannot create configuration folder %s: %s", folder.c_str(),
               std::strerror(errno));
    return false;
  }
  Json::Value root(Json::objectValue);
  // std::map iterates in key order, so equal contents always produce the same file text.
  for (const auto& [key, value] : values) root[key] = value;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  const std::string text = Json::writeString(builder, root) + "\n";

  // The pid suffix keeps two processes from sharing a temporary and matches the prefix
  // RemoveLeftovers looks for.
  const std::string temp = file_path_ + ".tmp." + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary's name; O_TRUNC empties a leftover from
  // the same pid.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    XO_LOG_TO_(&Log(), kLogError, "E", "cannot create %s: %s", temp.c_str(), std::strerror(errno));
    return false;
  }
  // O_CREAT honours the umask only when it creates; a file left by an earlier run is fixed too.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  // errno is saved before close can change it, so the message reports the failure of fchmod, write
  // or fsync.
  const int saved_errno = errno;
  ok = (::close(fd) == 0) && ok;
  // If only rename failed, errno is the rename's. Either way the temporary is deleted and the old
  // file stays intact.
  if (!ok || ::rename(temp.c_str(), file_path_.c_str()) != 0) {
    XO_LOG_TO_(&Log(), kLogError, "E", "cannot write %s: %s", file_path_.c_str(),
               std::strerror(ok ? errno : saved_errno));
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folder's fsync result is ignored, because the new file is already in place at this point.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace kx
