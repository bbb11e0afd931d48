// PromoteDrainageDialog: presents one program of the catalogue when the user presses a promotion
// button of the main window: logo, name and description, and either "了解详情" and "立即安装"
// (not installed) or "以后直接打开" and "打开" (installed). The choice goes to the catalogue
// through sig_ExecuteApp, which the opener connects to XoToolsDialog::Slot_ExecuteApp before
// exec().
//
// Owns its form and a copy of the program's information. GUI thread only.
#pragma once

#include <QDialog>
#include <memory>

#include "UI/catalog/xo-tools-dialog.h"

class PromoteDrainageDialog final : public QDialog {
  Q_OBJECT

 public:
  explicit PromoteDrainageDialog(QWidget* parent = nullptr);
  ~PromoteDrainageDialog() override;
  PromoteDrainageDialog(const PromoteDrainageDialog&) = delete;
  PromoteDrainageDialog& operator=(const PromoteDrainageDialog&) = delete;

  // Called once by the opener before exec().
  void SetAppInfo(const CatalogAppInfo& info);
  const CatalogAppInfo& AppInfo() const { return info_; }

 Q_SIGNALS:
  void sig_ExecuteApp(int app_id, bool launch_direct, bool show_dialog);

 private Q_SLOTS:
  void on_pushButton_close_clicked();
  void on_pushButton_more_clicked();
  void on_pushButton_install_clicked();
  void on_pushButton_execute_clicked();

 private:
  struct Form;

  void InitDialog();
  void SetInstalled(bool installed);

  std::unique_ptr<Form> ui_;
  CatalogAppInfo info_;
};
