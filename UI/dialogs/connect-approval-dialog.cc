#include "UI/dialogs/connect-approval-dialog.h"

#include <QChar>
#include <QCoreApplication>
#include <QPushButton>
#include <QVector>
#include <cstring>

#include "UI/dialogs/dialog-names.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("ConnectApprovalDialog", text); }

}  // namespace

ConnectApprovalDialog::ConnectApprovalDialog(const QString& device_name, const QString& address,
                                             QWidget* parent)
    : MessageBoxDialog(parent) {
  SetText(Question(device_name, address), Qt::PlainText);
  SetButtons(2, Tr("允许"), Tr("拒绝"));
  for (const char* name : {dialog_names::kMessageBoxOk, dialog_names::kMessageBoxCancel}) {
    if (auto* button = findChild<QPushButton*>(QString::fromLatin1(name))) {
      button->setAutoDefault(false);
      button->setDefault(false);
      // Only a click allows: the keyboard never reaches 允许.
      if (std::strcmp(name, dialog_names::kMessageBoxOk) == 0) button->setFocusPolicy(Qt::NoFocus);
    }
  }
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
}

ConnectApprovalDialog::~ConnectApprovalDialog() = default;

QString ConnectApprovalDialog::ShownName(const QString& device_name) {
  // Line breaks, direction overrides and other invisible characters would let a name make the
  // question read differently from what it is; white space of any kind becomes one blank.
  QString cleaned;
  for (const uint point : device_name.toUcs4()) {
    if (QChar::isSpace(point)) {
      cleaned += QLatin1Char(' ');
    } else if (QChar::isPrint(point)) {
      cleaned += QString::fromUcs4(&point, 1);
    }
  }
  const QVector<uint> points = cleaned.simplified().toUcs4();
  if (points.size() <= kMaxShownNameLength) return cleaned.simplified();
  return QString::fromUcs4(points.constData(), kMaxShownNameLength).trimmed() +
         QString::fromUtf8("…");
}

QString ConnectApprovalDialog::Question(const QString& device_name, const QString& address) {
  return Tr("“%1”（%2）请求将本电脑作为扩展屏使用").arg(ShownName(device_name), address);
}
