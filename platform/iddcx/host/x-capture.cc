/*
 * Keeps a copy of one region of an X screen in picture_ and composes it into swap-chain surfaces.
 * Open connects, checks for a BGRA visual, sets up picture_ on an MIT-SHM segment or a plain
 * buffer, and subscribes to damage, cursor shape, pointer moves and, when following an output or
 * monitor, RandR. TakeChanges drains the events: damage clipped to the region goes to unread_
 * (what picture_ must read) and to each slot's pending list (what that surface has missed).
 * Compose reads unread_, copies the slot's pending rectangles and its old cursor area with
 * rotation, then blends the cursor. Work on display_ runs under the shared recursive X lock.
 */
#include "platform/iddcx/host/x-capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/display/x-errors.h"
#include "platform/display/x-lock.h"
#include "platform/iddcx/stamp/frame-stamp.h"

namespace iddhost {
namespace {

// More pending rectangles than this, or more than this share of the region, and reading or
// copying the whole region is cheaper.
constexpr std::size_t kMaxRects = 32;
// Example: a 1920x1080 region has 2073600 pixels; 700000 unread pixels times 3 is 2100000, more
// than that, so ReadChanged reads the whole region.
constexpr int kReadAllShare = 3;  // a third

// Four bytes per pixel; 64-bit math keeps y times pitch from overflowing int on large surfaces.
uint32_t* PixelAt(const TextureBits& surface, int x, int y) {
  return reinterpret_cast<uint32_t*>(surface.data + static_cast<int64_t>(y) * surface.pitch +
                                     static_cast<int64_t>(x) * 4);
}

}  // namespace

XCapture::XCapture(std::string display_name, const XRegion& region, bool shared_memory)
    : display_name_(std::move(display_name)), region_(region), shared_memory_(shared_memory) {
  // Non-blocking, so Interrupt and the drain in Wait never block; without it Open returns false.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) std::perror("xo-idd-host: eventfd");
}

XCapture::~XCapture() {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  // The pointer record is reset under the X lock and before display_ closes.
  pointer_record_.reset();  // its context lives on display_
  Display* dpy = display_;
  if (dpy != nullptr) {
    // On a lost connection no requests are sent; only local memory and the segment are freed.
    const bool lost = display::IsXConnectionLost(dpy);
    if (!lost) {
      if (damage_ != 0) XDamageDestroy(dpy, damage_);
      if (damage_region_ != 0) XFixesDestroyRegion(dpy, damage_region_);
    }
    FreePicture();
    if (!lost) XSync(dpy, False);
    display::CloseXDisplay(dpy);
    display_ = nullptr;
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void XCapture::FreePicture() {
  Display* dpy = display_;
  // The server is told to detach only when the segment was attached and the connection still
  // works.
  if (dpy != nullptr && shm_info_ != nullptr && use_shm_ && !display::IsXConnectionLost(dpy)) {
    XShmDetach(dpy, static_cast<XShmSegmentInfo*>(shm_info_));
  }
  for (void** image : {&full_image_, &rect_image_}) {
    if (*image == nullptr) continue;
    static_cast<XImage*>(*image)->data = nullptr;  // the segment is not the image's to free
    XDestroyImage(static_cast<XImage*>(*image));
    *image = nullptr;
  }
  // Detaching here together with the IPC_RMID set in SetUpPicture lets the segment go away.
  if (shm_addr_ != nullptr) shmdt(shm_addr_);
  shm_addr_ = nullptr;
  shm_id_ = -1;
  delete static_cast<XShmSegmentInfo*>(shm_info_);
  shm_info_ = nullptr;
  use_shm_ = false;
  plain_picture_.clear();
  picture_ = nullptr;
}

// Open reads these values to decide on RandR events and on TakeRegion, so Follow has effect only
// before Open.
void XCapture::Follow(unsigned long output, std::string monitor,
                      std::function<void()> layout_changed) {
  follow_output_ = output;
  follow_monitor_ = std::move(monitor);
  layout_changed_ = std::move(layout_changed);
}

// Expects the X lock held. pitch_ is width times 4 and the segment holds two pictures: the first
// half is the full-region image (picture_), the second the buffer rectangle reads land in.
// Example: 1920x1080 gives pitch 7680, 8294400 bytes per picture, 16588800 in all.
bool XCapture::SetUpPicture() {
  Display* dpy = display_;
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  const int w = static_cast<int>(region_.width);
  const int h = static_cast<int>(region_.height);
  pitch_ = w * 4;
  const std::size_t picture_bytes = static_cast<std::size_t>(pitch_) * h;

  if (shared_memory_ && XShmQueryExtension(dpy)) {
    shm_id_ = shmget(IPC_PRIVATE, picture_bytes * 2, IPC_CREAT | 0600);
    if (shm_id_ >= 0) {
      void* addr = shmat(shm_id_, nullptr, 0);
      if (addr != reinterpret_cast<void*>(-1)) shm_addr_ = static_cast<uint8_t*>(addr);
    }
    if (shm_addr_ != nullptr) {
      auto* info = new XShmSegmentInfo{};
      info->shmid = shm_id_;
      info->shmaddr = reinterpret_cast<char*>(shm_addr_);
      info->readOnly = False;
      shm_info_ = info;
      // Errors still pending are flushed first, so the count after XShmAttach belongs to the
      // attach alone.
      display::SyncXErrors(dpy);
      use_shm_ = XShmAttach(dpy, info) && display::SyncXErrors(dpy) == 0;
      if (use_shm_) {
        XImage* full = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap,
                                       info->shmaddr, info, region_.width, region_.height);
        XImage* part =
            XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap,
                            info->shmaddr + picture_bytes, info, region_.width, region_.height);
        full_image_ = full;
        rect_image_ = part;
        // Shared memory is kept only when the image rows match picture_'s layout: 32 bits per
        // pixel and a pitch of width times 4.
        use_shm_ = full != nullptr && part != nullptr && full->bits_per_pixel == 32 &&
                   full->bytes_per_line == pitch_;
      }
    }
    // Marked for removal now: it goes with the last detach, also when this process dies.
    if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
    if (!use_shm_) {
      std::fprintf(stderr, "xo-idd-host: MIT-SHM cannot be used on %s; reading with XGetImage\n",
                   display_name_.c_str());
    }
  }
  if (use_shm_) {
    picture_ = shm_addr_;
  } else {
    // The fallback buffer starts zeroed; reads go through XGetImage and are copied into it.
    plain_picture_.assign(picture_bytes, 0);
    picture_ = plain_picture_.data();
  }
  // Falling back to the plain buffer is not a failure, so this returns true.
  return true;
}

bool XCapture::Open() {
  if (region_.width == 0 || region_.height == 0 || wake_fd_ < 0) return false;
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* dpy = XOpenDisplay(display_name_.c_str());
  if (dpy == nullptr) {
    std::fprintf(stderr, "xo-idd-host: cannot open %s\n", display_name_.c_str());
    return false;
  }
  display_ = dpy;
  display::WatchXErrors(dpy);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  // Pixels are copied byte for byte into BGRA surfaces, so only depths 24 and 32 with red, green
  // and blue in the usual positions are accepted.
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    std::fprintf(stderr, "xo-idd-host: %s has a %d-bit visual that is not read as BGRA\n",
                 display_name_.c_str(), depth);
    return false;
  }
  if (!SetUpPicture()) return false;

