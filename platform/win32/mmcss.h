// The multimedia thread priority of the win32 layer (best effort).
//
// AvSetMmThreadCharacteristics registers the calling thread for a multimedia task ("Audio",
// "Capture", "Distribution", "Games", "Playback", "Pro Audio", "Window Manager"). Linux has no
// such scheduler; the thread's nice value is lowered by 5 when the process is permitted to
// (root), and left alone otherwise. Either way the call succeeds for a known task name, so the
// callers' flow is the same. AvRevertMmThreadCharacteristics restores the previous nice value and
// must run on the same thread.
#pragma once

#include "platform/win32/handle.h"

namespace win32 {

// Null with ERROR_INVALID_TASK_NAME for an unknown task. *task_index is set to 1 when it was 0.
HANDLE AvSetMmThreadCharacteristics(const char* task_name, DWORD* task_index);
// Also closes the handle.
bool AvRevertMmThreadCharacteristics(HANDLE task);

}  // namespace win32
