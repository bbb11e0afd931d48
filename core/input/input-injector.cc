#include "core/input/input-injector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/kx/log.h"

namespace {

// No real move is ever more than a few screens wide: ±1e6 client units is 1e7 normalised steps.
constexpr double kMaxDelta = 1e6;

int SaturateToInt(int64_t value) {
  return static_cast<int>(
      std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

NormalisedPoint NormaliseCursor(int cursor_x, int cursor_y, int width, int height) {
  const double x = static_cast<double>(cursor_x) / width * 65535.0;
  const double y = static_cast<double>(cursor_y) / height * 65535.0;
  return {SaturateToInt(static_cast<int64_t>(x)), SaturateToInt(static_cast<int64_t>(y))};
}

int AddMoveDelta(int position, double delta) {
  if (!std::isfinite(delta)) delta = 0.0;
  delta = std::clamp(delta, -kMaxDelta, kMaxDelta);
  const auto step = static_cast<int64_t>(delta * 10.0);  // truncated toward zero
  return SaturateToInt(int64_t{position} + step);
}

InputInjector::InputInjector(int display_index)
    : InputInjector(display_index, input::CreateDefaultBackend()) {}

InputInjector::InputInjector(int display_index, std::shared_ptr<input::InputBackend> backend)
    : backend_(std::move(backend)), display_index_(display_index) {
  if (display_index_ < 0) display_index_ = FindPrimaryDisplay();
  valid_ = UpdateDisplayRect();
}

InputInjector::~InputInjector() = default;

int InputInjector::FindPrimaryDisplay() { return input::PrimaryIndex(backend_->EnumDisplays()); }

DisplayRect InputInjector::GetDisplayRect(int index) {
  const std::vector<input::DisplayDevice> displays = backend_->EnumDisplays();
  if (index < 0 || static_cast<size_t>(index) >= displays.size()) return {};
  const input::DisplayDevice& d = displays[static_cast<size_t>(index)];
  if (!d.has_settings) return {};
  return {d.x, d.y, d.width, d.height};
}

bool InputInjector::UpdateDisplayRect() {
  const int primary = FindPrimaryDisplay();
  if (primary == -1) return false;
  const DisplayRect own = GetDisplayRect(display_index_);
  if (own.width == 0 || own.height == 0) return false;
  const DisplayRect rect = GetDisplayRect(primary);
  if (rect.width == 0 || rect.height == 0) return false;
  primary_width_ = rect.width;
  primary_height_ = rect.height;
  return true;
}

void InputInjector::MouseAction(int action, double dx, double dy) {
  if (!valid_) return;
  // The cursor and the size it is normalised over come from one reading: a size kept from an
  // earlier layout would put the pointer somewhere else than where it is.
  const input::DesktopReading desktop = backend_->ReadDesktop();
  const int cursor_x = desktop.cursor_read ? desktop.cursor_x : 0;
  const int cursor_y = desktop.cursor_read ? desktop.cursor_y : 0;
  XO_LOGD("[]cur_x:%d, cur_y:%d", cursor_x, cursor_y);

  const int primary = input::PrimaryIndex(desktop.displays);
  // No primary at this moment (its output is being switched over): normalising over no size
  // would divide by zero, so this action sends nothing.
  if (primary < 0) return;
  const input::DisplayDevice& size = desktop.displays[static_cast<size_t>(primary)];
  if (size.width <= 0 || size.height <= 0) return;
  primary_width_ = size.width;
  primary_height_ = size.height;
  NormalisedPoint point = NormaliseCursor(cursor_x, cursor_y, size.width, size.height);

  uint32_t flags = 0;
  switch (action) {
    case 0:
      flags = input::kMouseLeftDown;
      break;
    case 1:
      flags = input::kMouseRightDown;
      break;
    case 2:
      point.x = AddMoveDelta(point.x, dx);
      point.y = AddMoveDelta(point.y, dy);
      break;
    case 3:
      flags = input::kMouseLeftUp;
      break;
    case 4:
      flags = input::kMouseRightUp;
      break;
    default:
      return;
  }
  input::MouseInput event;
  event.dx = point.x;
  event.dy = point.y;
  event.flags = input::kMouseAbsolute | input::kMouseMove | flags;
  backend_->SendMouseInput(event);
}

void InputInjector::MouseWheel(int delta) {
  input::MouseInput event;
  event.mouse_data = delta;
  event.flags = input::kMouseWheel;
  backend_->SendMouseInput(event);
}
