/*
 * Builds the question box's widget tree in code through Form, then turns clicks into exec()
 * results. Form::setupUi puts a frame inside the dialog, and in it a title strip with the close
 * button and a message area holding the centred label and a centred row of OK and Cancel. It names
 * the widgets, fills default texts through retranslateUi and last joins each button's clicked
 * signal to the on_<object>_clicked slot of that name. SetText and SetButtons then adjust the
 * label and which buttons show, and each slot ends exec() with its own code through done().
 */
#include "UI/dialogs/message-box-dialog.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "UI/dialogs/dialog-names.h"
#include "UI/frame/window-frame.h"

// The form as the designer lays it out (design size 275 x 185).
struct MessageBoxDialog::Form {
  // None of these pointers owns anything: each widget and layout belongs to its Qt parent in the
  // dialog's tree, so deleting the Form deletes no widget. Every field is null until setupUi has
  // run.
  QVBoxLayout* verticalLayout = nullptr;
  QFrame* frame_msgbox_border = nullptr;
  QVBoxLayout* verticalLayout_border = nullptr;
  QWidget* widget_message_box_title = nullptr;
  QHBoxLayout* horizontalLayout_title = nullptr;
  QPushButton* pushButton_message_box_close = nullptr;
  QWidget* widget_msg = nullptr;
  QVBoxLayout* verticalLayout_msg = nullptr;
  QLabel* label_msg = nullptr;
  QWidget* widget_botton = nullptr;
  QHBoxLayout* horizontalLayout_botton = nullptr;
  QPushButton* pushButton_ok = nullptr;
  QPushButton* pushButton_cancel = nullptr;

  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("MessageBoxDialog"));
    dialog->resize(275, 185);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    frame_msgbox_border = new QFrame(dialog);
    frame_msgbox_border->setObjectName(QStringLiteral("frame_msgbox_border"));
    frame_msgbox_border->setFrameShape(QFrame::StyledPanel);
    frame_msgbox_border->setFrameShadow(QFrame::Raised);
    verticalLayout_border = new QVBoxLayout(frame_msgbox_border);
    verticalLayout_border->setObjectName(QStringLiteral("verticalLayout_border"));
    verticalLayout_border->setSpacing(0);
    verticalLayout_border->setContentsMargins(0, 0, 0, 0);

    widget_message_box_title = new QWidget(frame_msgbox_border);
    widget_message_box_title->setObjectName(QString::fromLatin1(dialog_names::kMessageBoxTitle));
    horizontalLayout_title = new QHBoxLayout(widget_message_box_title);
    horizontalLayout_title->setObjectName(QStringLiteral("horizontalLayout_title"));
    horizontalLayout_title->setSpacing(0);
    horizontalLayout_title->setContentsMargins(10, 0, 10, 0);
    horizontalLayout_title->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_message_box_close = new QPushButton(widget_message_box_title);
    pushButton_message_box_close->setObjectName(
        QString::fromLatin1(dialog_names::kMessageBoxClose));
    // The close button never takes keyboard focus, so Enter or Space cannot press it; the box
    // closes with code 0 only by a click on it or by Escape through QDialog.
    pushButton_message_box_close->setFocusPolicy(Qt::NoFocus);
    horizontalLayout_title->addWidget(pushButton_message_box_close);
    verticalLayout_border->addWidget(widget_message_box_title);

    widget_msg = new QWidget(frame_msgbox_border);
    widget_msg->setObjectName(QStringLiteral("widget_msg"));
    verticalLayout_msg = new QVBoxLayout(widget_msg);
    verticalLayout_msg->setObjectName(QStringLiteral("verticalLayout_msg"));
    verticalLayout_msg->setSpacing(0);
    verticalLayout_msg->setContentsMargins(0, 0, 0, 10);
    // This spacer and the one below the label share the spare height, which keeps the label
    // centred vertically however many lines it wraps to.
    verticalLayout_msg->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label_msg = new QLabel(widget_msg);
    label_msg->setObjectName(QString::fromLatin1(dialog_names::kMessageBoxText));
    label_msg->setAlignment(Qt::AlignCenter);
    label_msg->setWordWrap(true);
    verticalLayout_msg->addWidget(label_msg);
    verticalLayout_msg->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    widget_botton = new QWidget(widget_msg);
    widget_botton->setObjectName(QStringLiteral("widget_botton"));
    horizontalLayout_botton = new QHBoxLayout(widget_botton);
    horizontalLayout_botton->setObjectName(QStringLiteral("horizontalLayout_botton"));
    // The outer expanding spacers centre the buttons with 40 pixels between them; a hidden button
    // takes no room, so in mode 1 the OK button sits alone in the middle.
    horizontalLayout_botton->setSpacing(40);
    horizontalLayout_botton->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_botton->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_ok = new QPushButton(widget_botton);
    pushButton_ok->setObjectName(QString::fromLatin1(dialog_names::kMessageBoxOk));
    horizontalLayout_botton->addWidget(pushButton_ok);
    pushButton_cancel = new QPushButton(widget_botton);
    pushButton_cancel->setObjectName(QString::fromLatin1(dialog_names::kMessageBoxCancel));
    horizontalLayout_botton->addWidget(pushButton_cancel);
    horizontalLayout_botton->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_msg->addWidget(widget_botton);
    verticalLayout_border->addWidget(widget_msg);
    verticalLayout->addWidget(frame_msgbox_border);

    // The texts come after the widgets because retranslateUi dereferences label_msg and both
    // buttons.
    retranslateUi(dialog);
    // Must come last: it matches slots against the object names set above, and a button created or
    // renamed after this call would stay unconnected.
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("MessageBoxDialog", "Dialog"));
    // A placeholder that shows until the caller's SetText.
    label_msg->setText(QCoreApplication::translate("MessageBoxDialog", "TextLabel"));
    pushButton_ok->setText(QCoreApplication::translate("MessageBoxDialog", "确认"));
    pushButton_cancel->setText(QCoreApplication::translate("MessageBoxDialog", "取消"));
  }
};

