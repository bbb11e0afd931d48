// ConnectApprovalRow: one device in the ConnectApprovalDialog's list, with its own 允许 and 拒绝.
// It reads, one phrase to a line so that nothing breaks inside a word or a bracket:
//   “<device name>”                         [允许] [拒绝]
//   设备IP：<address>
//   已等待 <n> 秒    <n> 秒后自动拒绝
//
// The name is elided in the middle when the row is too narrow and isolated for bidirectional
// text between its quotes (first-strong isolate ... pop directional isolate), so that
// right-to-left letters or an imitated address in it cannot reorder the line or pass for the
// address line. The waited time counts from when the device said hello. The countdown runs only
// while the row can be answered (its device is there and the row has stood on screen, in the
// list's view, for kSteadyMs: see below), so a row hidden, minimised or scrolled out of view keeps
// its seconds, and no row runs out that the person could not see. Both change on the second they
// cross. The countdown is the row's own: at the moment it would show 0 the row reports TimedOut
// instead.
//
// A click acts only on a row the person could aim at: its buttons take clicks only once the row
// has stood in the same place on screen (its on-screen rectangle, as far as the list shows it)
// for kSteadyMs. Every change of that place (the row came on screen, a row above went, the list
// scrolled, the window moved) starts the second again, so a click aimed at whatever was under
// the pointer a moment before does nothing. While its device is away the row stays where it is,
// greyed, with both buttons off. A row whose device went may be kept as a placeholder (SetGone):
// greyed, buttons off, for good.
//
// Neither button is a default button or takes the keyboard focus: only a click answers a row.
//
// GUI thread only.
#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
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
  // (milliseconds of the steady clock). `timeout_ms`: the time the row counts down while it can be
  // answered.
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
  // Keeps the row as a placeholder of a device that went: greyed, both buttons off, its count
  // stopped, and no signal from it any more.
  void SetGone();
  // Whether the row has been in the list for kSteadyMs, seen or not (拒绝全部 refuses those).
  bool listed_long_enough() const { return listed_.hasExpired(kSteadyMs); }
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
  // Milliseconds the countdown has left.
  qint64 left_ms() const;
  // Whether the person can answer the row now: its buttons take clicks and its count runs.
  bool Answerable() const { return present_ && steady_ && !gone_; }
  void Restyle();
  // The rectangle of the row that the person sees, in screen coordinates; empty when none.
  QRect PlaceOnScreen() const;
  void UpdateButtons();
  void OnClicked(bool allowed);

  uint64_t session_;
  QString address_;
  qint64 waiting_since_ms_;
  // The countdown: what was left when it last stopped, and since when it runs (invalid while
  // stopped).
  qint64 left_ms_;
  QElapsedTimer running_;
  QElapsedTimer listed_;
  bool present_ = true;
  bool gone_ = false;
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
