/*
 * Opens the host's end of the driver pipe by waiting for a free instance, opening it for
 * overlapped reading and writing, handing the handle to the NamedPipeHandle base and posting the
 * first read; writes go out only while open.
 */
#include "core/device/named-pipe-client.h"

#include <cstdio>
#include <string>

#include "platform/kx/log.h"
#include "platform/win32/pipe.h"

bool NamedPipeClient::Connect(const char* name, int timeout_ms, bool quiet) {
  // Any handle still open is closed before a new one is sought.
  if (IsOpen()) Close();
  const std::string path = std::string(xo::kPipePathPrefix) + name;
  if (!win32::WaitNamedPipe(path, static_cast<win32::DWORD>(timeout_ms))) {
    if (!quiet) XO_LOGW("Could not open pipe: %d ms wait timed out.", timeout_ms);
    return false;
  }
  win32::HANDLE pipe = win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                         win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED);
  if (pipe == win32::INVALID_HANDLE_VALUE) {
    if (!quiet) XO_LOGW("create file error: %u", win32::GetLastError());
    return false;
  }
  AdoptPipe(pipe);
  PostRead();
  return IsOpen();
}

void NamedPipeClient::Write(const void* data, std::uint32_t len) {
  // On a closed pipe the data is silently dropped.
  if (IsOpen()) Send(data, len);
}
