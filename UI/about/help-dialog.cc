/*
 * Builds the help dialog from a nested form, then fills its two QR labels. Form::setupUi lays out
 * the title bar, the numbered steps, two columns each holding a QR label over a caption, and the
 * tutorial link. It then applies the texts and connects slots by object name. After the frame
 * sequence, the constructor reads the Android and iOS download links and hands them to SetQRCodes,
 * which redraws both member pixmaps and shows them scaled on their labels. A click on the tutorial
 * link is passed to shell::OpenWebPage.
 */
#include "UI/about/help-dialog.h"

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
#include "platform/shell/shell.h"

// The form as the designer lays it out (design size 372 x 238; the frame makes it 372 x 340).
struct HelpDialog::Form {
  // Non-owning pointers: the dialog owns every widget through Qt parenting, and each layout owns
  // the spacers and nested layouts added to it.
  QVBoxLayout* verticalLayout_5 = nullptr;
  QWidget* widget_help_title = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QWidget* widget_left_spacer = nullptr;
  QLabel* label_title_name = nullptr;
  QPushButton* pushButton_help_close = nullptr;
  QWidget* widget_help_main = nullptr;
  QVBoxLayout* verticalLayout_4 = nullptr;
  QLabel* label = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QLabel* label_2 = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_qrcode_ios = nullptr;
  QLabel* label_5 = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QLabel* label_qrcode_android = nullptr;
  QLabel* label_7 = nullptr;
  QLabel* label_8 = nullptr;
  QLabel* label_video_tutorial = nullptr;

