// HelpDialog: the modal "使用帮助" dialog: the three steps of getting started, the QR codes of the
// mobile app's two download links and a link to the tutorial video.
//
// Owns its form and the two QR pictures that the form's labels show. The links are read once,
// when the dialog is made (the main window makes one on the stack for each exec()). GUI thread
// only.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <memory>

class QWidget;

class HelpDialog : public QDialog {
  Q_OBJECT

 public:
  explicit HelpDialog(QWidget* parent = nullptr);
  ~HelpDialog() override;
  HelpDialog(const HelpDialog&) = delete;
  HelpDialog& operator=(const HelpDialog&) = delete;

  // Redraws both pictures (an empty link shows the maker's home page) and puts them on the form.
  void SetQRCodes(const QString& android_link, const QString& ios_link);

 private Q_SLOTS:
  void on_pushButton_help_close_clicked();
  void on_label_video_tutorial_linkActivated(const QString& link);

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
  QPixmap android_qrcode_;
  QPixmap ios_qrcode_;
};