  int error_base = 0;
  if (XDamageQueryExtension(dpy, &damage_event_, &error_base) &&
      XFixesQueryExtension(dpy, &fixes_event_, &error_base)) {
    int major = 2, minor = 0;
    // XFixes requires a version exchange before its other requests.
    XFixesQueryVersion(dpy, &major, &minor);
    // ReportNonEmpty sends one notify when the damage becomes non-empty; TakeEvents subtracts it
    // so the next change notifies again.
    damage_ = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    damage_region_ = XFixesCreateRegion(dpy, nullptr, 0);
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  } else {
    std::fprintf(stderr,
                 "xo-idd-host: %s lacks DAMAGE or XFIXES; the monitor is read at its full rate\n",
                 display_name_.c_str());
  }
  // The pointer's moves: recorded, warps included. Without RECORD, XInput's motion is watched
  // instead: raw motion (every device move) and the motion that reaches the root (a warp's only
  // event, which a window below may take first).
  pointer_record_ = std::make_unique<XPointerRecord>();
  if (!pointer_record_->Start(display_name_, dpy)) {
    pointer_record_.reset();
    std::fprintf(stderr, "xo-idd-host: %s does not record the pointer; a warp may show late\n",
                 display_name_.c_str());
    int xi_event = 0, xi_error = 0;
    int major = 2, minor = 0;
    if (XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &xi_event, &xi_error) &&
        XIQueryVersion(dpy, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XISetMask(bits, XI_Motion);
      // Only master devices are selected, so a move is not reported once per slave device as well.
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
      XISelectEvents(dpy, root, &mask, 1);
    } else {
      // With -1 no GenericEvent extension ever matches, so no XInput event counts as a pointer
      // move.
      xi_opcode_ = -1;
    }
  }
  if (follow_output_ != 0 || !follow_monitor_.empty()) {
    int randr_error = 0;
    if (XRRQueryExtension(dpy, &randr_event_, &randr_error)) {
      XRRSelectInput(dpy, root,
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      // With -1 no event type in TakeEvents is read as a layout change.
      randr_event_ = -1;
    }
  }
  // One sync surfaces an error from any request above, and the capture is then refused.
  if (display::SyncXErrors(dpy) != 0) {
    std::fprintf(stderr, "xo-idd-host: cannot watch %s for changes\n", display_name_.c_str());
    return false;
  }
  // The first Compose reads the whole region, and every slot is reset to its initial state.
  read_all_ = true;
  for (SlotState& slot : slots_) slot = SlotState{};
  // The layout may have changed between the monitor's making and now.
  if (randr_event_ >= 0) TakeRegion();
  return true;
}

// Needs neither the X lock nor display_, so Stop can call it from any thread while Wait blocks in
// poll.
void XCapture::Interrupt() {
  uint64_t one = 1;
  // EAGAIN means the counter is full; the wake is already pending.
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    std::perror("xo-idd-host: eventfd");
  }
}

