// SettingDialog ("设置"): whether the PC can be found on the network, whether a device waits for
// the user's permission before it becomes a monitor, and the PC's device name. The switches take
// effect at once (XESApp::SetBroadcast / SetAskBeforeConnect on each click); a changed name is
// handed to XESApp::SetDeviceName only when the dialog is closed with its title-bar button. The
// form also holds a secondary-screen page whose tab is hidden, so it never shows.
//
// Owns its form and, through the Qt parent link, the hover hint. Reads and writes the application
// object reached as QCoreApplication::instance() (nothing when that is not an XESApp). GUI thread
// only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QEvent;
class QObject;
class QWidget;
class SuspendTooltipsDialog;

class SettingDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingDialog(QWidget* parent = nullptr);
  ~SettingDialog() override;
  SettingDialog(const SettingDialog&) = delete;
  SettingDialog& operator=(const SettingDialog&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void on_horizontalSlider_contrast_valueChanged(int value);
  void on_horizontalSlider_brightness_valueChanged(int value);
  void on_horizontalSlider_image_quality_valueChanged(int value);
  void on_pushButton_device_name_clear_clicked();
  void on_pushButton_setting_close_clicked();
  void on_pushButton_can_search_clicked(bool checked);
  void on_pushButton_ask_before_connect_clicked(bool checked);

 private:
  struct Form;
  void Initialize();

  std::unique_ptr<Form> ui_;
  SuspendTooltipsDialog* hint_ = nullptr;  // owned through the Qt parent link
  QString device_name_at_opening_;
};
