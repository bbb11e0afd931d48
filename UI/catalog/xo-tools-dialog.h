// XoToolsDialog: the app catalogue window "Xo工具集": the maker's other programs, as the service
// module lists them, one XoToolsItemWidget per row; the user downloads, installs and opens them
// there and picks up to five for the main window's promotion row ("展示在首页"). The catalogue
// also owns the toast in which it shows short notices.
//
// Owns its form, its rows and the toast. GUI thread only; the reply of RequestAppList may arrive
// on any thread and is brought to the GUI thread (while the catalogue lives) before it is read.
#pragma once

#include <QDialog>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <memory>

#include "UI/catalog/catalog-meta-types.h"
#include "UI/frame/life-guard.h"

class QHideEvent;
class QMoveEvent;
class TooltipsDialog;
class XoToolsItemWidget;

namespace kx {
class Value;
}

// What the catalogue knows of one program (XoToolsDialog::GetAppInfo).
struct CatalogAppInfo {
  bool valid = false;  // false when no row has the id; the other fields then stay empty
  int id = 0;
  QString app_cname;
  QString brief;
  QImage logo;  // empty until the row's logo has been loaded
  QString web_url;
  bool installed = false;      // the row's main button reads "打开"
  bool launch_direct = false;  // "app_<id>_launch_direct"
};

class XoToolsDialog final : public QDialog {
  Q_OBJECT

 public:
  // At most this many programs are shown on the home page, at least kMinSelected.
  static constexpr int kMaxSelected = 5;
  static constexpr int kMinSelected = 1;

  explicit XoToolsDialog(QWidget* parent = nullptr);
  ~XoToolsDialog() override;
  XoToolsDialog(const XoToolsDialog&) = delete;
  XoToolsDialog& operator=(const XoToolsDialog&) = delete;

  // Asks the service module for the list; rows follow when the reply arrives. Nothing is cached.
  void RequestAppList();
  // The ids chosen for the home page, in order.
  QList<int> GetSelectAppList() const;
  CatalogAppInfo GetAppInfo(int app_id) const;

  // The reply of the app-list request (GUI thread).
  void OnAppListReply(const kx::Value& reply);

  // The rows, top to bottom, and the toast (for the main window's tests and ours).
  QList<XoToolsItemWidget*> Rows() const;
  TooltipsDialog* Tooltips() const;

  // The configuration text of a selection ("3,7,12,") and back (at most kMaxSelected ids, 0s
  // skipped, duplicates kept).
  static QString SelectionText(const QList<int>& ids);
  static QList<int> ParseSelection(const QString& text);

 Q_SIGNALS:
  void sig_UpdateAppList();

 public Q_SLOTS:
  void Slot_ExecuteApp(int app_id, bool launch_direct, bool show_dialog);
  void on_pushButton_close_clicked();
  void UpdateAppList(Json::Value apps_value);
  void AddAppListItem(Json::Value entry, bool add_direct);
  void ChangeItemSelected(bool type);
  void ShowTooltips(QString msg);

 protected:
  void hideEvent(QHideEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  struct Form;

  void InitDialog();
  void LoadSelectAppList();
  void SaveSelectAppList();
  void CentreTooltips();
  XoToolsItemWidget* RowAt(int index) const;

  std::unique_ptr<Form> ui_;
  QList<int> select_app_list_;
  QPointer<TooltipsDialog> tooltips_;
  std::shared_ptr<LifeGuard<XoToolsDialog>> guard_;
};
