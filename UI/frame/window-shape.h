// Frameless windows whose painted outline is not their rectangle (rounded corners, a bubble's
// arrow) need the pixels around that outline to show what lies below. Where a compositing manager
// runs, per-pixel alpha does that (Qt::WA_TranslucentBackground); an X server without one shows
// those pixels black, so there the window is clipped to its outline with a shape mask instead.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QPainterPath>
#include <QSize>
#include <functional>

class QWidget;

// Whether windows shown now get per-pixel alpha: false only on an X server whose screen has no
// compositing manager (checked afresh on each call; one may start or stop at any time).
bool WindowTranslucencyWorks();

// Keeps a window see-through around its outline: makes it translucent, and each time it is shown
// or resized, clips it to outline(size) where translucency does not work (no clip elsewhere).
// Owned by the window (its QObject parent). outline gives the painted shape in the window's
// coordinates for the window's size.
class OutlineShaper final : public QObject {
 public:
  using Outline = std::function<QPainterPath(const QSize& size)>;

  OutlineShaper(QWidget* window, Outline outline);

  // Sets or clears the clip now.
  void Apply();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* const window_;
  const Outline outline_;
};
