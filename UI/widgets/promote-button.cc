#include "UI/widgets/promote-button.h"

#include <QMouseEvent>

PromoteButton::PromoteButton(QWidget* parent) : QPushButton(parent) {}

PromoteButton::~PromoteButton() = default;

void PromoteButton::SetAppId(int app_id) { app_id_ = app_id; }

void PromoteButton::SetAppText(const QString& name) {
  app_name_ = name;
  setText(name);
}

void PromoteButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && app_id_ != 0) {
    // The button never goes down, so no clicked(): the owner opens the app instead of the
    // page a plain click would open.
    Q_EMIT sig_OpenApp(app_id_);
    return;
  }
  QAbstractButton::mousePressEvent(event);
}
