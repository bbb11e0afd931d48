/*
 * Builds the about dialog in code from a nested form struct, then trims it down. The constructor
 * registers the component's resources and lets Form::setupUi create the widget tree. setupUi fills
 * every text through retranslateUi and wires slots by object name. The constructor then runs the
 * frame sequence and hides the version label and the promotion row. The agreement and privacy
 * links are built from MakerWebHost and the two page paths. A click on either link reaches
 * on_label_argument_link_linkActivated only because the label's object name matches the slot name,
 * and the handler passes the URL on to shell::OpenWebPage.
 */
#include "UI/about/about-us-dialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

#include "UI/about/about-names.h"
#include "UI/frame/window-frame.h"
#include "UI/qrcode/download-qrcode.h"
#include "UI/widgets/promote-button.h"
#include "platform/shell/shell.h"

// The form as the designer lays it out (design size 616 x 366; the frame makes it 372 x 366).
struct AboutUsDialog::Form {
  // Non-owning pointers into the widget tree: Qt parenting makes the dialog own every widget, and
  // each layout owns the items added to it, so destroying Form deletes none of them.
  QVBoxLayout* verticalLayout_4 = nullptr;
  QWidget* widget_about_title = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QWidget* widget_left_spacer = nullptr;
  QLabel* label_title_name = nullptr;
  QPushButton* pushButton_about_close = nullptr;
  QWidget* widget_about_main = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QLabel* label_about_logo = nullptr;
  QLabel* label_about_app_name = nullptr;
  QLabel* label_about_app_version = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QLabel* label_3 = nullptr;
  QWidget* widget_promote = nullptr;
  QHBoxLayout* horizontalLayout_4 = nullptr;
  QLabel* label_note = nullptr;
  PromoteButton* pushButton_promote_1 = nullptr;
  PromoteButton* pushButton_promote_2 = nullptr;
  PromoteButton* pushButton_promote_3 = nullptr;
  QPushButton* pushButton_promote_more = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QLabel* label_argument_link = nullptr;
  QLabel* label_6 = nullptr;

