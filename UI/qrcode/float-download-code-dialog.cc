/*
 * Floating panel showing two QR codes for the app's Android and iOS download links. The
 * constructor builds the Form, fixes the size of the code labels by the DPI factor, runs the frame
 * sequence and then attaches an OutlineShaper that shapes the window to a rounded rectangle.
 * UpdateQRCode reads both links anew on each call, falls back to the maker's home page, draws
 * fresh pictures and has the labels scale them to their fixed size.
 */
#include "UI/qrcode/float-download-code-dialog.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <algorithm>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/frame/window-shape.h"
#include "UI/qrcode/download-qrcode.h"

namespace {

// The corner radius of #frame_background in the panel's sheet (design pixels).
constexpr double kPanelCornerRadius = 6.0;

// A frame holding one code label, centred between spacers, in a grid without spacing.
QGridLayout* CentreInFrame(QFrame* frame, QLabel* label, const char* layout_name) {
  // A 3 x 3 grid with the label in the centre cell (1, 1) and expanding spacers on all four sides,
  // so the code stays centred however the frame grows.
  auto* grid = new QGridLayout(frame);
  grid->setObjectName(QString::fromLatin1(layout_name));
  grid->setSpacing(0);
  // The bottom margin stays the style's default, as the form has it.
  grid->setContentsMargins(0, 0, 0, -1);
  grid->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 0, 1);
  grid->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 0);
  grid->addWidget(label, 1, 1);
  grid->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 2);
  grid->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 1);
  return grid;
}

// The background and both code frames share this styled, raised shape, so the sheet can style them
// alike.
QFrame* PanelFrame(QWidget* parent, const char* name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setFrameShadow(QFrame::Raised);
  return frame;
}

}  // namespace

// The form as the designer lays it out (design size 300 x 160).
struct FloatDownloadCodeDialog::Form {
  QGridLayout* gridLayout_4 = nullptr;
  QFrame* frame_background = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QFrame* frame_android = nullptr;
  QGridLayout* gridLayout = nullptr;
  QLabel* label_qrcode_android = nullptr;
  QLabel* label_note_1 = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QFrame* frame_ios = nullptr;
  QGridLayout* gridLayout_3 = nullptr;
  QLabel* label_qrcode_ios = nullptr;
  QLabel* label_note_2 = nullptr;

  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("FloatDownloadCodeDialog"));
    dialog->resize(300, 160);
    gridLayout_4 = new QGridLayout(dialog);
    gridLayout_4->setObjectName(QStringLiteral("gridLayout_4"));
    gridLayout_4->setSpacing(0);
    gridLayout_4->setContentsMargins(0, 0, 0, 0);
    frame_background = PanelFrame(dialog, "frame_background");
    horizontalLayout = new QHBoxLayout(frame_background);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(10);
    horizontalLayout->setContentsMargins(15, 15, 15, 15);

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(5);
    frame_android = PanelFrame(frame_background, "frame_android");
    // The label's parent is the frame that the centring grid is installed on.
    label_qrcode_android = new QLabel(frame_android);
    label_qrcode_android->setObjectName(QStringLiteral("label_qrcode_android"));
    gridLayout = CentreInFrame(frame_android, label_qrcode_android, "gridLayout");
    verticalLayout->addWidget(frame_android);
    label_note_1 = new QLabel(frame_background);
    label_note_1->setObjectName(QStringLiteral("label_note_1"));
    label_note_1->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label_note_1);
    horizontalLayout->addLayout(verticalLayout);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(5);
    frame_ios = PanelFrame(frame_background, "frame_ios");
    label_qrcode_ios = new QLabel(frame_ios);
    label_qrcode_ios->setObjectName(QStringLiteral("label_qrcode_ios"));
    gridLayout_3 = CentreInFrame(frame_ios, label_qrcode_ios, "gridLayout_3");
    verticalLayout_2->addWidget(frame_ios);
    label_note_2 = new QLabel(frame_background);
    label_note_2->setObjectName(QStringLiteral("label_note_2"));
    label_note_2->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_note_2);
    horizontalLayout->addLayout(verticalLayout_2);

    // The background fills the dialog with no margins, so its rounded corners are the window's
    // corners, which the OutlineShaper shapes.
    gridLayout_4->addWidget(frame_background, 0, 0);

    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("FloatDownloadCodeDialog", "Dialog"));
    // A placeholder text that InitQRCodeLabels clears in the constructor.
    label_qrcode_android->setText(
        QCoreApplication::translate("FloatDownloadCodeDialog", "TextLabel"));
    label_note_1->setText(QCoreApplication::translate("FloatDownloadCodeDialog", "安卓扫码下载"));
    label_qrcode_ios->setText(QCoreApplication::translate("FloatDownloadCodeDialog", "TextLabel"));
    label_note_2->setText(QCoreApplication::translate("FloatDownloadCodeDialog", "ios扫码下载"));
  }
};

FloatDownloadCodeDialog::FloatDownloadCodeDialog(QWidget* parent)
    : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  // The labels are sized before the frame-setup command hands the window to the service module.
  InitQRCodeLabels();
  RunFrameSequence(this, "FloatDownloadCodeDialog");
  // The sheet rounds the panel's frame; what lies outside those corners must not show black.
  new OutlineShaper(this, [](const QSize& size) {
    // The sheet's 6px radius, scaled as the sheet is (never below its design value).
    const double radius = kPanelCornerRadius * std::max(1.0, ComputeDpiScale());
    QPainterPath path;
    // The rounded rectangle covers the whole window, from (0, 0) to its size.
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    return path;
  });
}

FloatDownloadCodeDialog::~FloatDownloadCodeDialog() = default;

void FloatDownloadCodeDialog::InitQRCodeLabels() {
  // The 100-pixel design side times the DPI factor; e.g. 1.25 gives labels of 125 x 125.
  QSize size(kQRCodePictureSize, kQRCodePictureSize);
  size *= ComputeDpiScale();
  ui_->label_qrcode_ios->setText(QString());
  // A fixed size lets the grid spacers, not the label, take up frame size changes, and gives the
  // scaled picture an exact box.
  ui_->label_qrcode_ios->setFixedSize(size);
  ui_->label_qrcode_android->setText(QString());
  ui_->label_qrcode_android->setFixedSize(size);
}

void FloatDownloadCodeDialog::UpdateQRCode() {
  // The links are read on each call, so links stored later are picked up; an empty link becomes
  // the home page, so no code is drawn for an empty string.
  const QString android = DownloadLinkOrHomePage(ReadDownloadLink(kAndroidDownloadUrlKey));
  const QString ios = DownloadLinkOrHomePage(ReadDownloadLink(kIosDownloadUrlKey));
  // New, null pixmaps on each call, since DrawDownloadQRCode draws only into a null pixmap.
  QPixmap android_code;
  QPixmap ios_code;
  DrawDownloadQRCode(android_code, android);
  DrawDownloadQRCode(ios_code, ios);
  // The 100-pixel picture is stretched to the label's scaled size, e.g. 125 pixels at 1.25, and
  // not redrawn; if encoding failed, the null pixmap leaves the label blank.
  ui_->label_qrcode_android->setScaledContents(true);
  ui_->label_qrcode_android->setPixmap(android_code);
  ui_->label_qrcode_ios->setScaledContents(true);
  ui_->label_qrcode_ios->setPixmap(ios_code);
}
