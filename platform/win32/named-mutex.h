// Named mutexes of the win32 layer, as the programs use them: a name that one handle holds for its
// whole life, so that a second instance can tell it is not the first.
//
// A mutex named "<name>", "Global\<name>" or "Local\<name>" is a lock file <root>/mutex/<name>
// with an exclusive, non-blocking open-file-description lock. As on Windows, CreateMutex returns a
// handle in both cases: when nobody held the name, the handle holds it (last error
// ERROR_SUCCESS) until it is closed; when it was held (by any process, this one included), the
// handle holds nothing and the last error is ERROR_ALREADY_EXISTS. A crashed holder's lock goes
// with its process. Waiting on a mutex handle is not supported.
//
// Thread safety: any thread.
#pragma once

#include <string>

#include "platform/win32/handle.h"

namespace win32 {

// `initial_owner` is accepted for the shape of the call and has no further meaning here. Null on
// failure (ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ...).
HANDLE CreateMutex(bool initial_owner, const std::string& name);

}  // namespace win32
