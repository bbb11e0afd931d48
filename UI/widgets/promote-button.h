// PromoteButton: a push button that stands for one app of the app catalogue. While it carries an
// app id, a left press asks for the app to be opened (sig_OpenApp) instead of clicking the
// button; without an id, and for any other mouse button, it is an ordinary push button.
//
// GUI thread only; owned by its parent widget.
#pragma once

#include <QPushButton>
#include <QString>

class QMouseEvent;

class PromoteButton : public QPushButton {
  Q_OBJECT

 public:
  explicit PromoteButton(QWidget* parent = nullptr);
  ~PromoteButton() override;
  PromoteButton(const PromoteButton&) = delete;
  PromoteButton& operator=(const PromoteButton&) = delete;

  // 0 means none. The owner sets it before the button is shown.
  void SetAppId(int app_id);
  // Stores the name and makes it the button's text.
  void SetAppText(const QString& name);

  int AppId() const { return app_id_; }
  const QString& AppName() const { return app_name_; }

 Q_SIGNALS:
  void sig_OpenApp(int app_id);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  int app_id_ = 0;
  QString app_name_;
};
