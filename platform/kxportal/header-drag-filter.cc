/*
 * Lets the user move a frameless window by dragging inside its header. The constructor installs
 * the filter on the window. A left press that InHeader accepts stores the offset between the
 * cursor's global position and the window's position. Each later move with the button held places
 * the window at the cursor minus that offset. A release, hide or deactivation ends the drag.
 */
#include "platform/kxportal/header-drag-filter.h"

#include <QEvent>
#include <QMouseEvent>
#include <QVariant>
#include <QVariantList>

namespace kxportal {

HeaderDragFilter::HeaderDragFilter(QWidget* window) : QObject(window), window_(window) {
  window->installEventFilter(this);
}

HeaderDragFilter::~HeaderDragFilter() {
  // window_ is a guarded pointer, so a window already destroyed reads as null here and is not
  // touched.
  if (window_ != nullptr) window_->removeEventFilter(this);
}

bool HeaderDragFilter::InHeader(const QPoint& pos) const {
  if (window_ == nullptr) return false;
  const QVariant height = window_->property("header_height");
  if (!height.isValid()) return false;
  if (pos.x() < 0 || pos.x() >= window_->width() || pos.y() < 0 || pos.y() >= height.toInt()) {
    return false;
  }
  QWidget* hit = window_->childAt(pos);
  // No child under the press means the bare header background, which always drags.
  if (hit == nullptr) return true;
  const QVariantList buttons = window_->property("header_btns").toList();
  for (const QVariant& entry : buttons) {
    auto* control = qobject_cast<QWidget*>(entry.value<QObject*>());
    if (control != nullptr && (hit == control || control->isAncestorOf(hit))) return false;
  }
  return true;
}

bool HeaderDragFilter::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || window_ == nullptr) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton && InHeader(mouse->pos())) {
        dragging_ = true;
        // Example: a press at global (500,300) with the window at (400,280) stores (100,20); a
        // move to (600,350) puts the window at (500,330).
        grab_offset_ = mouse->globalPos() - window_->pos();
        // Returning true keeps the press from the window, so it cannot also start other handling.
        return true;
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (dragging_ && (mouse->buttons() & Qt::LeftButton)) {
        window_->move(mouse->globalPos() - grab_offset_);
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      if (dragging_ && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        dragging_ = false;
        return true;
      }
      break;
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
      dragging_ = false;
      break;
    default:
      break;
  }
  return false;
}

}  // namespace kxportal
