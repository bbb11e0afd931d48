// UpdateMobileAppDialog: the modal notice, shown once after the PC program was updated, that asks
// the user to update the mobile app too. Its only button closes it; exec() then returns 0, as
// Escape does. It sits centred over its parent's window, also when that window is placed or moved
// while the notice is open (the notice opens right after the main window is first shown, before a
// window manager has placed it).
//
// Owns its form. GUI thread only.
#pragma once

#include <QDialog>
#include <memory>

class QWidget;

class UpdateMobileAppDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateMobileAppDialog(QWidget* parent = nullptr);
  ~UpdateMobileAppDialog() override;
  UpdateMobileAppDialog(const UpdateMobileAppDialog&) = delete;
  UpdateMobileAppDialog& operator=(const UpdateMobileAppDialog&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private Q_SLOTS:
  void on_pushButton_close_clicked();

 private:
  struct Form;

  void CentreOverParent();

  std::unique_ptr<Form> ui_;
};
