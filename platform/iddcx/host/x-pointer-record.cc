/*
 * Records every pointer move on an X display through the RECORD extension. Start makes a context
 * on the caller's control connection that intercepts the server's MotionNotify events for all
 * clients, then enables it asynchronously on a second connection of its own. OnRecorded sets
 * moved_ for each piece the server sends. The owner waits on fd() and calls TakeMoves, which reads
 * what has arrived and clears the flag. The destructor disables and frees the context through the
 * control connection before it closes the recording one.
 */
#include "platform/iddcx/host/x-pointer-record.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <cstdio>
#include <mutex>

#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"

namespace iddhost {
namespace {

// Called by XRecordProcessReplies for each recorded piece; `moved` is the recorder's flag.
void OnRecorded(XPointer moved, XRecordInterceptData* recorded) {
  // The range holds only MotionNotify, so any piece from the server is a move; start-of-data,
  // end-of-data and client pieces are freed without setting the flag.
  if (recorded->category == XRecordFromServer) *reinterpret_cast<bool*>(moved) = true;
  XRecordFreeData(recorded);
}

}  // namespace

XPointerRecord::~XPointerRecord() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  // The enabled context ties up the recording connection, so the context is disabled and freed on
  // the control connection. The sync makes the server finish that before the recording connection
  // closes.
  if (context_ != 0 && control_ != nullptr && !display::IsXConnectionLost(control_)) {
    XRecordDisableContext(control_, context_);
    XRecordFreeContext(control_, context_);
    XSync(control_, False);
  }
  if (record_ != nullptr) display::CloseXDisplay(record_);
}

bool XPointerRecord::Start(const std::string& display_name, Display* control) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  int major = 0;
  int minor = 0;
  if (!XRecordQueryVersion(control, &major, &minor)) return false;
  record_ = display::OpenXDisplay(display_name.c_str());
  if (record_ == nullptr) return false;
  control_ = control;
  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return false;
  range->device_events.first = MotionNotify;
  range->device_events.last = MotionNotify;
  XRecordClientSpec clients = XRecordAllClients;
  context_ = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
  XFree(range);
  // The context must exist on the server before the other connection enables it.
  if (context_ == 0 || display::SyncXErrors(control) != 0) {
    // A zero context makes fd() return -1 and TakeMoves return false.
    context_ = 0;
    return false;
  }
  // The recording connection answers nothing else until the context is disabled: no sync on it.
  if (!XRecordEnableContextAsync(record_, context_, OnRecorded,
                                 reinterpret_cast<XPointer>(&moved_))) {
    return false;
  }
  XFlush(record_);
  return true;
}

int XPointerRecord::fd() const {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (record_ == nullptr || context_ == 0 || display::IsXConnectionLost(record_)) return -1;
  return ConnectionNumber(record_);
}

bool XPointerRecord::TakeMoves() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (record_ == nullptr || context_ == 0 || display::IsXConnectionLost(record_)) return false;
  XRecordProcessReplies(record_);
  const bool moved = moved_;
  moved_ = false;
  return moved;
}

}  // namespace iddhost
