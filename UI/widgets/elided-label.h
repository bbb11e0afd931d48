// ElidedLabel: a one-line label for a text of any length, such as a device name. What does not
// fit is elided in the middle ("…"), the whole text is the tooltip, and the label never asks the
// layout for more width than it gets, so a long text does not push its neighbours aside. The text
// is shown as plain text. GUI thread only.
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

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Refit();

  QString full_text_;
};
