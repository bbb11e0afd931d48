/*
 * Builds the version dialog from a nested form and replaces its placeholder version with the
 * running program's version. Form::setupUi lays out a title bar, a logo beside the version line
 * and a hint, and a link to the maker's site. It then fills the texts and connects slots by object
 * name. The constructor registers resources, builds and frames the form, then overwrites
 * label_version with the version read through CD. The site link's URL goes to shell::OpenWebPage,
 * and the close button closes the dialog.
 */
#include "UI/about/version-update-dialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>
#include <string>

#include "UI/about/about-names.h"
#include "UI/frame/window-frame.h"
#include "UI/qrcode/download-qrcode.h"
#include "platform/kx/interface.h"
#include "platform/shell/shell.h"

// The form as the designer lays it out (design size 357 x 220).
struct VersionUpdateDialog::Form {
  // Non-owning pointers into the widget tree, which the dialog owns through Qt parenting.
  QVBoxLayout* verticalLayout_2 = nullptr;
  QWidget* widget_title = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QPushButton* pushButton_spacer = nullptr;
  QLabel* label_title_name = nullptr;
  QPushButton* pushButton_close = nullptr;
  QWidget* widget_version_main = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QLabel* label_app_logo = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_version = nullptr;
  QLabel* label_3 = nullptr;
  QLabel* label_company_link = nullptr;

  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("VersionUpdateDialog"));
    dialog->resize(357, 220);
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    widget_title = new QWidget(dialog);
    widget_title->setObjectName(QStringLiteral("widget_title"));
    horizontalLayout_2 = new QHBoxLayout(widget_title);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setContentsMargins(20, 0, 20, 0);
    // Balances the close button so that the title stays centred; it does nothing.
    pushButton_spacer = new QPushButton(widget_title);
    pushButton_spacer->setObjectName(QStringLiteral("pushButton_spacer"));
    // NoFocus keeps keyboard Tab navigation from stopping on a button that has no handler.
    pushButton_spacer->setFocusPolicy(Qt::NoFocus);
    horizontalLayout_2->addWidget(pushButton_spacer);
    // Both spacers expand alike; the hints of 106 and 105 only set their starting widths around
    // the title.
    horizontalLayout_2->addItem(
        new QSpacerItem(106, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    label_title_name = new QLabel(widget_title);
    label_title_name->setObjectName(QStringLiteral("label_title_name"));
    horizontalLayout_2->addWidget(label_title_name);
    horizontalLayout_2->addItem(
        new QSpacerItem(105, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_close = new QPushButton(widget_title);
    pushButton_close->setObjectName(QStringLiteral("pushButton_close"));
    horizontalLayout_2->addWidget(pushButton_close);
    verticalLayout_2->addWidget(widget_title);

    widget_version_main = new QWidget(dialog);
    widget_version_main->setObjectName(QStringLiteral("widget_version_main"));
    verticalLayout_3 = new QVBoxLayout(widget_version_main);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    // Spacing and top and bottom margins of 30 separate the logo row from the site link. The side
    // margins are zero because the expanding spacers in horizontalLayout_3 centre the logo row.
    verticalLayout_3->setSpacing(30);
    verticalLayout_3->setContentsMargins(0, 30, 0, 30);
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(25);
    label_app_logo = new QLabel(widget_version_main);
    label_app_logo->setObjectName(QStringLiteral("label_app_logo"));
    horizontalLayout->addWidget(label_app_logo);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    // With margins of 5 and the expanding spacer between them, the version sits near the top of
    // the logo's height and the hint near the bottom.
    verticalLayout->setContentsMargins(0, 5, 0, 5);
    label_version = new QLabel(widget_version_main);
    label_version->setObjectName(QStringLiteral("label_version"));
    verticalLayout->addWidget(label_version);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label_3 = new QLabel(widget_version_main);
    label_3->setObjectName(QStringLiteral("label_3"));
    verticalLayout->addWidget(label_3);
    horizontalLayout->addLayout(verticalLayout);
    horizontalLayout_3->addLayout(horizontalLayout);
    horizontalLayout_3->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_3->addLayout(horizontalLayout_3);
    label_company_link = new QLabel(widget_version_main);
    label_company_link->setObjectName(QStringLiteral("label_company_link"));
    label_company_link->setAlignment(Qt::AlignCenter);
    label_company_link->setTextFormat(Qt::RichText);
    // External links are off, so a click emits linkActivated, which is routed by name to
    // on_label_company_link_linkActivated.
    label_company_link->setOpenExternalLinks(false);
    verticalLayout_3->addWidget(label_company_link);
    verticalLayout_2->addWidget(widget_version_main);

    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("VersionUpdateDialog", "Dialog"));
    label_title_name->setText(QCoreApplication::translate("VersionUpdateDialog", "版本更新"));
    label_app_logo->setText(QCoreApplication::translate("VersionUpdateDialog", "app_logo"));
    // Placeholder only: the constructor overwrites this text with the running version.
    label_version->setText(QCoreApplication::translate("VersionUpdateDialog", "当前版本为：v1.0.1"));
    label_3->setText(QCoreApplication::translate("VersionUpdateDialog", "可去官网查看最新版本"));
    // %1 appears twice, as the href and as the visible text, and the single arg fills both: host H
    // is shown as H and links to H.
    const QString host = MakerWebHost().toHtmlEscaped();
    label_company_link->setText(
        QCoreApplication::translate(
            "VersionUpdateDialog",
            "<p>Xo官方网站：<a href=\"%1\" style=\"text-decoration:none;\">"
            "<span style=\"color:#279FFD;\">%1</span></a></p>")
            .arg(host));
  }
};

// InitAboutResources comes before setupUi and the frame sequence so the component's resources are
// registered first; its static flag makes repeat calls do nothing.
VersionUpdateDialog::VersionUpdateDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  InitAboutResources();
  ui_->setupUi(this);
  RunFrameSequence(this, "VersionUpdateDialog");
  // When CD is null, version stays empty and the label ends in a bare v. Otherwise a version of
  // "1.1.0" makes the label end in v1.1.0.
  const std::string version = CD != nullptr ? CD->appInfo->version() : std::string();
  // This tr uses the class's own context, VersionUpdateDialog, the same context the form's texts
  // are translated under.
  ui_->label_version->setText(tr("当前版本为：v%1").arg(QString::fromStdString(version)));
}

// Defined here because std::unique_ptr<Form> needs the complete Form, which exists only in this
// file.
VersionUpdateDialog::~VersionUpdateDialog() = default;

void VersionUpdateDialog::on_pushButton_close_clicked() { close(); }

void VersionUpdateDialog::on_label_company_link_linkActivated(const QString& link) {
  // The link is the escaped host placed in the href by retranslateUi; it is parsed tolerantly and
  // passed to shell::OpenWebPage.
  shell::OpenWebPage(QUrl(link, QUrl::TolerantMode));
}
