// ElidedLabel: a one-line label for a text of any length, such as a device name. What does not
// fit is elided in the middle ("…") and the whole text is the tooltip, so a long text does not
// push its neighbours aside. Ends set with SetEnds (quotation marks, say) stand whole around the
// text, elided or not. The text is shown as plain text. GUI thread only.
//
// With the constructor's policy (Ignored) the label takes the width its layout gives it. With a
// Preferred one it asks for the whole text's width and can shrink to the ends around "…": in a row
// that centres its content between spacers a short text keeps its width and a long one shrinks to
// what the row leaves.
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
