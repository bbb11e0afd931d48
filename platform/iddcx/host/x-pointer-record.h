// Every move of the pointer on an X display, warps included, through the RECORD extension.
//
// A warp (XWarpPointer from a program, or a window manager moving the pointer to a window it
// focuses) makes no raw motion, and its motion event reaches the root only when no window below it
// takes motion events: a recording of the server's motion events, for all clients, sees every
// one. The recording has a connection of its own (RECORD hands its data only to a connection that
// does nothing else); a still pointer sends nothing on it.
//
// Threads: used under display::XLock(), on the thread of the capture that owns it.
#pragma once

#include <string>

struct _XDisplay;

namespace iddhost {

class XPointerRecord final {
 public:
  XPointerRecord() = default;
  ~XPointerRecord();
  XPointerRecord(const XPointerRecord&) = delete;
  XPointerRecord& operator=(const XPointerRecord&) = delete;

  // Starts recording the pointer's moves on `display_name`; `control` (the caller's connection,
  // which outlives this object) makes the recording context. False when the server has no RECORD
  // extension or a connection cannot be made: nothing is recorded then.
  bool Start(const std::string& display_name, _XDisplay* control);
  // The recording connection's descriptor, to wait on; -1 when not recording.
  int fd() const;
  // Takes what was recorded (never waits): true when the pointer moved since the last call. False
  // also once the recording's connection is lost.
  bool TakeMoves();

 private:
  _XDisplay* control_ = nullptr;
  _XDisplay* record_ = nullptr;
  unsigned long context_ = 0;  // XRecordContext
  bool moved_ = false;         // set by the recording's callback, inside TakeMoves
};

}  // namespace iddhost
