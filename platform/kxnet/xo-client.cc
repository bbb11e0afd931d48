/*
 * Downloads over http or https with libcurl, either into a caller-supplied write callback or into
 * a file. Init() runs curl_global_init once under g_mutex and stores the host, and Run() refuses
 * to start a transfer until that call has succeeded. Both downLoad overloads fill a Transfer,
 * whose pointer libcurl passes to OnBody and OnProgress, and then call Run(). Run() enforces the
 * size cap, the timeouts and the scheme, and turns the outcome into an XoResponse in which only
 * status_code 200 means success. The file overload writes to a temporary sibling and moves it into
 * place only after a complete, flushed body.
 */
#include "platform/kxnet/xo-client.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kx/log.h"

namespace Xo_Client {
namespace {

std::mutex g_mutex;
std::string g_host;
bool g_curl_ready = false;

bool IsWebUrl(const std::string& host) {
  return host.rfind("https://", 0) == 0 || host.rfind("http://", 0) == 0;
}

}  // namespace

void Init(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // curl_global_init is retried on each call until it succeeds; the host is stored or cleared
  // whether or not it did.
  if (!g_curl_ready) {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      XO_LOGE("curl_global_init failed: %s", curl_easy_strerror(code));
    } else {
      g_curl_ready = true;
    }
  }
  // This check is case-sensitive, unlike IsWebUrlText, and a refused host leaves Host() empty.
  if (!IsWebUrl(host)) {
    XO_LOGE("web host refused (not http/https): %s", host.c_str());
    g_host.clear();
    return;
  }
  g_host = host;
}

std::string Host() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_host;
}

bool IsReady() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_curl_ready;
}

}  // namespace Xo_Client

