/*
 * Builds the promotion dialog's widgets in code, fills them from one CatalogAppInfo and turns the
 * user's button presses into at most one sig_ExecuteApp emission. The nested Form creates the
 * widget tree under the dialog, sets the fixed texts through retranslateUi, and wires the
 * on_<object>_<signal> slots by object name. The constructor then passes the dialog to
 * RunFrameSequence and sets up the labels. SetAppInfo keeps a copy of the information, which later
 * clicks read for the program's id and web address, and shows one of the two button rows according
 * to installed. The close, install and execute buttons each end the dialog with accept(), and the
 * last two then emit.
 */
#include "UI/catalog/promote-drainage-dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

#include "UI/frame/window-frame.h"
#include "platform/shell/shell.h"

// The form as the designer lays it out (design size 412 x 252).
struct PromoteDrainageDialog::Form {
  // Only pointers: each widget, layout and spacer is owned through Qt's parent chain under the
  // dialog, so destroying Form deletes none of them.
  QVBoxLayout* verticalLayout_3 = nullptr;
  QWidget* widget_title = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QPushButton* pushButton_close = nullptr;
  QWidget* widget_main = nullptr;
  QHBoxLayout* horizontalLayout_4 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_app_item_logo = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QLabel* label_app_item_name = nullptr;
  QLabel* label_app_item_describe = nullptr;
  // Holds the "more" and install buttons; SetInstalled shows it only for a program that is not
  // installed.
  QWidget* widget_uninstall = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QPushButton* pushButton_more = nullptr;
  QPushButton* pushButton_install = nullptr;
  // Holds the checkbox and the open button; SetInstalled shows it only for an installed program.
  QWidget* widget_install = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QCheckBox* checkBox_execute_direct = nullptr;
  QPushButton* pushButton_execute = nullptr;

  // The object names set here are what connectSlotsByName matches against the on_..._clicked
  // slots, so renaming a button silently disconnects its handler.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("PromoteDrainageDialog"));
    dialog->resize(412, 252);
    verticalLayout_3 = new QVBoxLayout(dialog);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);

    widget_title = new QWidget(dialog);
    widget_title->setObjectName(QStringLiteral("widget_title"));
    horizontalLayout = new QHBoxLayout(widget_title);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(10, 0, 10, 0);
    // The expanding spacer pushes the close button to the right edge of the title bar.
    horizontalLayout->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_close = new QPushButton(widget_title);
    pushButton_close->setObjectName(QStringLiteral("pushButton_close"));
    pushButton_close->setFocusPolicy(Qt::NoFocus);
    horizontalLayout->addWidget(pushButton_close);
    verticalLayout_3->addWidget(widget_title);

    widget_main = new QWidget(dialog);
    widget_main->setObjectName(QStringLiteral("widget_main"));
    horizontalLayout_4 = new QHBoxLayout(widget_main);
    horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
    horizontalLayout_4->setSpacing(30);
    horizontalLayout_4->setContentsMargins(30, 10, 60, 35);

    // Created without a parent; addLayout below makes horizontalLayout_4 its owner.
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(5);
    verticalLayout->setContentsMargins(0, 5, 0, 0);
    label_app_item_logo = new QLabel(widget_main);
    label_app_item_logo->setObjectName(QStringLiteral("label_app_item_logo"));
    verticalLayout->addWidget(label_app_item_logo);
    // Keeps the logo at the top of its column however tall the text column grows.
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_4->addLayout(verticalLayout);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(10);
    label_app_item_name = new QLabel(widget_main);
    label_app_item_name->setObjectName(QStringLiteral("label_app_item_name"));
    // Name and description come from the web service's catalogue.
    label_app_item_name->setTextFormat(Qt::PlainText);
    verticalLayout_2->addWidget(label_app_item_name);
    label_app_item_describe = new QLabel(widget_main);
    label_app_item_describe->setObjectName(QStringLiteral("label_app_item_describe"));
    label_app_item_describe->setTextFormat(Qt::PlainText);
    verticalLayout_2->addWidget(label_app_item_describe);
    // Pushes whichever button row is visible to the bottom of the text column.
    verticalLayout_2->addItem(
        new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    widget_uninstall = new QWidget(widget_main);
    widget_uninstall->setObjectName(QStringLiteral("widget_uninstall"));
    horizontalLayout_3 = new QHBoxLayout(widget_uninstall);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(5);
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    pushButton_more = new QPushButton(widget_uninstall);
    pushButton_more->setObjectName(QStringLiteral("pushButton_more"));
    horizontalLayout_3->addWidget(pushButton_more);
    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_install = new QPushButton(widget_uninstall);
    pushButton_install->setObjectName(QStringLiteral("pushButton_install"));
    horizontalLayout_3->addWidget(pushButton_install);
    verticalLayout_2->addWidget(widget_uninstall);

    widget_install = new QWidget(widget_main);
    widget_install->setObjectName(QStringLiteral("widget_install"));
    horizontalLayout_2 = new QHBoxLayout(widget_install);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    checkBox_execute_direct = new QCheckBox(widget_install);
    checkBox_execute_direct->setObjectName(QStringLiteral("checkBox_execute_direct"));
    // Starts unchecked each time the dialog is built; SetAppInfo does not change it.
    checkBox_execute_direct->setChecked(false);
    horizontalLayout_2->addWidget(checkBox_execute_direct);
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_execute = new QPushButton(widget_install);
    pushButton_execute->setObjectName(QStringLiteral("pushButton_execute"));
    horizontalLayout_2->addWidget(pushButton_execute);
    verticalLayout_2->addWidget(widget_install);
    horizontalLayout_4->addLayout(verticalLayout_2);
    verticalLayout_3->addWidget(widget_main);

    // Both calls must come last: retranslateUi dereferences every label and button pointer, and
    // connectSlotsByName only finds children that already exist.
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    // The texts are looked up under this context, so a translation catalogue keyed under another
    // context would not apply to them.
    const char* context = "PromoteDrainageDialog";
    dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
    label_app_item_logo->setText(QCoreApplication::translate(context, "app_logo"));
    label_app_item_name->setText(QCoreApplication::translate(context, "app_name"));
    label_app_item_describe->setText(QCoreApplication::translate(context, "app_describe"));
    pushButton_more->setText(QCoreApplication::translate(context, "了解详情"));
    pushButton_install->setText(QCoreApplication::translate(context, "立即安装"));
    checkBox_execute_direct->setText(QCoreApplication::translate(context, "以后直接打开"));
    pushButton_execute->setText(QCoreApplication::translate(context, "打开"));
  }
};

