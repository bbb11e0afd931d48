#include "UI/widgets/elided-label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QSizePolicy>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // The width comes from the layout, not from the text.
  setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

void ElidedLabel::SetFullText(const QString& text) {
  full_text_ = text;
  setToolTip(text);
  Refit();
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
  const QString shown =
      fontMetrics().elidedText(full_text_, Qt::ElideMiddle, contentsRect().width());
  if (shown != text()) setText(shown);
}
