#include "UI/frame/window-shape.h"

#include <QBitmap>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QWidget>
#include <string>

// Last: Xlib's macros (None, Bool, ...) clash with names in Qt's headers.
#include <X11/Xlib.h>

bool WindowTranslucencyWorks() {
  // Other platforms (and the offscreen one) compose alpha themselves.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return true;
  // A compositing manager owns the selection _NET_WM_CM_S<screen>.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const bool composited = selection != None && XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return composited;
}

OutlineShaper::OutlineShaper(QWidget* window, Outline outline)
    : QObject(window), window_(window), outline_(std::move(outline)) {
  window_->setAttribute(Qt::WA_TranslucentBackground);
  window_->installEventFilter(this);
}

void OutlineShaper::Apply() {
  if (WindowTranslucencyWorks()) {
    window_->clearMask();
    return;
  }
  // Drawn as the window paints it (without antialiasing, which a mask cannot carry), so the
  // mask holds exactly the painted pixels.
  QBitmap mask(window_->size());
  mask.fill(Qt::color0);
  QPainter painter(&mask);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::color1);
  painter.drawPath(outline_(window_->size()));
  painter.end();
  window_->setMask(mask);
}

bool OutlineShaper::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && (event->type() == QEvent::Show || event->type() == QEvent::Resize)) {
    Apply();
  }
  return QObject::eventFilter(watched, event);
}