PromoteDrainageDialog::PromoteDrainageDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  // setupUi has to run first, because InitDialog dereferences the form's labels.
  ui_->setupUi(this);
  RunFrameSequence(this, "PromoteDrainageDialog");
  InitDialog();
}

PromoteDrainageDialog::~PromoteDrainageDialog() = default;

void PromoteDrainageDialog::InitDialog() {
  // Long descriptions then flow onto more lines instead of widening the fixed layout.
  ui_->label_app_item_describe->setWordWrap(true);
  // The logo pixmap is stretched to fill the label whatever its own size.
  ui_->label_app_item_logo->setScaledContents(true);
}

// Copies the information so the click handlers never depend on the caller's object. A null logo
// clears any earlier pixmap; otherwise the image is scaled to the label's current size, ignoring
// the aspect ratio, so a 128 x 64 image in a 64 x 64 label becomes 64 x 64 and squashed.
void PromoteDrainageDialog::SetAppInfo(const CatalogAppInfo& info) {
  info_ = info;
  ui_->label_app_item_name->setText(info.app_cname);
  ui_->label_app_item_describe->setText(info.brief);
  QLabel* logo = ui_->label_app_item_logo;
  if (info.logo.isNull()) {
    logo->setPixmap(QPixmap());
  } else {
    logo->setPixmap(QPixmap::fromImage(info.logo.scaled(
        logo->width(), logo->height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  }
  SetInstalled(info.installed);
}

void PromoteDrainageDialog::SetInstalled(bool installed) {
  // Exactly one of the two rows is visible after this.
  ui_->widget_install->setVisible(installed);
  ui_->widget_uninstall->setVisible(!installed);
}

// Closes without emitting, so the catalogue is not told anything.
void PromoteDrainageDialog::on_pushButton_close_clicked() { accept(); }

void PromoteDrainageDialog::on_pushButton_more_clicked() {
  shell::OpenWebPage(QUrl(info_.web_url, QUrl::TolerantMode));
}

// accept() comes first so the promotion is already hidden when the catalogue reacts to the signal.
// With show_dialog true, that reaction opens the catalogue with exec().
void PromoteDrainageDialog::on_pushButton_install_clicked() {
  accept();
  // launch_direct false and show_dialog true: the catalogue presses the row's install button,
  // stores false for the program's launch-direct key and shows itself.
  emit sig_ExecuteApp(info_.id, false, true);
}

void PromoteDrainageDialog::on_pushButton_execute_clicked() {
  accept();
  // Passes the checkbox state as launch_direct, which the catalogue stores under the program's
  // key; show_dialog false keeps the catalogue closed.
  emit sig_ExecuteApp(info_.id, ui_->checkBox_execute_direct->isChecked(), false);
}
