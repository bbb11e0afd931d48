#include "UI/widgets/slider-button.h"

#include <QFont>
#include <QPainter>
#include <QRect>
#include <QTimer>
#include <algorithm>

#include "UI/frame/dpi-scale.h"

namespace {

constexpr int kTickMs = 10;
constexpr int kStepDivisor = 25;  // the knob crosses the track in about 25 ticks
constexpr double kDesignSpace = 2.0;

}  // namespace

SliderButton::SliderButton(QWidget* parent)
    : QWidget(parent),
      background_off_(QStringLiteral("#DEDEDE")),
      background_on_(QStringLiteral("#cbe7ff")),
      knob_off_(QStringLiteral("#646464")),
      knob_on_(QStringLiteral("#3ca6ff")),
      space_(static_cast<int>(GetDpiScale() * kDesignSpace)),
      timer_(new QTimer(this)) {
  UpdateGeometry();
  timer_->setInterval(kTickMs);
  connect(timer_, &QTimer::timeout, this, &SliderButton::slot_UpdateValue);
  setFont(QFont(QStringLiteral("Microsoft Yahei"), 10));
}

SliderButton::~SliderButton() = default;

void SliderButton::SetChecked(bool checked) { checked_ = checked; }

void SliderButton::UpdateGeometry() {
  // A switch narrower than 25 pixels would otherwise get a step of 0 and never arrive.
  step_ = std::max(1, width() / kStepDivisor);
  radius_ = height() / 2;
}

void SliderButton::mousePressEvent(QMouseEvent* /*event*/) {
  // Any button toggles; a press during a glide reverses it from wherever the knob is.
  checked_ = !checked_;
  Q_EMIT sig_CheckedChanged(checked_);
  UpdateGeometry();
  end_offset_ = checked_ ? width() - height() : 0;
  timer_->start();
}

void SliderButton::slot_UpdateValue() {
  if (checked_) {
    if (knob_offset_ < end_offset_) {
      knob_offset_ += step_;
    } else {
      knob_offset_ = end_offset_;
      timer_->stop();
    }
  } else {
    if (knob_offset_ > end_offset_) {
      knob_offset_ -= step_;
    } else {
      knob_offset_ = end_offset_;
      timer_->stop();
    }
  }
  update();
}

void SliderButton::resizeEvent(QResizeEvent* /*event*/) {
  UpdateGeometry();
  // The knob rests at its end without animation; a running timer stops itself at its end.
  knob_offset_ = checked_ ? width() - width() / 2 : 0;
  update();
}

void SliderButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(checked_ ? background_on_ : background_off_);
  painter.drawRoundedRect(rect(), radius_, radius_, Qt::AbsoluteSize);
  painter.restore();

  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(checked_ ? knob_on_ : knob_off_);
  const int side = height() - 2 * space_;
  painter.drawRoundedRect(QRect(knob_offset_ + space_, space_, side, side), radius_, radius_,
                          Qt::AbsoluteSize);
  painter.restore();
}
