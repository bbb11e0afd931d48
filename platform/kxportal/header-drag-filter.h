// HeaderDragFilter: lets the user move a frameless window by pressing and dragging inside its
// header: the strip of "header_height" pixels at the top of the window, except over the controls
// listed in "header_btns".
//
// An event filter owned by its window (QObject child) and installed on it; GUI thread only.
// The module keeps guarded pointers to every filter it made and deletes them when it stops, so no
// code of an unloaded module stays attached to a window.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace kxportal {

class HeaderDragFilter final : public QObject {
 public:
  explicit HeaderDragFilter(QWidget* window);
  ~HeaderDragFilter() override;
  HeaderDragFilter(const HeaderDragFilter&) = delete;
  HeaderDragFilter& operator=(const HeaderDragFilter&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override;

  // True when a press at pos (window coordinates) starts a drag: inside the header and not on a
  // header control (or a child of one).
  bool InHeader(const QPoint& pos) const;

 private:
  QPointer<QWidget> window_;
  bool dragging_ = false;
  QPoint grab_offset_;  // global press position minus the window's position
};

}  // namespace kxportal
