// VersionUpdateDialog: the modal "版本更新" dialog that shows the program's version and a link to
// the maker's official site. It does not look for updates online.
//
// Owns its form. The main window makes one on the stack for each exec(). GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QWidget;

class VersionUpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit VersionUpdateDialog(QWidget* parent = nullptr);
  ~VersionUpdateDialog() override;
  VersionUpdateDialog(const VersionUpdateDialog&) = delete;
  VersionUpdateDialog& operator=(const VersionUpdateDialog&) = delete;

 private Q_SLOTS:
  void on_pushButton_close_clicked();
  void on_label_company_link_linkActivated(const QString& link);

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
};
