// ConnectApprovalDialog: the question put to the person at the PC when a device asks to use the PC
// as a monitor, in the program's message box with 允许 (OK, result 1) and 拒绝 (Cancel, result 2);
// the title-bar button and Escape give 0. It says who asks (the program's name and icon in the
// window title and the title strip) and reads, one phrase to a line so that nothing breaks inside
// a word or a bracket:
//   “<device name>”            the name alone, elided in the middle when it is too wide
//   设备IP：<address>           a label of its own
//   请求将本电脑作为扩展屏使用
//   <n> 秒后自动拒绝             once StartCountdown runs
//
// The device name comes from the network: it is shown as plain text, without control or format
// characters, and isolated for bidirectional text (first-strong isolate ... pop directional
// isolate), so that right-to-left letters or an imitated address in it cannot reorder the quotes
// or pass for the address line.
//
// It is shown on top of other windows without taking the keyboard focus, and application-modal,
// so a modal dialog of the program that is already open (the update notice) does not block it.
// Neither button is a default button and 允许 takes no focus, so only a click allows, never a key
// pressed while the person types elsewhere; 允许 is disabled for kAllowDelayMs after each show, so
// a click aimed at whatever was under the pointer when the question appeared does not allow.
//
// GUI thread only.
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>

#include "UI/dialogs/message-box-dialog.h"

class QLabel;
class QPushButton;
class QShowEvent;
class QWidget;

class ConnectApprovalDialog final : public MessageBoxDialog {
 public:
  // How long 允许 stays disabled after the question appears.
  static constexpr int kAllowDelayMs = 1000;

  ConnectApprovalDialog(const QString& device_name, const QString& address,
                        QWidget* parent = nullptr);
  ~ConnectApprovalDialog() override;
  ConnectApprovalDialog(const ConnectApprovalDialog&) = delete;
  ConnectApprovalDialog& operator=(const ConnectApprovalDialog&) = delete;

  // Shows the seconds left until `timeout_ms` from now, counting down. Ending the question at 0
  // is the caller's.
  void StartCountdown(int timeout_ms);

  // The device name without control or format characters, white space collapsed to one blank.
  static QString ShownName(const QString& device_name);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void AddTitle();
  void AddBody(const QString& device_name, const QString& address);
  void UpdateCountdown();

  QPushButton* allow_ = nullptr;
  QLabel* countdown_ = nullptr;
  QTimer allow_delay_;
  QTimer countdown_tick_;
  QDeadlineTimer deadline_;
};
