// ConnectApprovalDialog: the question put to the person at the PC when a device asks to use the PC
// as a monitor, in the program's message box: "“<device
// name>”（<address>）请求将本电脑作为扩展屏使用" with 允许 (OK, result 1) and 拒绝 (Cancel, result
// 2); the title-bar button and Escape give 0.
//
// It is shown on top of other windows without taking the keyboard focus, neither button is a
// default button and 允许 takes no focus, so only a click allows, never a key pressed while the
// person types elsewhere. The device
// name comes from the network: it is shown as plain text, without control or format characters,
// cut to kMaxShownNameLength characters.
//
// GUI thread only.
#pragma once

#include <QString>

#include "UI/dialogs/message-box-dialog.h"

class QWidget;

class ConnectApprovalDialog final : public MessageBoxDialog {
 public:
  // Characters (code points) of the device name shown before it is cut with "…".
  static constexpr int kMaxShownNameLength = 32;

  ConnectApprovalDialog(const QString& device_name, const QString& address,
                        QWidget* parent = nullptr);
  ~ConnectApprovalDialog() override;
  ConnectApprovalDialog(const ConnectApprovalDialog&) = delete;
  ConnectApprovalDialog& operator=(const ConnectApprovalDialog&) = delete;

  // The device name as the question shows it.
  static QString ShownName(const QString& device_name);
  // The question's text.
  static QString Question(const QString& device_name, const QString& address);
};
