// MessageBoxDialog: the program's modal question box: a framed dialog with a message and up to
// two buttons whose texts the caller chooses. exec() returns 1 for OK, 2 for Cancel and 0 for the
// title-bar close button or Escape.
//
// Owns its form. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

class MessageBoxDialog : public QDialog {
  Q_OBJECT

 public:
  // Result codes of exec().
  static constexpr int kResultClosed = 0;
  static constexpr int kResultOk = 1;
  static constexpr int kResultCancel = 2;

  explicit MessageBoxDialog(QWidget* parent = nullptr);
  ~MessageBoxDialog() override;
  MessageBoxDialog(const MessageBoxDialog&) = delete;
  MessageBoxDialog& operator=(const MessageBoxDialog&) = delete;

  // `format` Qt::PlainText for text that comes from outside (markup in it is shown as written).
  void SetText(const QString& text, Qt::TextFormat format = Qt::AutoText);
  // mode 0: no buttons; 1: OK only (with ok_text); 2: OK and Cancel (with both texts); any other
  // mode changes nothing. A button that is hidden keeps its last text.
  void SetButtons(int mode, const QString& ok_text, const QString& cancel_text);

 private Q_SLOTS:
  void on_pushButton_ok_clicked();
  void on_pushButton_cancel_clicked();
  void on_pushButton_message_box_close_clicked();

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
};
