#include "UI/widgets/elided-label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QSizePolicy>
#include <algorithm>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // The width comes from the layout, not from the text.
  setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

void ElidedLabel::SetFullText(const QString& text) {
  full_text_ = text;
  setToolTip(text);
  updateGeometry();
  Refit();
}

void ElidedLabel::SetEnds(const QString& before, const QString& after) {
  before_ = before;
  after_ = after;
  updateGeometry();
  Refit();
}

QSize ElidedLabel::SizeFor(const QString& text) const {
  const QFontMetrics metrics = fontMetrics();
  const QMargins margins = contentsMargins();
  return QSize(metrics.horizontalAdvance(text) + margins.left() + margins.right(),
               QLabel::sizeHint().height());
}

QSize ElidedLabel::sizeHint() const { return SizeFor(before_ + full_text_ + after_); }

QSize ElidedLabel::minimumSizeHint() const {
  return SizeFor(before_ + QStringLiteral("\u2026") + after_);
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A style sheet applied later may change the font.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) Refit();
}

void ElidedLabel::Refit() {
  const QFontMetrics metrics = fontMetrics();
  const int width = contentsRect().width();
  QString shown = before_ + full_text_ + after_;
  const int whole = metrics.horizontalAdvance(shown);
  if (whole > width) {
    // The ends are measured within the whole text: direction marks and quotation marks take
    // other widths alone than among letters.
    int room = width - (whole - metrics.horizontalAdvance(full_text_));
    const int step = std::max(metrics.averageCharWidth(), 1);
    do {
      shown = before_ + metrics.elidedText(full_text_, Qt::ElideMiddle, std::max(room, 0)) + after_;
      room -= step;
    } while (metrics.horizontalAdvance(shown) > width && room > 0);
  }
  if (shown != text()) setText(shown);
}