// True means there may be something to take: queued events, input on the connection or record
// descriptor, or a timeout. False means an interrupt, a lost connection or a failed poll.
bool XCapture::Wait(int timeout_ms) {
  int fd = -1;
  int record_fd = -1;
  {
    std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
    if (display_ == nullptr || display::IsXConnectionLost(display_)) return false;
    // XPending also reads what the socket already holds; events already queued would leave the
    // socket silent and poll blocking.
    if (XPending(display_) > 0) return true;
    fd = ConnectionNumber(display_);
    if (pointer_record_ != nullptr) record_fd = pointer_record_->fd();
  }
  // Without damage reports nothing says when the picture changes: look at the refresh rate.
  if (damage_ == 0 && (timeout_ms < 0 || timeout_ms > 16)) timeout_ms = 16;
  pollfd fds[3] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {record_fd, POLLIN, 0}};
  // Without a pointer record its entry is left out of the poll.
  int ready = poll(fds, record_fd >= 0 ? 3 : 2, timeout_ms);
  // A signal counts as a wake-up with possible changes.
  if (ready < 0 && errno != EINTR) return false;
  if (ready > 0 && (fds[1].revents & POLLIN)) {
    uint64_t value = 0;
    // The counter is read back to zero so the next Wait blocks again.
    if (read(wake_fd_, &value, sizeof(value)) < 0 && errno != EAGAIN) {
      std::perror("xo-idd-host: eventfd");
    }
    return false;
  }
  return true;
}

// unread_ lists what picture_ must read again; each slot's pending list lists what that surface
// has missed since it was last composed, because each surface is drawn only when it is the back
// one.
void XCapture::AddDamage(const Rect& rect) {
  if (read_all_) {
    // Everything is read anyway.
  } else if (unread_.size() >= kMaxRects) {
    read_all_ = true;
    // Past 32 rectangles the whole region is read once.
    unread_.clear();
  } else {
    unread_.push_back(rect);
  }
  // Once a surface's changes add up to the region's area, copying all of it once is cheaper
  // than copying rectangles that overlap.
  const int64_t region_area = int64_t{region_.width} * region_.height;
  for (SlotState& slot : slots_) {
    if (slot.full) continue;
    // Overlaps count twice, so a slot can turn full before the union covers the region.
    slot.pending_area += int64_t{rect.w} * rect.h;
    if (slot.pending.size() >= kMaxRects || slot.pending_area >= region_area) {
      slot.full = true;
      slot.pending.clear();
      slot.pending_area = 0;
    } else {
      slot.pending.push_back(rect);
    }
  }
}

