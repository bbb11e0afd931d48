/*
 * Finds, in the visible approval dialog, the first live row whose address label reads exactly the
 * expected text.
 */
#include "tests/support/question/question-rows.h"

#include <QLabel>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"

namespace question_rows {

QWidget* ShownRow(const ConnectApproval* approval, const std::string& address) {
  if (approval == nullptr || !approval->dialog()->isVisible()) return nullptr;
  // The label shows a fixed prefix followed by the address, and it must match exactly.
  const QString shown = QString::fromUtf8("设备IP：") + QString::fromStdString(address);
  for (QWidget* row : approval->dialog()->findChildren<QWidget*>(
           QString::fromLatin1(dialog_names::kApprovalRow))) {
    // Rows that are hidden or flagged as gone are skipped even when their label matches.
    if (row->isHidden() || row->property(dialog_names::kApprovalRowGone).toBool()) continue;
    auto* label = row->findChild<QLabel*>(QString::fromLatin1(dialog_names::kApprovalAddress));
    if (label != nullptr && label->text() == shown) return row;
  }
  return nullptr;
}

}  // namespace question_rows
