// The web client: Xo_Client::Init prepares libcurl and remembers the maker's web host; the
// download functions (Xo_Client::XoNet) build on it.
//
// Threads: Init runs once on the main thread before any other thread uses the client (libcurl's
// global set-up is not thread-safe); everything else may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Xo_Client {

// Prepares libcurl (once per process) and sets the web host, e.g. "https://www.example.com".
// A host that is not an http or https URL is refused (logged) and the host stays empty.
void Init(const std::string& host);

// The host given to Init ("" before, or after a refused one).
std::string Host();
// True after Init has prepared libcurl.
bool IsReady();

// What a download ended with: 200 when the whole body arrived and, for the file form, was
// written; the server's status when it answered with another; 0 when no complete answer came
// (transport error, size cap, early end, an aborted or failed write). error is a short reason
// for the log.
struct XoResponse {
  long status_code = 0;
  std::string error;
};

// The download functions. Only http and https URLs are fetched (redirects too); a transfer that
// ends early, exceeds its size cap, stalls or answers with a status other than 200 fails.
// Both forms block the calling thread until the download ends; they may run on any thread.
class XoNet final {
 public:
  XoNet() = delete;

  struct DownCb;
  // Called for each received chunk with its address, an element size, an element count and the
  // record; returns the number of bytes taken (anything but size * count aborts the transfer).
  using WriteFunction = size_t (*)(const void* data, size_t size, size_t count, DownCb* record);
  // Called with the fraction done (0 to 1), or with kSizeUnknown while the size is not known
  // (before the headers, and for a body without a length). It is called at least about once a
  // second whether data arrives or not, so a return value other than 0 aborts the transfer soon
  // in every phase.
  using ProgressFunction = int (*)(void* context, double fraction);
  static constexpr double kSizeUnknown = -1.0;

  // The memory form's record: the write function first, the caller's data third.
  struct DownCb {
    WriteFunction write = nullptr;
    void* reserved = nullptr;
    void* user_data = nullptr;
    void* reserved2 = nullptr;
  };

  // Memory form. max_bytes: the size cap (0: 16 MiB); timeout_ms: the whole transfer's time
  // limit (0: 30 s).
  static XoResponse downLoad(const std::string& url, DownCb* record, int64_t max_bytes,
                             int64_t timeout_ms);

  // File form: the body goes to path. With replace true the file appears under path only when
  // the download has succeeded (written beside it, then renamed), and a failed download leaves
  // no file behind; with replace false an existing file is never overwritten (the download
  // fails). max_bytes: the size cap (0: 2 GiB). progress may be null.
  static XoResponse downLoad(const std::string& url, const std::string& path, bool replace,
                             int64_t max_bytes, ProgressFunction progress, void* context);
};

}  // namespace Xo_Client