  // The spacer belongs to whichever layout it is added to. The width is only a size hint, and
  // Expanding lets the spacers in a row share the spare width.
  static QSpacerItem* HSpacer(int width) {
    return new QSpacerItem(width, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  }
  // The vertical counterpart: the three VSpacers in verticalLayout_3 divide the spare height
  // between the logo block, the description, the promotion row and the links.
  static QSpacerItem* VSpacer() {
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
  }
  // Object names matter because QMetaObject::connectSlotsByName matches on_<objectName>_<signal>
  // slots against them, so renaming a widget here silently cuts it off from its handler.
  static QLabel* Label(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
  }

  // Builds the tree top-down: verticalLayout_4 stacks the title bar above the main area. Nested
  // layouts are created without a parent and become owned when they are added with addLayout.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("AboutUsDialog"));
    dialog->resize(616, 366);
    verticalLayout_4 = new QVBoxLayout(dialog);
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    // Zero spacing and margins let the title bar and the main area meet each other and the
    // dialog's edges.
    verticalLayout_4->setSpacing(0);
    verticalLayout_4->setContentsMargins(0, 0, 0, 0);

    widget_about_title = new QWidget(dialog);
    widget_about_title->setObjectName(QStringLiteral("widget_about_title"));
    horizontalLayout = new QHBoxLayout(widget_about_title);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(20, 0, 20, 0);
    // Balances the close button so that the title stays centred.
    widget_left_spacer = new QWidget(widget_about_title);
    widget_left_spacer->setObjectName(QStringLiteral("widget_left_spacer"));
    horizontalLayout->addWidget(widget_left_spacer);
    // Expanding spacers with the same 117-pixel hint sit on both sides of the title, so they grow
    // alike and keep the title between the left spacer widget and the close button.
    horizontalLayout->addItem(HSpacer(117));
    label_title_name = Label(widget_about_title, "label_title_name");
    horizontalLayout->addWidget(label_title_name);
    horizontalLayout->addItem(HSpacer(117));
    // Its object name ties the button to on_pushButton_about_close_clicked through
    // connectSlotsByName.
    pushButton_about_close = new QPushButton(widget_about_title);
    pushButton_about_close->setObjectName(QStringLiteral("pushButton_about_close"));
    horizontalLayout->addWidget(pushButton_about_close);
    verticalLayout_4->addWidget(widget_about_title);

    widget_about_main = new QWidget(dialog);
    widget_about_main->setObjectName(QStringLiteral("widget_about_main"));
    verticalLayout_3 = new QVBoxLayout(widget_about_main);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(20, 15, 20, 20);

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(10);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(5);
    horizontalLayout_2->addItem(HSpacer(40));
    label_about_logo = Label(widget_about_main, "label_about_logo");
    horizontalLayout_2->addWidget(label_about_logo);
    horizontalLayout_2->addItem(HSpacer(40));
    verticalLayout->addLayout(horizontalLayout_2);
    label_about_app_name = Label(widget_about_main, "label_about_app_name");
    label_about_app_name->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label_about_app_name);
    label_about_app_version = Label(widget_about_main, "label_about_app_version");
    label_about_app_version->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label_about_app_version);
    verticalLayout_3->addLayout(verticalLayout);

    verticalLayout_3->addItem(VSpacer());
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->addItem(HSpacer(40));
    label_3 = Label(widget_about_main, "label_3");
    label_3->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    // Wrapping is off because the description in retranslateUi carries its own newlines, so its
    // lines break only there.
    label_3->setWordWrap(false);
    horizontalLayout_3->addWidget(label_3);
    horizontalLayout_3->addItem(HSpacer(40));
    verticalLayout_3->addLayout(horizontalLayout_3);
    verticalLayout_3->addItem(VSpacer());

    widget_promote = new QWidget(widget_about_main);
    widget_promote->setObjectName(QStringLiteral("widget_promote"));
    horizontalLayout_4 = new QHBoxLayout(widget_promote);
    horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
    horizontalLayout_4->setSpacing(7);
    horizontalLayout_4->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_4->addItem(HSpacer(40));
    label_note = Label(widget_promote, "label_note");
    horizontalLayout_4->addWidget(label_note);
    // The two arrays are parallel: entry i of promote receives the button named by entry i of
    // promote_names. The loop bound 3 matches both lengths, so adding a button means extending
    // both arrays and the bound.
    PromoteButton** promote[] = {&pushButton_promote_1, &pushButton_promote_2,
                                 &pushButton_promote_3};
    const char* promote_names[] = {"pushButton_promote_1", "pushButton_promote_2",
                                   "pushButton_promote_3"};
    for (int i = 0; i < 3; ++i) {
      *promote[i] = new PromoteButton(widget_promote);
      (*promote[i])->setObjectName(QString::fromLatin1(promote_names[i]));
      horizontalLayout_4->addWidget(*promote[i]);
    }
    pushButton_promote_more = new QPushButton(widget_promote);
    pushButton_promote_more->setObjectName(QStringLiteral("pushButton_promote_more"));
    horizontalLayout_4->addWidget(pushButton_promote_more);
    horizontalLayout_4->addItem(HSpacer(40));
    verticalLayout_3->addWidget(widget_promote);

    verticalLayout_3->addItem(VSpacer());
    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(8);
    label_argument_link = Label(widget_about_main, "label_argument_link");
    label_argument_link->setAlignment(Qt::AlignCenter);
    // With rich text and external links off, a click on an anchor opens nothing by itself. Instead
    // it emits linkActivated with the href, which connectSlotsByName routes to
    // on_label_argument_link_linkActivated.
    label_argument_link->setTextFormat(Qt::RichText);
    label_argument_link->setOpenExternalLinks(false);
    verticalLayout_2->addWidget(label_argument_link);
    label_6 = Label(widget_about_main, "label_6");
    label_6->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_6);
    verticalLayout_3->addLayout(verticalLayout_2);
    verticalLayout_4->addWidget(widget_about_main);

    // Texts are set first, and connectSlotsByName must come last: it only finds children that
    // already exist when it runs.
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    // Texts are looked up under the context AboutUsDialog, the same context the class's own tr
    // uses, so one translation context serves the form and the class.
    auto tr = [](const char* text) { return QCoreApplication::translate("AboutUsDialog", text); };
    dialog->setWindowTitle(tr("Dialog"));
    label_title_name->setText(tr("关于我们"));
    label_about_logo->setText(tr("app_logo"));
    label_about_app_name->setText(tr("Xo扩展屏"));
    label_about_app_version->setText(tr("TextLabel"));
    label_3->setText(
        tr("Xo扩展屏支持将手机，平板设备变成Windows电脑的\n"
           "额外显示屏，可以将您的手机移动设备作为电脑附带的\n"
           "显示屏进行阅读文档等工作。帮助用户使用多个屏幕进\n"
           "行多任务处理，提高工作效率。"));
    label_note->setText(tr("Xo系列产品："));
    pushButton_promote_1->setText(tr("Xo录屏"));
    pushButton_promote_2->setText(tr("Xo投屏"));
    pushButton_promote_3->setText(tr("Xo数据恢复"));
    pushButton_promote_more->setText(tr("更多>"));
    // The host is HTML-escaped before it goes into the href attribute, so a character such as a
    // double quote becomes &quot; and cannot end the attribute early.
    const QString host = MakerWebHost().toHtmlEscaped();
    // The text is translated first and filled afterwards. %1 appears twice and both copies take
    // the host, while %2 and %3 take the two paths; with host H, the first anchor points to H
    // followed by kUserAgreementPath.
    label_argument_link->setText(
        tr("<p><a href=\"%1%2\" style=\"text-decoration:none;\">"
           "<span style=\"color:#279FFD;\">用户协议</span></a>&nbsp;|&nbsp;"
           "<a href=\"%1%3\" style=\"text-decoration:none;\">"
           "<span style=\"color:#279FFD;\">隐私政策</span></a></p>")
            .arg(host, QString::fromLatin1(kUserAgreementPath),
                 QString::fromLatin1(kPrivacyPolicyPath)));
    label_6->setText(tr("Copyright © 2024 Xo软件 版权所有"));
  }
};

