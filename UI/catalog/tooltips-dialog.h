// TooltipsDialog: the catalogue's toast, a small frameless notice that sizes itself to its text
// and closes itself about two seconds after it was last shown (checked once a second, so it goes
// between 2 and 3 s after the latest notice).
//
// Owns its form and its check timer. GUI thread only. The owner calls SetText, then move() to
// the place computed from the new size, then MarkShown, then show().
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <memory>

class QShowEvent;
class QTimerEvent;

class TooltipsDialog final : public QDialog {
  Q_OBJECT

 public:
  // How long a notice stays at least, and how often the toast checks.
  static constexpr int kShowMs = 2000;
  static constexpr int kCheckPeriodMs = 1000;

  explicit TooltipsDialog(QWidget* parent = nullptr);
  ~TooltipsDialog() override;
  TooltipsDialog(const TooltipsDialog&) = delete;
  TooltipsDialog& operator=(const TooltipsDialog&) = delete;

  // Shows text on one line and fixes the toast's size to the text's plus a margin.
  void SetText(const QString& text);
  QString Text() const;
  // Records now as the show time; the toast closes kShowMs after the latest call.
  void MarkShown();
  // Whether the check timer runs (for tests).
  bool IsChecking() const { return check_timer_id_ != 0; }

 protected:
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
  // Monotonic, so a toast shown just before midnight still closes.
  QElapsedTimer shown_at_;
  int check_timer_id_ = 0;
};