bool XCapture::TakeChanges() {
  bool layout = false;
  bool changed = TakeEvents(&layout);
  if (layout) {
    // Outside the X lock: the driver host's desktop takes its own lock first, then the X lock.
    if (layout_changed_) layout_changed_();
    std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
    if (display_ == nullptr || display::IsXConnectionLost(display_)) return false;
    changed = TakeRegion() || changed;
  }
  // While the followed output is off, changes are never reported.
  return changed && !off_;
}

// Called with the X lock held. Returns true only when the region turned on, moved or resized and
// picture_ is ready; false leaves region_ as it was.
bool XCapture::TakeRegion() {
  Display* dpy = display_;
  const Window root = DefaultRootWindow(dpy);
  std::optional<XRegion> now;
  if (follow_output_ != 0) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
      if (XRROutputInfo* output = XRRGetOutputInfo(dpy, res, follow_output_)) {
        if (output->crtc != 0) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
            // A CRTC with no mode is switched off, so the region stays empty.
            if (crtc->mode != 0) now = XRegion{crtc->x, crtc->y, crtc->width, crtc->height};
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(output);
      }
      XRRFreeScreenResources(res);
    }
  } else if (!follow_monitor_.empty()) {
    // Passing True to XInternAtom only looks the name up, so a monitor name the server never saw
    // gives None and the region is off.
    const Atom name = XInternAtom(dpy, follow_monitor_.c_str(), True);
    int count = 0;
    XRRMonitorInfo* monitors = name != None ? XRRGetMonitors(dpy, root, False, &count) : nullptr;
    // When several monitors share the name, the last one wins.
    for (int i = 0; i < count; ++i) {
      if (monitors[i].name != name || monitors[i].width <= 0 || monitors[i].height <= 0) continue;
      now = XRegion{monitors[i].x, monitors[i].y, static_cast<uint32_t>(monitors[i].width),
                    static_cast<uint32_t>(monitors[i].height)};
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  } else {
    return false;
  }
  // Nothing outside the screen is ever read.
  Window ignored = 0;
  int gx = 0, gy = 0;
  unsigned int screen_w = 0, screen_h = 0, border = 0, depth = 0;
  // Example: on a 1920x1080 screen a region at x 1000, 1000 wide ends at 2000, past 1920, and is
  // treated as off.
  if (!XGetGeometry(dpy, root, &ignored, &gx, &gy, &screen_w, &screen_h, &border, &depth) ||
      (now && (now->x < 0 || now->y < 0 || int64_t{now->x} + now->width > screen_w ||
               int64_t{now->y} + now->height > screen_h))) {
    now.reset();
  }
  const bool was_off = off_;
  off_ = !now;
  if (!now) return false;
  // After being off the same geometry still returns true, so the frame is drawn again.
  if (!was_off && now->x == region_.x && now->y == region_.y && now->width == region_.width &&
      now->height == region_.height) {
    return false;
  }
  const bool resized = now->width != region_.width || now->height != region_.height;
  region_ = *now;
  // Only a size change reallocates; a move keeps the picture and reads it all again.
  if (resized) {
    FreePicture();
    if (!SetUpPicture()) {
      off_ = true;
      return false;
    }
  }
  read_all_ = true;
  unread_.clear();
  for (SlotState& slot : slots_) slot = SlotState{};
  // The cursor rectangle is measured again against the new region origin.
  drawn_cursor_ = CursorRect();
  return true;
}

