#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/x-desktop.h"
#include "platform/iddcx/host/x-pointer-record.h"

struct _XDisplay;

namespace iddhost {

// The frames of one swap chain taken from the X desktop, as a compositor would present them: the
// monitor's region of the root window, read with MIT-SHM (XGetImage when the server lacks it), the
// pointer drawn in from XFixes' cursor image, and only when something changed: XDamage on the root
// window within the region, or a pointer move (XInput 2 raw motion).
//
// It keeps the region's picture in a persistent image and reads only the damaged rectangles into
// it when little changed. Each of the swap chain's surfaces remembers what changed since it was
// last drawn, so composing into a surface copies only that (turned for 90, 180 and 270: the
// surface has the target mode's size, the region the desktop's).
//
// The region follows the virtual monitor (Follow): when X reports a RandR change, the capture
// lets the layout be looked at (the callback: the driver host places a monitor that now covers
// another again) and then takes the output's or monitor's place and size as X has them now. While
// the output is switched off, or the region is not wholly on the screen, nothing is read and no
// change is reported (the phone keeps its last frame) until it is back.
//
// Used by one present thread; only Interrupt may be called from another thread.
class XCapture final {
 public:
  static constexpr int kSurfaceSlots = 3;

  // `shared_memory` false: XGetImage even where MIT-SHM is offered.
  XCapture(std::string display_name, const XRegion& region, bool shared_memory = true);
  ~XCapture();
  XCapture(const XCapture&) = delete;
  XCapture& operator=(const XCapture&) = delete;

  // Before Open: follow RandR output `output` (non-zero) or the RandR monitor named `monitor`
  // (non-empty) through layout changes; `layout_changed` is called, on the present thread and
  // without the X lock, after each one before the new place is taken.
  void Follow(unsigned long output, std::string monitor, std::function<void()> layout_changed);
  // Connects and sets up the image, damage and pointer tracking. False when the display cannot
  // be used (the caller then composes a generated desktop).
  bool Open();
  // Waits until the X connection has events or Interrupt is called, at most `timeout_ms`
  // (-1: no limit). False when interrupted or the connection is lost.
  bool Wait(int timeout_ms);
  void Interrupt();
  // Takes the events that arrived: true when the picture of the region changed since the last
  // Compose (damage inside it, or the pointer moved or changed shape there).
  bool TakeChanges();
  enum class Composed { kDrawn, kNothing, kLost };
  // Reads what changed from the X server and draws the region into `surface` (slot 0..2 of the
  // swap chain), the pointer on top. kNothing: nothing to present (switched off, or a read
  // failed: it is read again with the next change); kLost: the connection is gone.
  Composed Compose(const TextureBits& surface, int slot, int orientation);

  // Statistics for benchmarks: pixels read from the server and copied into surfaces so far.
  uint64_t pixels_read() const { return pixels_read_; }
  uint64_t pixels_copied() const { return pixels_copied_; }

 private:
  struct Rect {
    int x = 0;  // region coordinates
    int y = 0;
    int w = 0;
    int h = 0;
  };
  struct SlotState {
    bool full = true;
    std::vector<Rect> pending;
    int64_t pending_area = 0;
    Rect cursor;  // where the pointer was drawn into this surface (w 0: nowhere)
  };

  bool SetUpPicture();
  void FreePicture();
  // Takes the followed output's or monitor's place from X (under the X lock). True when it
  // moved, changed size, or was switched off or on.
  bool TakeRegion();
  // The events that arrived (under the X lock); `layout`: a RandR change among them.
  bool TakeEvents(bool* layout);
  void AddDamage(const Rect& rect);
  bool ReadChanged();
  bool ReadRect(const Rect& rect);
  void UpdatePointer();
  void FetchCursorImage();
  Rect CursorRect() const;
  void CopyRect(const TextureBits& surface, int orientation, const Rect& rect);
  void DrawCursor(const TextureBits& surface, int orientation, const Rect& clip);

  const std::string display_name_;
  XRegion region_;
  const bool shared_memory_;
  unsigned long follow_output_ = 0;  // RROutput
  std::string follow_monitor_;
  std::function<void()> layout_changed_;
  int randr_event_ = -1;
  bool off_ = false;  // the followed output is off, or the region not wholly on the screen
  _XDisplay* display_ = nullptr;
  int wake_fd_ = -1;
  // The persistent picture of the region, 32 bits a pixel, `pitch_` bytes a row.
  uint8_t* picture_ = nullptr;
  int pitch_ = 0;
  // MIT-SHM: the segment holds the picture, then room for one rectangle read.
  bool use_shm_ = false;
  int shm_id_ = -1;
  uint8_t* shm_addr_ = nullptr;
  void* shm_info_ = nullptr;            // XShmSegmentInfo
  void* full_image_ = nullptr;          // XImage over the picture
  void* rect_image_ = nullptr;          // XImage over the rectangle room
  std::vector<uint8_t> plain_picture_;  // without MIT-SHM
  unsigned long damage_ = 0;            // Damage
  unsigned long damage_region_ = 0;     // XserverRegion
  int damage_event_ = 0;
  int fixes_event_ = 0;
  int xi_opcode_ = -1;
  // Every move of the pointer, warps included; without RECORD, the XInput events above only.
  std::unique_ptr<XPointerRecord> pointer_record_;
  // Damage not yet read from the server, and whether the whole region must be read.
  std::vector<Rect> unread_;
  bool read_all_ = true;
  std::array<SlotState, kSurfaceSlots> slots_;
  // The pointer.
  bool pointer_moved_ = true;
  bool cursor_shape_changed_ = true;
  int pointer_x_ = 0;  // root coordinates
  int pointer_y_ = 0;
  bool pointer_on_screen_ = false;
  int cursor_w_ = 0;
  int cursor_h_ = 0;
  int cursor_hot_x_ = 0;
  int cursor_hot_y_ = 0;
  std::vector<uint32_t> cursor_pixels_;  // premultiplied ARGB
  Rect drawn_cursor_;                    // the cursor rectangle as of the last TakeChanges
  uint64_t pixels_read_ = 0;
  uint64_t pixels_copied_ = 0;
};

}  // namespace iddhost
