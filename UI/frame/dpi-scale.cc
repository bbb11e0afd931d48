#include "UI/frame/dpi-scale.h"

#include <QGuiApplication>
#include <QScreen>

namespace {
constexpr double kDesignDpi = 96.0;
}  // namespace

double DpiScaleOf(const QScreen* screen) {
  // A headless start or a screen unplugged at the wrong moment leaves no primary screen; the
  // design size is then the only sensible choice.
  if (screen == nullptr) return 1.0;
  const double dpi = screen->logicalDotsPerInch();
  if (!(dpi > 0.0)) return 1.0;
  return dpi / kDesignDpi;
}

double ComputeDpiScale() {
  if (QGuiApplication::instance() == nullptr) return 1.0;
  return DpiScaleOf(QGuiApplication::primaryScreen());
}

double GetDpiScale() {
  static const double factor = ComputeDpiScale();
  return factor;
}
