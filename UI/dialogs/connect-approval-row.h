// ConnectApprovalRow: one device in the ConnectApprovalDialog's list, with its own 允许 and 拒绝.
// It reads, one phrase to a line so that nothing breaks inside a word or a bracket:
//   “<device name>”                         [允许] [拒绝]
//   设备IP：<address>
//   已等待 <n> 秒    <n> 秒后自动拒绝
//
// The name is elided in the middle when the row is too narrow and isolated for bidirectional
// text between its quotes (first-strong isolate ... pop directional isolate), so that
// right-to-left letters or an imitated address in it cannot reorder the line or pass for the
// address line. The waited time counts from when the device said hello; the countdown from when
// the row was made. Both change on the second they cross. The countdown is the row's own: at the
// moment it would show 0 the row reports TimedOut instead.
//
// A click acts only on a row the person could aim at: its buttons take clicks only once the row
// has stood in the same place on screen (its on-screen rectangle, as far as the list shows it)
// for kSteadyMs. Every change of that place (the row came on screen, a row above went, the list
// scrolled, the window moved) starts the second again, so a click aimed at whatever was under
// the pointer a moment before does nothing. While its device is away the row stays where it is,
// greyed, with both buttons off; its countdown runs on.
//
// Neither button is a default button or takes the keyboard focus: only a click answers a row.
//
// GUI thread only.
#pragma once

#include <QDeadlineTimer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>

class QEvent;
class QLabel;
class QPushButton;

class ConnectApprovalRow final : public QWidget {
  Q_OBJECT

 public:
  // How long a row stands in one place on screen before its buttons take clicks.
  static constexpr int kSteadyMs = 1000;

  // `shown_name`: the device name as ConnectApprovalDialog::ShownName cleans it.
  // `waiting_since_ms`: when the device said hello, on the clock of QDeadlineTimer::current()
  // (milliseconds of the steady clock). `timeout_ms`: the time the row counts down from now.
  ConnectApprovalRow(uint64_t session, const QString& shown_name, const QString& address,
                     qint64 waiting_since_ms, int timeout_ms, QWidget* parent);
  ~ConnectApprovalRow() override;
  ConnectApprovalRow(const ConnectApprovalRow&) = delete;
  ConnectApprovalRow& operator=(const ConnectApprovalRow&) = delete;

  uint64_t session() const { return session_; }
  const QString& address() const { return address_; }

  // Whether the device is there (false: it left and its place is kept for its return).
  void SetPresent(bool present);
  bool present() const { return present_; }
  // Whether the row has stood in its place on screen for kSteadyMs (as of the last check).
  bool steady() const { return steady_; }
  // Compares the row's place on screen with the last one seen; a change starts kSteadyMs again.
  void CheckPlace();
  // CheckPlace once the events being handled are through: a layout passes through places it does
  // not keep (a scroll bar that shows while the list grows), which are not moves. The dialog
  // calls it for whatever moves the list or the window; the row for its own moves. A click checks
  // at once.
  void CheckPlaceSoon();

  // "已等待 <n> 秒", with minutes once there are any.
  static QString WaitedText(qint64 waited_ms);

 Q_SIGNALS:
  // 允许 (true) or 拒绝 (false) was clicked on a steady row of a present device.
  void Answered(bool allowed);
  // The countdown reached 0.
  void TimedOut();

 protected:
  bool event(QEvent* event) override;

 private:
  void Tick();
  // The rectangle of the row that the person sees, in screen coordinates; empty when none.
  QRect PlaceOnScreen() const;
  void UpdateButtons();
  void OnClicked(bool allowed);

  uint64_t session_;
  QString address_;
  qint64 waiting_since_ms_;
  QDeadlineTimer deadline_;
  bool present_ = true;
  bool steady_ = false;
  bool check_due_ = false;
  QRect place_;
  QPushButton* allow_ = nullptr;
  QPushButton* refuse_ = nullptr;
  QLabel* waited_ = nullptr;
  QLabel* countdown_ = nullptr;
  QTimer steady_timer_;
  QTimer tick_;
};
