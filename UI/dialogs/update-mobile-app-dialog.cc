/*
 * Builds the update notice in code through Form, then keeps it centred over its parent's window.
 * Form::setupUi lays a top strip with the close button over a row made of a warning-label column
 * and a message column with a title, fills the fixed texts and joins the close button to
 * on_pushButton_close_clicked by its object name. The constructor then overrides two layout sizes
 * and, with a parent, filters that parent's window events. showEvent, and each Move or Resize of
 * that window while the notice is visible, call CentreOverParent.
 */
#include "UI/dialogs/update-mobile-app-dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "UI/dialogs/dialog-names.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"

// The form as the designer lays it out (design size 395 x 175; the frame makes it 340 x 180).
struct UpdateMobileAppDialog::Form {
  // Non-owning pointers into the dialog's Qt tree, null until setupUi runs.
  QVBoxLayout* verticalLayout_3 = nullptr;
  QWidget* widget_update_top = nullptr;
  QHBoxLayout* horizontalLayout_title = nullptr;
  QPushButton* pushButton_close = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QWidget* widget_update_left = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QLabel* label_warn = nullptr;
  QVBoxLayout* verticalLayout_message = nullptr;
  QLabel* label_message_title = nullptr;
  QLabel* label_message = nullptr;

  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("UpdateMobileAppDialog"));
    dialog->resize(395, 175);
    verticalLayout_3 = new QVBoxLayout(dialog);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);

    widget_update_top = new QWidget(dialog);
    widget_update_top->setObjectName(QStringLiteral("widget_update_top"));
    horizontalLayout_title = new QHBoxLayout(widget_update_top);
    horizontalLayout_title->setObjectName(QString::fromLatin1(dialog_names::kUpdateTitleLayout));
    horizontalLayout_title->setSpacing(0);
    horizontalLayout_title->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_title->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_close = new QPushButton(widget_update_top);
    pushButton_close->setObjectName(QString::fromLatin1(dialog_names::kUpdateClose));
    // The fixed vertical policy keeps the close button at its own height when the top strip is
    // taller.
    pushButton_close->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
    horizontalLayout_title->addWidget(pushButton_close);
    verticalLayout_3->addWidget(widget_update_top);

    // Created without a parent; the addLayout call below makes it a child of verticalLayout_3 and
    // so part of the dialog.
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(0);
    widget_update_left = new QWidget(dialog);
    widget_update_left->setObjectName(QStringLiteral("widget_update_left"));
    verticalLayout_2 = new QVBoxLayout(widget_update_left);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    label_warn = new QLabel(widget_update_left);
    label_warn->setObjectName(QStringLiteral("label_warn"));
    label_warn->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_warn, 0, Qt::AlignHCenter);
    verticalLayout_2->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_2->addWidget(widget_update_left);

    verticalLayout_message = new QVBoxLayout();
    verticalLayout_message->setObjectName(QString::fromLatin1(dialog_names::kUpdateMessageLayout));
    verticalLayout_message->setSpacing(0);
    label_message_title = new QLabel(dialog);
    label_message_title->setObjectName(QStringLiteral("label_message_title"));
    verticalLayout_message->addWidget(label_message_title);
    label_message = new QLabel(dialog);
    label_message->setObjectName(QStringLiteral("label_message"));
    verticalLayout_message->addWidget(label_message);
    verticalLayout_message->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_2->addLayout(verticalLayout_message);
    verticalLayout_3->addLayout(horizontalLayout_2);

    // retranslateUi needs both message labels built, and connectSlotsByName needs the close
    // button's object name already set, hence both come last.
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("UpdateMobileAppDialog", "Dialog"));
    label_message_title->setText(QCoreApplication::translate("UpdateMobileAppDialog", "重要提示"));
    label_message->setText(
        QCoreApplication::translate("UpdateMobileAppDialog",
                                    "电脑端已更新，为了更好的用户体验\n请更新手机端至最新版后再使用"
                                    "\n点击下方“移动端app”下载新版"));
  }
};

UpdateMobileAppDialog::UpdateMobileAppDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  RunFrameSequence(this, "UpdateMobileAppDialog");
  // These two replace what the layout scaling made of them.
  const double s = ComputeDpiScale();
  // The values are truncated, not rounded: at s = 1.25 the right margin becomes 25 and the spacing
  // 12, from 12.5.
  ui_->horizontalLayout_title->setContentsMargins(0, 0, static_cast<int>(20 * s), 0);
  ui_->verticalLayout_message->setSpacing(static_cast<int>(10 * s));
  // The filter watches the parent's top-level window, which is what moves on screen; without a
  // parent nothing is watched, and CentreOverParent would return at once anyway.
  if (parent != nullptr) parent->window()->installEventFilter(this);
}

bool UpdateMobileAppDialog::eventFilter(QObject* watched, QEvent* event) {
  // While the notice is hidden there is nothing to place; showEvent centres it when it appears.
  if (isVisible() && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    CentreOverParent();
  }
  // The event goes on to the base instead of being consumed, so the watched window still handles
  // its own move or resize.
  return QDialog::eventFilter(watched, event);
}

void UpdateMobileAppDialog::showEvent(QShowEvent* event) {
  // The base runs first, so the notice is already shown when its frame geometry is measured.
  QDialog::showEvent(event);
  CentreOverParent();
}

void UpdateMobileAppDialog::CentreOverParent() {
  if (parentWidget() == nullptr) return;
  // Both rectangles include the window frames, so the framed notice centres over the framed
  // window. For example, with the window's centre at (600, 400), the notice's centre at (200, 150)
  // and its pos at (180, 120), the notice moves by (400, 250) to (580, 370).
  const QRect over = parentWidget()->window()->frameGeometry();
  const QRect own = frameGeometry();
  move(pos() + over.center() - own.center());
}

// Defined here, where Form is complete, because unique_ptr<Form> needs the full type to delete it.
UpdateMobileAppDialog::~UpdateMobileAppDialog() = default;

// reject() ends exec() with QDialog::Rejected, which is 0, the same code as Escape.
void UpdateMobileAppDialog::on_pushButton_close_clicked() { reject(); }
