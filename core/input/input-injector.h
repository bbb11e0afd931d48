// Turns the client's touchpad actions into mouse events on the PC.
//
// Button presses, releases and moves are absolute events at the cursor (plus the move delta),
// normalised to 0..65535 over the primary display's size; the wheel is a wheel event. Whether the
// injector may act is decided once, at construction, from the display layout of that moment.
//
// Threads: MouseAction and MouseWheel run on the stream server's loop thread, SetScreenSize on
// the GUI thread; the application holds its injector lock around every call, so the backend is
// never used by two threads at once. The normalising size is atomic all the same.
#pragma once

#include <atomic>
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
  InputInjector(int display_index, std::unique_ptr<input::InputBackend> backend);
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Actions 0 left down, 1 right down, 2 move by (dx, dy) × 10 normalised steps, 3 left up,
  // 4 right up; any other action sends nothing. Nothing at all while not valid.
  void MouseAction(int action, double dx, double dy);
  // Sent whether or not the injector is valid.
  void MouseWheel(int delta);
  // The size positions are normalised over; a width or height below 1 is refused.
  void SetScreenSize(int width, int height);

  int FindPrimaryDisplay();
  DisplayRect GetDisplayRect(int index);
  bool UpdateDisplayRect();

  bool valid() const { return valid_; }
  int display_index() const { return display_index_; }
  int primary_width() const { return primary_width_; }
  int primary_height() const { return primary_height_; }

 private:
  std::unique_ptr<input::InputBackend> backend_;
  int display_index_;
  bool valid_ = false;
  std::atomic<int> primary_width_{0};
  std::atomic<int> primary_height_{0};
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