  // The order of the addWidget and addLayout calls is the visual order, top to bottom and left to
  // right.
  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("HelpDialog"));
    dialog->resize(372, 238);
    verticalLayout_5 = new QVBoxLayout(dialog);
    verticalLayout_5->setObjectName(QStringLiteral("verticalLayout_5"));
    verticalLayout_5->setSpacing(0);
    verticalLayout_5->setContentsMargins(0, 0, 0, 0);

    widget_help_title = new QWidget(dialog);
    widget_help_title->setObjectName(QStringLiteral("widget_help_title"));
    horizontalLayout = new QHBoxLayout(widget_help_title);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(20, 0, 20, 0);
    // Balances the close button so that the title stays centred.
    widget_left_spacer = new QWidget(widget_help_title);
    widget_left_spacer->setObjectName(QStringLiteral("widget_left_spacer"));
    // Minimum and maximum are both 24, so the left side of the title row keeps a fixed width while
    // the window resizes.
    widget_left_spacer->setMinimumSize(24, 24);
    widget_left_spacer->setMaximumSize(24, 24);
    horizontalLayout->addWidget(widget_left_spacer);
    // The hints of 171 and 170 are only starting sizes; both spacers expand with the window and
    // keep the title between them.
    horizontalLayout->addItem(
        new QSpacerItem(171, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    label_title_name = new QLabel(widget_help_title);
    label_title_name->setObjectName(QStringLiteral("label_title_name"));
    horizontalLayout->addWidget(label_title_name);
    horizontalLayout->addItem(
        new QSpacerItem(170, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    pushButton_help_close = new QPushButton(widget_help_title);
    pushButton_help_close->setObjectName(QStringLiteral("pushButton_help_close"));
    horizontalLayout->addWidget(pushButton_help_close);
    verticalLayout_5->addWidget(widget_help_title);

    widget_help_main = new QWidget(dialog);
    widget_help_main->setObjectName(QStringLiteral("widget_help_main"));
    verticalLayout_4 = new QVBoxLayout(widget_help_main);
    verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
    verticalLayout_4->setSpacing(10);
    verticalLayout_4->setContentsMargins(25, 20, 20, 20);
    label = new QLabel(widget_help_main);
    label->setObjectName(QStringLiteral("label"));
    verticalLayout_4->addWidget(label);

    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(8);
    // The left margin of 10 indents the download heading and the QR columns under the first step's
    // text.
    verticalLayout_3->setContentsMargins(10, 0, 0, 0);
    label_2 = new QLabel(widget_help_main);
    label_2->setObjectName(QStringLiteral("label_2"));
    verticalLayout_3->addWidget(label_2);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(3);
    // This placeholder text lasts only until SetQRCodes calls setPixmap, which clears the label's
    // text.
    label_qrcode_ios = new QLabel(widget_help_main);
    label_qrcode_ios->setObjectName(QStringLiteral("label_qrcode_ios"));
    verticalLayout->addWidget(label_qrcode_ios);
    label_5 = new QLabel(widget_help_main);
    label_5->setObjectName(QStringLiteral("label_5"));
    verticalLayout->addWidget(label_5);
    horizontalLayout_2->addLayout(verticalLayout);
    // Each QR column is followed by an expanding spacer, so the columns keep their natural width
    // and the spare width falls after each of them.
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(3);
    label_qrcode_android = new QLabel(widget_help_main);
    label_qrcode_android->setObjectName(QStringLiteral("label_qrcode_android"));
    verticalLayout_2->addWidget(label_qrcode_android);
    label_7 = new QLabel(widget_help_main);
    label_7->setObjectName(QStringLiteral("label_7"));
    verticalLayout_2->addWidget(label_7);
    horizontalLayout_2->addLayout(verticalLayout_2);
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_3->addLayout(horizontalLayout_2);
    verticalLayout_4->addLayout(verticalLayout_3);

    label_8 = new QLabel(widget_help_main);
    label_8->setObjectName(QStringLiteral("label_8"));
    // Word wrap is on, so the long third step breaks to fit the dialog's width in addition to its
    // explicit newline.
    label_8->setWordWrap(true);
    verticalLayout_4->addWidget(label_8);
    label_video_tutorial = new QLabel(widget_help_main);
    label_video_tutorial->setObjectName(QStringLiteral("label_video_tutorial"));
    label_video_tutorial->setAlignment(Qt::AlignCenter);
    label_video_tutorial->setTextFormat(Qt::RichText);
    // External links are off, so a click emits linkActivated, which connectSlotsByName routes to
    // on_label_video_tutorial_linkActivated.
    label_video_tutorial->setOpenExternalLinks(false);
    verticalLayout_4->addWidget(label_video_tutorial);
    verticalLayout_5->addWidget(widget_help_main);

    // connectSlotsByName comes last because it only sees children that already exist.
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    auto tr = [](const char* text) { return QCoreApplication::translate("HelpDialog", text); };
    dialog->setWindowTitle(tr("Dialog"));
    label_title_name->setText(tr("使用帮助"));
    label->setText(tr("1.请在副屏设备下载安装Xo扩展屏APP"));
    label_2->setText(tr("移动端下载地址："));
    label_qrcode_ios->setText(tr("ios_qrcode"));
    label_5->setText(tr(" ios端下载"));
    label_qrcode_android->setText(tr("android_qrcode"));
    label_7->setText(tr(" Android端下载"));
    label_8->setText(
        tr("2.请确保主屏和副屏处于同一个WiFi网络下\n"
           "3.同时打开副屏端软件和主屏端软件，在副屏端点击搜索到的设备，一键连接"));
    // The video address is HTML-escaped for the href attribute and fills the single %1.
    label_video_tutorial->setText(
        tr("<p><a href=\"%1\" style=\"text-decoration:none;\">"
           "<span style=\"color:#279FFD;\">点击查看视频教程</span></a></p>")
            .arg(QString::fromLatin1(kTutorialVideoUrl).toHtmlEscaped()));
  }
};

// setupUi must run before SetQRCodes, because SetQRCodes writes to the QR labels through ui_.
HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  RunFrameSequence(this, "HelpDialog");
  // Read once: a dialog opened before the web configuration arrived shows the home page.
  const QString android = ReadDownloadLink(kAndroidDownloadUrlKey);
  const QString ios = ReadDownloadLink(kIosDownloadUrlKey);
  SetQRCodes(android, ios);
}

// Defined here because std::unique_ptr<Form> needs the complete Form, which exists only in this
// file.
HelpDialog::~HelpDialog() = default;

// For example, with android_link empty and ios_link L, the Android picture encodes whatever
// DownloadLinkOrHomePage substitutes for an empty link, and the iOS picture encodes L.
void HelpDialog::SetQRCodes(const QString& android_link, const QString& ios_link) {
  const QString android = DownloadLinkOrHomePage(android_link);
  const QString ios = DownloadLinkOrHomePage(ios_link);
  // DrawDownloadQRCode draws only into null pictures.
  android_qrcode_ = QPixmap();
  ios_qrcode_ = QPixmap();
  DrawDownloadQRCode(android_qrcode_, android);
  DrawDownloadQRCode(ios_qrcode_, ios);
  // Scaled contents stretch each picture to its label's size, whatever size DrawDownloadQRCode
  // drew it at.
  ui_->label_qrcode_android->setScaledContents(true);
  ui_->label_qrcode_android->setPixmap(android_qrcode_);
  ui_->label_qrcode_ios->setScaledContents(true);
  ui_->label_qrcode_ios->setPixmap(ios_qrcode_);
}

void HelpDialog::on_pushButton_help_close_clicked() { close(); }

void HelpDialog::on_label_video_tutorial_linkActivated(const QString& link) {
  // The label opens nothing itself; the href from retranslateUi arrives here and goes to
  // shell::OpenWebPage after tolerant parsing.
  shell::OpenWebPage(QUrl(link, QUrl::TolerantMode));
}
