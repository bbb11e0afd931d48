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
// It is shown on top of other windows and never takes the keyboard focus by itself (not when it
// first shows, shows again or gets rows), and blocks nothing: the main window stays usable while
// it is up, and it stays answerable over an application-modal dialog of the program opened before
// it (the update notice). Once the person clicks into it, it takes the focus until it hides. No
// button is a default button. The keyboard reaches 拒绝全部 only (Tab, Space); Escape is 拒绝全部
// too.
//
// 拒绝全部, the title-bar button and Escape refuse every row that has been listed long enough to
// be read (ConnectApprovalRow::listed_long_enough), in view or scrolled out of it; rows that came
// a moment ago stay, the dialog stays up for them, and a note beside 拒绝全部 says how many were
// refused and how many stay. It hides when the owner has taken its last row.
//
// Rows are added and removed by the owner; an answer in a row leaves the row in place for the
// owner to remove. While the pointer rests on the dialog, the rows do not move under it: a row
// removed meanwhile stays as a greyed placeholder (no buttons, no count) until the pointer leaves,
// then the list closes up. After rows come, go or scroll, the hover follows the row that is now
// under the pointer. GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <cstdint>
#include <map>
#include <vector>

#include "UI/dialogs/message-box-dialog.h"

class ConnectApprovalRow;
class QEvent;
class QHideEvent;
class QLabel;
class QShowEvent;
class QMoveEvent;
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
  // Takes the session's row away (nothing when it has none); while the pointer rests on the dialog
  // the row stays as a placeholder until it leaves. Safe from inside the row's own signals: the
  // widget is deleted later.
  void RemoveRow(uint64_t session);
  // The session's row, or null. Owned by the dialog.
  ConnectApprovalRow* Row(uint64_t session) const;
  // Rows kept as placeholders of rows taken away while the pointer rests on the dialog.
  int placeholders() const { return static_cast<int>(placeholders_.size()); }
  // The sessions that have a row, in no particular order.
  std::vector<uint64_t> Sessions() const;
  int rows() const { return static_cast<int>(rows_.size()); }

  // 拒绝全部, the title-bar button and Escape: RefusedAll with the rows listed long enough;
  // nothing hides.
  void done(int result) override;

  // The device name without control or format characters, white space collapsed to one blank.
  static QString ShownName(const QString& device_name);

 Q_SIGNALS:
  // A row's 允许 or 拒绝 was clicked.
  void Allowed(quint64 session);
  void Refused(quint64 session);
  // A row's countdown ran out.
  void TimedOut(quint64 session);
  // 拒绝全部 (or the title-bar button, or Escape) for these rows: those listed long enough.
  void RefusedAll(const QList<quint64>& sessions);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Whether the pointer is over the open dialog.
  bool PointerRests() const;
  void Drop(ConnectApprovalRow* row);
  // The list closes up: the placeholders go.
  void DropPlaceholders();
  void AddTitle();
  void AddBody();
  // Sizes the list to its rows within its bounds; the window follows around its top-left corner.
  void FitList();
  // Every row compares its place on screen with the last one seen, and the hover is put right.
  void RowsMayHaveMoved();
  // Qt moves the hover only when the pointer moves: after rows moved under a resting pointer, a
  // move where it rests puts the hover on what is under it now.
  void RefreshHover();

  std::map<uint64_t, ConnectApprovalRow*> rows_;  // children of list_
  std::vector<ConnectApprovalRow*> placeholders_;  // children of list_
  // Runs while there are placeholders, until the pointer is off the dialog.
  QTimer hold_timer_;
  QLabel* refused_note_ = nullptr;
  bool window_filtered_ = false;
  QScrollArea* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
};
