// The host's end of the driver's pipe: NamedPipeHandle framing over a client handle.
// Driven by one thread (the link's pipe thread, or a probing thread).
#pragma once

#include <cstdint>

#include "driver/link/named-pipe-handle.h"

class NamedPipeClient final : public xo::NamedPipeHandle {
 public:
  explicit NamedPipeClient(xo::NamedPipeCallback* callback) : NamedPipeHandle(callback) {}

  // Opens "\\.\pipe\<name>" when an instance is free within `timeout_ms`, and posts the first
  // read. Failures print their line to standard error unless `quiet`. A client that has been
  // open once is not opened again (make a new one).
  bool Connect(const char* name, int timeout_ms, bool quiet = false);
  void Write(const void* data, std::uint32_t len);
};