// Expects an open display; the X lock is taken here for the whole drain.
bool XCapture::TakeEvents(bool* layout) {
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  Display* dpy = display_;
  if (dpy == nullptr || display::IsXConnectionLost(dpy)) return false;
  // Without DAMAGE every call marks the whole region changed, and Wait limits how often that
  // happens.
  bool damaged = damage_ == 0;  // without damage reports every look is a change
  if (damage_ == 0)
    AddDamage({0, 0, static_cast<int>(region_.width), static_cast<int>(region_.height)});
  bool changed = damaged;
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (randr_event_ >= 0 && (event.type == randr_event_ + RRScreenChangeNotify ||
                              event.type == randr_event_ + RRNotify)) {
      // XRRUpdateConfiguration updates Xlib's cached screen size, which XGetGeometry results and
      // later requests rely on.
      XRRUpdateConfiguration(&event);
      *layout = true;
    } else if (event.type == damage_event_ + XDamageNotify) {
      damaged = true;
    } else if (event.type == fixes_event_ + XFixesCursorNotify) {
      cursor_shape_changed_ = true;
    } else if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
      pointer_moved_ = true;
    }
  }
  if (damaged && damage_ != 0) {
    // With no repair region the whole damage moves into damage_region_ and is cleared, re-arming
    // the notify.
    XDamageSubtract(dpy, damage_, 0, damage_region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, damage_region_, &count);
    const int rw = static_cast<int>(region_.width), rh = static_cast<int>(region_.height);
    for (int i = 0; i < count; ++i) {
      // Root coordinates are turned into region coordinates and clipped. Example: damage at x
      // 1900, 100 wide, with the region at x 1920, 1920 wide gives x0 0 and x1 80.
      const int x0 = std::max(rects[i].x - region_.x, 0);
      const int y0 = std::max(rects[i].y - region_.y, 0);
      const int x1 = std::min(rects[i].x + rects[i].width - region_.x, rw);
      const int y1 = std::min(rects[i].y + rects[i].height - region_.y, rh);
      // Damage entirely outside the region changes nothing.
      if (x1 <= x0 || y1 <= y0) continue;
      AddDamage({x0, y0, x1 - x0, y1 - y0});
      changed = true;
    }
    if (rects != nullptr) XFree(rects);
  }
  if (pointer_record_ != nullptr && pointer_record_->TakeMoves()) pointer_moved_ = true;
  if (pointer_moved_ || cursor_shape_changed_) {
    UpdatePointer();
    const bool shape = cursor_shape_changed_;
    // The cursor image is fetched only after a shape notify; a plain move keeps it.
    if (shape) FetchCursorImage();
    pointer_moved_ = false;
    cursor_shape_changed_ = false;
    const Rect now = CursorRect();
    const bool moved = now.x != drawn_cursor_.x || now.y != drawn_cursor_.y ||
                       now.w != drawn_cursor_.w || now.h != drawn_cursor_.h;
    // A move counts as a change only if a cursor is visible now or was drawn before.
    if ((moved || shape) && (now.w > 0 || drawn_cursor_.w > 0)) changed = true;
    drawn_cursor_ = now;
  }
  return changed;
}

void XCapture::UpdatePointer() {
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned int mask = 0;
  // False while the pointer is on another screen, and the cursor is then not drawn.
  pointer_on_screen_ = XQueryPointer(display_, DefaultRootWindow(display_), &root, &child,
                                     &pointer_x_, &pointer_y_, &wx, &wy, &mask) != False;
}

void XCapture::FetchCursorImage() {
  cursor_w_ = cursor_h_ = 0;
  // When fixes_event_ is 0 no image is fetched, and cursor_w_ 0 keeps the cursor undrawn.
  if (fixes_event_ == 0) return;
  XFixesCursorImage* image = XFixesGetCursorImage(display_);
  if (image == nullptr) return;
  // Cursors larger than 256 in either direction are not drawn: cursor_w_ stays 0.
  if (image->width <= 256 && image->height <= 256) {
    cursor_w_ = image->width;
    cursor_h_ = image->height;
    cursor_hot_x_ = image->xhot;
    cursor_hot_y_ = image->yhot;
    cursor_pixels_.resize(static_cast<std::size_t>(cursor_w_) * cursor_h_);
    for (std::size_t i = 0; i < cursor_pixels_.size(); ++i) {
      // XFixes cursor pixels come as unsigned long and hold 32-bit ARGB, so they are narrowed to
      // 32 bits.
      cursor_pixels_[i] = static_cast<uint32_t>(image->pixels[i]);
    }
  }
  XFree(image);
}