MessageBoxDialog::MessageBoxDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  RunFrameSequence(this, "MessageBoxDialog");
}

// Defined here, where Form is complete, because unique_ptr<Form> needs the full type to delete it.
MessageBoxDialog::~MessageBoxDialog() = default;

void MessageBoxDialog::SetText(const QString& text, Qt::TextFormat format) {
  // The format is set before the text so the label reads the new text in that format.
  ui_->label_msg->setTextFormat(format);
  ui_->label_msg->setText(text);
}

void MessageBoxDialog::SetButtons(int mode, const QString& ok_text, const QString& cancel_text) {
  // With mode 0 neither button shows, so only the title-bar close button or Escape can end exec(),
  // both with kResultClosed.
  switch (mode) {
    case 0:
      ui_->pushButton_ok->setVisible(false);
      ui_->pushButton_cancel->setVisible(false);
      break;
    case 1:
      ui_->pushButton_ok->setVisible(true);
      ui_->pushButton_ok->setText(ok_text);
      ui_->pushButton_cancel->setVisible(false);
      break;
    case 2:
      ui_->pushButton_ok->setVisible(true);
      ui_->pushButton_ok->setText(ok_text);
      ui_->pushButton_cancel->setVisible(true);
      ui_->pushButton_cancel->setText(cancel_text);
      break;
    default:
      break;
  }
}

// Reached only through connectSlotsByName; done() hides the box and makes exec() return this code.
void MessageBoxDialog::on_pushButton_ok_clicked() { done(kResultOk); }

void MessageBoxDialog::on_pushButton_cancel_clicked() { done(kResultCancel); }

void MessageBoxDialog::on_pushButton_message_box_close_clicked() { done(kResultClosed); }
