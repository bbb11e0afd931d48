// AboutUsDialog: the modal "关于我们" dialog: the product's name and description and the links to
// the user agreement and the privacy policy.
//
// Owns its form. The main window makes it once and runs exec() on the same object each time; the
// version label and the promotion row stay hidden, so the promotion slots have nothing to act
// on. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QWidget;

class AboutUsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutUsDialog(QWidget* parent = nullptr);
  ~AboutUsDialog() override;
  AboutUsDialog(const AboutUsDialog&) = delete;
  AboutUsDialog& operator=(const AboutUsDialog&) = delete;

 private Q_SLOTS:
  void UpdatePromoteAppBtns();
  void OpenPromoteApp(int app_id);
  void on_pushButton_about_close_clicked();
  void on_label_other_link_linkActivated(const QString& link);
  void on_label_argument_link_linkActivated(const QString& link);
  void on_pushButton_promote_more_clicked();

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
};