// Returns the cursor's rectangle in region coordinates, clipped to the region. Example: pointer at
// 2000, hot spot 4, region at x 1920: x is 76, and a 32-wide cursor covers 76 to 108.
XCapture::Rect XCapture::CursorRect() const {
  if (!pointer_on_screen_ || cursor_w_ == 0) return {};
  const int x = pointer_x_ - cursor_hot_x_ - region_.x;
  const int y = pointer_y_ - cursor_hot_y_ - region_.y;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + cursor_w_, static_cast<int>(region_.width));
  const int y1 = std::min(y + cursor_h_, static_cast<int>(region_.height));
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool XCapture::ReadRect(const Rect& rect) {
  Display* dpy = display_;
  const Window root = DefaultRootWindow(dpy);
  const int x = region_.x + rect.x, y = region_.y + rect.y;
  const std::size_t row_bytes = static_cast<std::size_t>(rect.w) * 4;
  const uint8_t* source = nullptr;
  int source_pitch = 0;
  XImage* plain = nullptr;
  // The rectangle image is resized for each read, so its rows land packed in the second half of
  // the segment.
  if (use_shm_) {
    XImage* part = static_cast<XImage*>(rect_image_);
    part->width = rect.w;
    part->height = rect.h;
    part->bytes_per_line = rect.w * 4;
    if (!XShmGetImage(dpy, root, part, x, y, AllPlanes)) return false;
    source = reinterpret_cast<const uint8_t*>(part->data);
    source_pitch = part->bytes_per_line;
  } else {
    plain = XGetImage(dpy, root, x, y, static_cast<unsigned>(rect.w), static_cast<unsigned>(rect.h),
                      AllPlanes, ZPixmap);
    if (plain == nullptr || plain->bits_per_pixel != 32) {
      if (plain != nullptr) XDestroyImage(plain);
      return false;
    }
    source = reinterpret_cast<const uint8_t*>(plain->data);
    source_pitch = plain->bytes_per_line;
  }
  for (int row = 0; row < rect.h; ++row) {
    // Each row goes into picture_ at the rectangle's place, with picture_'s own pitch.
    std::memcpy(picture_ + static_cast<std::size_t>(rect.y + row) * pitch_ + rect.x * 4,
                source + static_cast<std::size_t>(row) * source_pitch, row_bytes);
  }
  if (plain != nullptr) XDestroyImage(plain);
  pixels_read_ += static_cast<uint64_t>(rect.w) * rect.h;
  return true;
}

// Expects the X lock held. Brings picture_ up to date from unread_, or the whole region when
// read_all_ is set.
bool XCapture::ReadChanged() {
  const int w = static_cast<int>(region_.width), h = static_cast<int>(region_.height);
  if (!read_all_) {
    int64_t area = 0;
    for (const Rect& r : unread_) area += int64_t{r.w} * r.h;
    // The ratio check here complements the count check in AddDamage.
    if (area * kReadAllShare > int64_t{w} * h) read_all_ = true;
  }
  bool ok = true;
  if (read_all_) {
    if (use_shm_) {
      ok = XShmGetImage(display_, DefaultRootWindow(display_), static_cast<XImage*>(full_image_),
                        region_.x, region_.y, AllPlanes);
      if (ok) pixels_read_ += static_cast<uint64_t>(w) * h;
    } else {
      ok = ReadRect({0, 0, w, h});
    }
  } else {
    // ReadRect is evaluated first, so the remaining rectangles are still read after one fails.
    for (const Rect& r : unread_) ok = ReadRect(r) && ok;
  }
  if (!ok) {
    // Not taken for a picture: everything is read again with the next change.
    read_all_ = true;
    unread_.clear();
    return false;
  }
  // A successful read leaves nothing to read until new damage arrives.
  read_all_ = false;
  unread_.clear();
  return true;
}

