// ConnectApprovalDialog: the one question put to the person at the PC while devices wait to use
// the PC as a monitor, in the program's message box: the program's name and icon in the window
// title and the title strip, the sentence 以下设备请求将本电脑作为扩展屏使用, one
// ConnectApprovalRow per device (newest at the bottom), each with its own 允许 and 拒绝, and
// 拒绝全部 under the list. The title-bar button and Escape close the question for every row, as
// 拒绝全部 does; the dialog then ends with result 0 (closed) or 2 (拒绝全部) and hides.
//
// The list grows with its rows up to kMaxVisibleRows, and never past the bottom of the screen;
// beyond that it scrolls. The dialog keeps its top-left corner as rows come and go, so it stays
// where it first appeared or where the person moved it.
//
// It is shown on top of other windows without taking the keyboard focus, and application-modal,
// so a modal dialog of the program that is already open (the update notice) does not block it.
// No button is a default button.
//
// Rows are added and removed by the owner; an answer in a row leaves the row in place for the
// owner to remove. GUI thread only.
#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <map>

#include "UI/dialogs/message-box-dialog.h"

class ConnectApprovalRow;
class QScrollArea;
class QVBoxLayout;
class QWidget;

class ConnectApprovalDialog final : public MessageBoxDialog {
  Q_OBJECT

 public:
  // Rows shown at once before the list scrolls.
  static constexpr int kMaxVisibleRows = 5;

  explicit ConnectApprovalDialog(QWidget* parent = nullptr);
  ~ConnectApprovalDialog() override;
  ConnectApprovalDialog(const ConnectApprovalDialog&) = delete;
  ConnectApprovalDialog& operator=(const ConnectApprovalDialog&) = delete;

  // Adds a row at the bottom (nothing when the session has one); see ConnectApprovalRow for the
  // arguments. `device_name` is shown as ShownName makes it.
  void AddRow(uint64_t session, const QString& device_name, const QString& address,
              qint64 waiting_since_ms, int timeout_ms);
  // Takes the session's row away (nothing when it has none). Safe from inside the row's own
  // Answered signal: the widget is deleted later.
  void RemoveRow(uint64_t session);
  // The session's row, or null. Owned by the dialog.
  QWidget* Row(uint64_t session) const;
  int rows() const { return static_cast<int>(rows_.size()); }

  // The device name without control or format characters, white space collapsed to one blank.
  static QString ShownName(const QString& device_name);

 Q_SIGNALS:
  // A row's 允许 or 拒绝 was clicked.
  void Allowed(quint64 session);
  void Refused(quint64 session);

 private:
  void AddTitle();
  void AddBody();
  // Sizes the list to its rows within its bounds; the window follows around its top-left corner.
  void FitList();

  std::map<uint64_t, ConnectApprovalRow*> rows_;  // children of list_
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
};
