#include "UI/widgets/suspend-tooltips-dialog.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>

#include "UI/frame/qss-manager.h"
#include "UI/frame/window-frame.h"
#include "UI/widgets/widget-names.h"

namespace {

// White window, 1-pixel light border, small grey text. No "<n>px;" value, so DPI scaling leaves
// it as it is.
constexpr char kSheet[] =
    "QDialog {background-color: #FFFFFF;border: 1px solid #EEEEEE;}"
    "QLabel {font-family:\"Microsoft YaHei\";font-size: 8pt;color: #666666;}";

}  // namespace

// The form as the designer lays it out (design size 264 x 103).
struct SuspendTooltipsDialog::Form {
  QGridLayout* gridLayout = nullptr;
  QLabel* label_tooltips = nullptr;

  void setupUi(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("SuspendTooltipsDialog"));
    dialog->resize(264, 103);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QString::fromLatin1(widget_names::kHintLayout));
    gridLayout->setSpacing(0);
    gridLayout->setContentsMargins(5, 5, 5, 5);
    label_tooltips = new QLabel(dialog);
    label_tooltips->setObjectName(QString::fromLatin1(widget_names::kHintText));
    label_tooltips->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_tooltips->setWordWrap(false);
    gridLayout->addWidget(label_tooltips, 0, 0, 1, 1);

    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
  }

  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(QCoreApplication::translate("SuspendTooltipsDialog", "Dialog"));
    label_tooltips->setText(QCoreApplication::translate("SuspendTooltipsDialog", "TextLabel"));
  }
};

SuspendTooltipsDialog::SuspendTooltipsDialog(QWidget* parent) : QDialog(parent), ui_(new Form) {
  ui_->setupUi(this);
  // Flags and layout scaling come from the window table; the sheet is this window's own.
  QssManager* manager = RunFrameSequence(this, "SuspendTooltipsDialog");
  if (manager != nullptr) manager->ApplyStyleSheet(QString::fromUtf8(kSheet));
}

SuspendTooltipsDialog::~SuspendTooltipsDialog() = default;

void SuspendTooltipsDialog::SetText(const QString& text) { ui_->label_tooltips->setText(text); }
