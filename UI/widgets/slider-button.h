// SliderButton: an animated on/off switch drawn entirely in code: a rounded track and a round
// knob that glides to the other end when the switch is pressed.
//
// Owns its animation timer (a child QObject). GUI thread only; the animation runs on the GUI
// thread's timer. A press flips the state at once and emits sig_CheckedChanged before the knob
// starts moving; the colours follow the state, the knob follows the animation.
#pragma once

#include <QColor>
#include <QWidget>

class QMouseEvent;
class QPaintEvent;
class QResizeEvent;
class QTimer;

class SliderButton : public QWidget {
  Q_OBJECT

 public:
  explicit SliderButton(QWidget* parent = nullptr);
  ~SliderButton() override;
  SliderButton(const SliderButton&) = delete;
  SliderButton& operator=(const SliderButton&) = delete;

  // Stores the state only: no signal, no repaint, the knob stays where it is until the next
  // resize (Qt sends one before the first show) or press.
  void SetChecked(bool checked);

  bool IsChecked() const { return checked_; }
  // The knob's horizontal position in pixels, before the gap to the track's edge is added.
  int KnobOffset() const { return knob_offset_; }
  // Where the running (or last) animation stops: 0 for off, width - height for on.
  int EndOffset() const { return end_offset_; }

 Q_SIGNALS:
  // The new state, emitted once per press.
  void sig_CheckedChanged(bool checked);

 private Q_SLOTS:
  // One animation tick, every 10 ms while the knob travels.
  void slot_UpdateValue();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateGeometry();

  bool checked_ = false;
  QColor background_off_;
  QColor background_on_;
  QColor knob_off_;
  QColor knob_on_;
  int space_ = 0;   // gap between the track's edge and the knob, pixels, on every side
  int radius_ = 0;  // corner radius of the track and the knob
  int step_ = 0;    // pixels the knob moves per tick
  int knob_offset_ = 0;
  int end_offset_ = 0;
  QTimer* timer_ = nullptr;  // child of the switch
};
