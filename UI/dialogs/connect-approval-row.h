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
// the row was made. Both change on the second they cross.
//
// 允许 is never a default button and takes no keyboard focus, so only a click allows; it is
// disabled for kAllowDelayMs each time the row comes on screen (with the dialog or added to an
// open one), so a click aimed at whatever was under the pointer when the row appeared does not
// allow.
//
// GUI thread only.
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>

class QLabel;
class QPushButton;
class QShowEvent;

class ConnectApprovalRow final : public QWidget {
  Q_OBJECT

 public:
  // How long 允许 stays disabled after the row appears.
  static constexpr int kAllowDelayMs = 1000;

  // `shown_name`: the device name as ConnectApprovalDialog::ShownName cleans it.
  // `waiting_since_ms`: when the device said hello, on the clock of QDeadlineTimer::current()
  // (milliseconds of the steady clock). `timeout_ms`: the time the row counts down from now;
  // ending the question at 0 is the caller's.
  ConnectApprovalRow(uint64_t session, const QString& shown_name, const QString& address,
                     qint64 waiting_since_ms, int timeout_ms, QWidget* parent);
  ~ConnectApprovalRow() override;
  ConnectApprovalRow(const ConnectApprovalRow&) = delete;
  ConnectApprovalRow& operator=(const ConnectApprovalRow&) = delete;

  uint64_t session() const { return session_; }

  // "已等待 <n> 秒", with minutes once there are any.
  static QString WaitedText(qint64 waited_ms);

 Q_SIGNALS:
  // 允许 (true) or 拒绝 (false) was clicked.
  void Answered(bool allowed);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Tick();

  uint64_t session_;
  qint64 waiting_since_ms_;
  QDeadlineTimer deadline_;
  QPushButton* allow_ = nullptr;
  QLabel* waited_ = nullptr;
  QLabel* countdown_ = nullptr;
  QTimer allow_delay_;
  QTimer tick_;
};