namespace Xo_Client {
namespace {

constexpr int64_t kDefaultMemoryCap = 16LL * 1024 * 1024;
constexpr int64_t kDefaultFileCap = 2LL * 1024 * 1024 * 1024;
constexpr long kDefaultTimeoutMs = 30000;
constexpr long kConnectTimeoutMs = 10000;
// A transfer slower than this many bytes per second for kStallSeconds counts as stalled.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 20;

bool IsWebUrlText(const std::string& url) {
  // Only the scheme is judged here; libcurl is told to speak nothing but http and https, also
  // after redirects.
  std::string lower;
  for (char c : url.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

// What one transfer writes into: either the caller's record or a file, with the size cap.
struct Transfer {
  int64_t cap = 0;
  int64_t received = 0;
  bool over_cap = false;
  XoNet::DownCb* record = nullptr;
  std::FILE* file = nullptr;
  bool write_failed = false;
  XoNet::ProgressFunction progress = nullptr;
  void* context = nullptr;
  bool aborted_by_caller = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Computed in 64 bits so that size * count cannot wrap before the cap comparison.
  const uint64_t bytes = static_cast<uint64_t>(size) * static_cast<uint64_t>(count);
  // The cap is checked before any byte reaches the record or the file, and returning 0 makes
  // libcurl stop with a write error. With a cap of 16 and 10 bytes received, an 8-byte chunk trips
  // it.
  if (static_cast<uint64_t>(transfer->received) + bytes > static_cast<uint64_t>(transfer->cap)) {
    transfer->over_cap = true;
    return 0;
  }
  transfer->received += static_cast<int64_t>(bytes);
  if (transfer->record != nullptr) {
    if (transfer->record->write == nullptr) return 0;
    const size_t taken = transfer->record->write(data, size, count, transfer->record);
    // A callback that takes fewer bytes than offered stops the transfer, and Run reports this as
    // aborted by the caller.
    if (taken != size * count) transfer->aborted_by_caller = true;
    return taken;
  }
  if (std::fwrite(data, 1, bytes, transfer->file) != bytes) {
    transfer->write_failed = true;
    return 0;
  }
  return size * count;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->progress == nullptr) return 0;
  // Without a known size the caller is still asked, so that it can stop the transfer.
  const double fraction =
      total > 0 ? static_cast<double>(now) / static_cast<double>(total) : XoNet::kSizeUnknown;
  if (transfer->progress(transfer->context, fraction > 1.0 ? 1.0 : fraction) != 0) {
    transfer->aborted_by_caller = true;
    // A non-zero return tells libcurl to abort the transfer.
    return 1;
  }
  return 0;
}

XoResponse Run(const std::string& url, Transfer* transfer, long timeout_ms) {
  XoResponse response;
  if (!IsWebUrlText(url)) {
    response.error = "not an http or https URL";
    return response;
  }
  if (!IsReady()) {
    response.error = "web client not initialised";
    return response;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error = "curl_easy_init failed";
    return response;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The first request and every redirect are limited to http and https, with at most five
  // redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers run
  // on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Less than 1 byte per second for 20 seconds aborts the transfer as stalled, even when there is
  // no overall timeout.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Lets libcurl refuse up front when the server announces a larger size; OnBody still enforces
  // the cap when no size is announced.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer->cap));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer);
  // The progress callback runs only when the caller supplied one.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, transfer->progress != nullptr ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // HTTP errors are not turned into transfer errors, so the body of an error reply is delivered
  // and its status is read below.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status is read before cleanup, while the handle is still valid; it stays 0 if no response
  // arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    // A partial body is a failure whatever the status said.
    if (transfer->over_cap || code == CURLE_FILESIZE_EXCEEDED) {
      response.error = "body larger than the size cap";
    } else if (transfer->aborted_by_caller) {
      response.error = "aborted by the caller";
    } else if (transfer->write_failed) {
      response.error = "writing the file failed";
    } else {
      response.error = error[0] != '\0' ? error : curl_easy_strerror(code);
    }
    return response;
  }
  // Any status other than 200, including the other 2xx codes, is reported as a failure.
  if (status != 200) {
    // The status is kept so callers can log what the server said; only 200 means success.
    response.status_code = status;
    response.error = "HTTP status " + std::to_string(status);
    return response;
  }
  response.status_code = 200;
  return response;
}

}  // namespace

XoResponse XoNet::downLoad(const std::string& url, DownCb* record, int64_t max_bytes,
                           int64_t timeout_ms) {
  XoResponse response;
  if (record == nullptr || record->write == nullptr) {
    response.error = "no write function";
    return response;
  }
  Transfer transfer;
  // A non-positive cap or timeout takes the default: 16 MiB and 30 seconds.
  transfer.cap = max_bytes > 0 ? max_bytes : kDefaultMemoryCap;
  transfer.record = record;
  response = Run(url, &transfer, timeout_ms > 0 ? static_cast<long>(timeout_ms) : kDefaultTimeoutMs);
  if (response.status_code != 200) XO_LOGW("download failed: %s", response.error.c_str());
  return response;
}

XoResponse XoNet::downLoad(const std::string& url, const std::string& path, bool replace,
                           int64_t max_bytes, ProgressFunction progress, void* context) {
  XoResponse response;
  if (path.empty()) {
    response.error = "no destination path";
    return response;
  }
  struct stat existing {};
  // This check only refuses early; the link() below is what keeps a file that appears in the
  // meantime from being overwritten.
  if (!replace && ::stat(path.c_str(), &existing) == 0) {
    response.error = "destination exists";
    return response;
  }
  // Written beside the destination and renamed at the end, so the path never holds a partial
  // file. mkstemp gives a name nobody else holds.
  std::string temp = path + ".partXXXXXX";
  // mkstemp replaces the XXXXXX in place and creates the file with owner-only permissions; the
  // chmod below widens them to 0644 once the file is complete.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    response.error = std::string("cannot create the file: ") + std::strerror(errno);
    XO_LOGW("download of %s failed: %s", url.c_str(), response.error.c_str());
    return response;
  }
  // From here on the FILE owns the descriptor, so fclose alone closes it.
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    response.error = "fdopen failed";
    return response;
  }
  Transfer transfer;
  // The file cap defaults to 2 GiB.
  transfer.cap = max_bytes > 0 ? max_bytes : kDefaultFileCap;
  transfer.file = file;
  transfer.progress = progress;
  transfer.context = context;
  // Installers are large: no limit on the whole transfer, only on stalls.
  response = Run(url, &transfer, 0);
  // fsync puts the whole contents on disk before the final name is given to the file.
  const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  const bool closed = std::fclose(file) == 0;
  // A flush or close failure turns a 200 into a failure with status 0, since the file may be
  // incomplete.
  if (response.status_code == 200 && (!flushed || !closed)) {
    response = XoResponse{0, "writing the file failed"};
  }
  if (response.status_code == 200) {
    ::chmod(temp.c_str(), 0644);
    // After a successful link the destination is a second name for the same file, so removing the
    // temporary name leaves the data in place.
    if (!replace) {
      // link() refuses an existing destination, where rename() would replace it.
      if (::link(temp.c_str(), path.c_str()) != 0) {
        response = XoResponse{0, std::string("cannot place the file: ") + std::strerror(errno)};
      }
      ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      // After a failed rename the temporary file is removed, and any existing destination is left
      // as it was.
      response = XoResponse{0, std::string("cannot place the file: ") + std::strerror(errno)};
      ::unlink(temp.c_str());
    }
  } else {
    ::unlink(temp.c_str());
  }
  if (response.status_code != 200) {
    XO_LOGW("download of %s failed: %s", url.c_str(), response.error.c_str());
  }
  return response;
}

}  // namespace Xo_Client