// Copies one region rectangle from picture_ into the surface; rotated orientations place each
// pixel through DesktopToSurface.
void XCapture::CopyRect(const TextureBits& surface, int orientation, const Rect& rect) {
  const int sw = static_cast<int>(surface.width), sh = static_cast<int>(surface.height);
  const bool turned = orientation == 90 || orientation == 270;
  // The region has the desktop's size; a surface of another size gets the common part.
  const int dw = std::min(static_cast<int>(region_.width), turned ? sh : sw);
  const int dh = std::min(static_cast<int>(region_.height), turned ? sw : sh);
  const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
  const int x1 = std::min(rect.x + rect.w, dw), y1 = std::min(rect.y + rect.h, dh);
  if (x1 <= x0 || y1 <= y0) return;
  pixels_copied_ += static_cast<uint64_t>(x1 - x0) * (y1 - y0);
  for (int y = y0; y < y1; ++y) {
    const uint32_t* source =
        reinterpret_cast<const uint32_t*>(picture_ + static_cast<std::size_t>(y) * pitch_);
    if (orientation == 0) {
      // Without rotation a row is one memcpy.
      std::memcpy(PixelAt(surface, x0, y), source + x0, static_cast<std::size_t>(x1 - x0) * 4);
      continue;
    }
    for (int x = x0; x < x1; ++x) {
      const framestamp::Point p = framestamp::DesktopToSurface(orientation, x, y, sw, sh);
      *PixelAt(surface, p.x, p.y) = source[x];
    }
  }
}

void XCapture::DrawCursor(const TextureBits& surface, int orientation, const Rect& clip) {
  const int sw = static_cast<int>(surface.width), sh = static_cast<int>(surface.height);
  const int left = pointer_x_ - cursor_hot_x_ - region_.x;
  const int top = pointer_y_ - cursor_hot_y_ - region_.y;
  // clip comes from CursorRect, so y minus top and x minus left stay inside the cursor image.
  for (int y = clip.y; y < clip.y + clip.h; ++y) {
    for (int x = clip.x; x < clip.x + clip.w; ++x) {
      const uint32_t argb =
          cursor_pixels_[static_cast<std::size_t>(y - top) * cursor_w_ + (x - left)];
      const uint32_t alpha = argb >> 24;
      // Fully transparent cursor pixels leave the surface as it is.
      if (alpha == 0) continue;
      const framestamp::Point p = framestamp::DesktopToSurface(orientation, x, y, sw, sh);
      if (p.x < 0 || p.y < 0 || p.x >= sw || p.y >= sh) continue;
      uint32_t* out = PixelAt(surface, p.x, p.y);
      const uint32_t under = *out;
      uint32_t blended = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        // Premultiplied: cursor + under * (1 - alpha).
        const uint32_t c = (argb >> shift) & 0xFF;
        const uint32_t u = (under >> shift) & 0xFF;
        // Example: alpha 128, cursor channel 128, channel below 255: 128 + 255 * 127 / 255 = 255.
        blended |= std::min<uint32_t>(c + u * (255 - alpha) / 255, 255) << shift;
      }
      *out = blended;
    }
  }
}

XCapture::Composed XCapture::Compose(const TextureBits& surface, int slot, int orientation) {
  // A missing surface or a slot outside the slot range gives kNothing, and no state changes.
  if (surface.data == nullptr || slot < 0 || slot >= kSurfaceSlots) return Composed::kNothing;
  std::lock_guard<std::recursive_mutex> x_lock(display::XLock());
  if (display_ == nullptr || display::IsXConnectionLost(display_)) return Composed::kLost;
  if (off_) return Composed::kNothing;
  if (!ReadChanged()) {
    // A failed read leaves the slot's pending list as it was, so a later Compose of this slot
    // copies what it missed.
    return display::IsXConnectionLost(display_) ? Composed::kLost : Composed::kNothing;
  }
  // Any value other than 90, 180 or 270 is drawn as 0.
  if (orientation != 90 && orientation != 180 && orientation != 270) orientation = 0;
  SlotState& state = slots_[static_cast<std::size_t>(slot)];
  // A full slot has missed too much to track, so the whole region is copied.
  if (state.full) {
    CopyRect(surface, orientation,
             {0, 0, static_cast<int>(region_.width), static_cast<int>(region_.height)});
  } else {
    for (const Rect& r : state.pending) CopyRect(surface, orientation, r);
    if (state.cursor.w > 0) CopyRect(surface, orientation, state.cursor);  // the old pointer
  }
  state.full = false;
  state.pending.clear();
  state.pending_area = 0;
  // Remembered per slot so the next Compose of this surface can erase the cursor drawn now.
  state.cursor = CursorRect();
  if (state.cursor.w > 0) DrawCursor(surface, orientation, state.cursor);
  return Composed::kDrawn;
}

}  // namespace iddhost
