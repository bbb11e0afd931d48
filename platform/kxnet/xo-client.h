// The web client: Xo_Client::Init prepares libcurl and remembers the maker's web host; the
// download functions (Xo_Client::XoNet) build on it.
//
// Threads: Init runs once on the main thread before any other thread uses the client (libcurl's
// global set-up is not thread-safe); everything else may run on any thread.
#pragma once

#include <string>

namespace Xo_Client {

// Prepares libcurl (once per process) and sets the web host, e.g. "https://www.example.com".
// A host that is not an http or https URL is refused (logged) and the host stays empty.
void Init(const std::string& host);

// The host given to Init ("" before, or after a refused one).
std::string Host();
// True after Init has prepared libcurl.
bool IsReady();

// Download functions (memory and file forms) are declared here when the catalogue, the avatar and
// the QR login need them: http/https only, time-outs, size caps, status checked, partial
// transfers reported as failures.
class XoNet final {
 public:
  XoNet() = delete;
};

}  // namespace Xo_Client
