// SuspendTooltipsDialog: a small frameless window with one short text, shown next to a control
// while the mouse rests on it. The owner gives it its text and size and moves, shows and hides
// it; the window does none of that by itself.
//
// Owns its form. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QWidget;

class SuspendTooltipsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SuspendTooltipsDialog(QWidget* parent = nullptr);
  ~SuspendTooltipsDialog() override;
  SuspendTooltipsDialog(const SuspendTooltipsDialog&) = delete;
  SuspendTooltipsDialog& operator=(const SuspendTooltipsDialog&) = delete;

  // A line feed in the text starts a new line.
  void SetText(const QString& text);

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
};
