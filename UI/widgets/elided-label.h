// ElidedLabel: a one-line label for a text of any length, such as a device name. What does not
// fit is elided in the middle ("…"), the whole text is the tooltip, and the label never asks the
// layout for more width than it gets, so a long text does not push its neighbours aside. Ends set
// with SetEnds (quotation marks, say) stand whole around the text, elided or not. The text is
// shown as plain text. GUI thread only.
//
// Its size hint is the whole text's width and its minimum the ends around "…": in a row that
// centres its content between spacers a short text keeps its width and a long one shrinks to what
// the row leaves. The constructor's policy (Ignored) has the label take the width its layout gives
// instead.
#pragma once

#include <QLabel>
#include <QString>

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // The whole text; text() gives what is shown.
  void SetFullText(const QString& text);
  QString FullText() const { return full_text_; }
  void SetEnds(const QString& before, const QString& after);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Refit();

  // The width that `text` needs between the contents margins.
  QSize SizeFor(const QString& text) const;

  QString full_text_;
  QString before_;
  QString after_;
};
