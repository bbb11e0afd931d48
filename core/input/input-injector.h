// Turns the client's touchpad actions into mouse events on the PC.
//
// Button presses, releases and moves are absolute events at the cursor (plus the move delta),
// normalised to 0..65535 over the primary display's size; the wheel is a wheel event. Whether the
// injector may act is decided once, at construction, from the display layout of that moment; the
// size each action is normalised over is the primary's in the layout read with the cursor for
// that action, so an action right after any layout change moves the pointer as asked.
//
// Threads: one thread at a time (the injector thread, which makes and destroys it too).
#pragma once

#include <functional>
#include <memory>

#include "platform/input/input-backend.h"

struct DisplayRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class InputInjector final {
 public:
  // `display_index` < 0 picks the primary display. Uses its own display connection.
  explicit InputInjector(int display_index);
  // The backend may be shared with the injector made before this one (one display connection
  // for all the clients of a run).
  InputInjector(int display_index, std::shared_ptr<input::InputBackend> backend);
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Actions 0 left down, 1 right down, 2 move by (dx, dy) × 10 normalised steps, 3 left up,
  // 4 right up; any other action sends nothing. Nothing at all while not valid.
  void MouseAction(int action, double dx, double dy);
  // Sent whether or not the injector is valid.
  void MouseWheel(int delta);
  // The backend's canceller (see InputBackend::Canceller); null where no call blocks.
  std::function<void()> Canceller() { return backend_->Canceller(); }

  int FindPrimaryDisplay();
  DisplayRect GetDisplayRect(int index);
  bool UpdateDisplayRect();

  bool valid() const { return valid_; }
  int display_index() const { return display_index_; }
  // The primary's size of the last layout read (at construction or by the last action).
  int primary_width() const { return primary_width_; }
  int primary_height() const { return primary_height_; }

 private:
  std::shared_ptr<input::InputBackend> backend_;
  int display_index_;
  bool valid_ = false;
  int primary_width_ = 0;
  int primary_height_ = 0;
};

// The position an action sends, from the cursor, the normalising size and the client's delta
// (moves only). Deltas are clamped before any arithmetic so no value from the network can
// overflow; the result saturates at the int range.
struct NormalisedPoint {
  int x;
  int y;
};
NormalisedPoint NormaliseCursor(int cursor_x, int cursor_y, int width, int height);
int AddMoveDelta(int position, double delta);