// ui_ is made in the initializer list, so it exists before setupUi writes into it.
// InitAboutResources runs before the form is built and framed, and its static flag means that
// later constructions register nothing again.
AboutUsDialog::AboutUsDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  InitAboutResources();
  ui_->setupUi(this);
  // Runs after setupUi, so every widget of the form already exists when the frame sequence is
  // applied.
  RunFrameSequence(this, "AboutUsDialog");
  // Nothing shows these again: the dialog carries neither a version nor the promotion row.
  ui_->label_about_app_version->hide();
  // A hidden widget takes no room in verticalLayout_3, so the vertical spacers absorb the height
  // the row would have used.
  ui_->widget_promote->hide();
}

// Defined here rather than in the header because std::unique_ptr<Form> needs Form complete to
// delete it, and Form is defined only in this file.
AboutUsDialog::~AboutUsDialog() = default;

// The promotion row stays hidden and nothing connects these two, so they have nothing to do.
void AboutUsDialog::UpdatePromoteAppBtns() {}

void AboutUsDialog::OpenPromoteApp(int app_id) { Q_UNUSED(app_id) }

// close() hides the dialog, which ends a running exec(). The form and its texts stay in place for
// the next exec() on the same object.
void AboutUsDialog::on_pushButton_about_close_clicked() { close(); }

// The form has no label_other_link; kept so the dialog's slots stay as the main window knows them.
void AboutUsDialog::on_label_other_link_linkActivated(const QString& link) {
  // TolerantMode accepts small slips in the link text, such as unescaped spaces, instead of
  // rejecting the URL.
  shell::OpenWebPage(QUrl(link, QUrl::TolerantMode));
}

void AboutUsDialog::on_label_argument_link_linkActivated(const QString& link) {
  // The link is the anchor's href as composed in retranslateUi: the escaped host followed by one
  // of the two page paths.
  shell::OpenWebPage(QUrl(link, QUrl::TolerantMode));
}

// Its button lies in the hidden promotion row.
void AboutUsDialog::on_pushButton_promote_more_clicked() {}
