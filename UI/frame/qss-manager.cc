#include "UI/frame/qss-manager.h"

#include <QFile>
#include <QGridLayout>
#include <QLayout>
#include <QRegularExpression>
#include <QWidget>

#include "UI/frame/dpi-scale.h"

namespace {

int Scaled(int value, double factor) { return static_cast<int>(value * factor); }

}  // namespace

QssManager::QssManager(QWidget* parent, bool scale_layouts) : QObject(parent) {
  if (scale_layouts) ScaleWidget(parent);
}

QssManager::~QssManager() = default;

void QssManager::LoadStyleSheet(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  ApplyStyleSheet(QString::fromUtf8(file.readAll()));
}

void QssManager::ApplyStyleSheet(const QString& sheet) {
  auto* widget = qobject_cast<QWidget*>(parent());
  if (widget == nullptr) return;
  widget->setStyleSheet(ScaleStyleSheet(sheet));
}

QString QssManager::ScaleStyleSheet(const QString& sheet) {
  return ScaleStyleSheet(sheet, ComputeDpiScale());
}

QString QssManager::ScaleStyleSheet(const QString& sheet, double factor) {
  QString result = sheet;
  if (!(factor > 1.0)) return result;
  // The whole number, decimals included, and only where it starts a value: matching the digits
  // after a decimal point alone would turn "1.5px;" into "1.6.25px;", which is no length at all.
  static const QRegularExpression kPixelValue(QStringLiteral("(?<![\\w.])(\\d+(?:\\.\\d+)?)px;"));
  int pos = 0;
  for (;;) {
    const QRegularExpressionMatch match = kPixelValue.match(result, pos);
    if (!match.hasMatch()) break;
    const double value = match.captured(1).toDouble();
    const QString replacement = QString::number(value * factor, 'g', 6) + QStringLiteral("px;");
    const int start = match.capturedStart(0);
    result.replace(start, match.capturedLength(0), replacement);
    // The inserted text is never scanned again.
    pos = start + replacement.size();
  }
  return result;
}

void QssManager::ScaleWidget(QWidget* widget) { ScaleWidget(widget, ComputeDpiScale()); }

void QssManager::ScaleLayout(QLayout* layout) { ScaleLayout(layout, ComputeDpiScale()); }

void QssManager::ScaleWidget(QWidget* widget, double factor) {
  if (widget == nullptr) return;
  if (widget->layout() != nullptr) ScaleLayout(widget->layout(), factor);
  for (QObject* child : widget->children()) {
    auto* child_widget = qobject_cast<QWidget*>(child);
    // A child with a manager of its own has scaled itself already (it ran its own frame
    // sequence, like the QR square in the login dialog); a second pass would scale it twice.
    if (child_widget == nullptr ||
        child_widget->findChild<QssManager*>(QString(), Qt::FindDirectChildrenOnly) != nullptr) {
      continue;
    }
    ScaleWidget(child_widget, factor);
  }
}

void QssManager::ScaleLayout(QLayout* layout, double factor) {
  if (layout == nullptr) return;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  layout->getContentsMargins(&left, &top, &right, &bottom);
  layout->setContentsMargins(Scaled(left, factor), Scaled(top, factor), Scaled(right, factor),
                             Scaled(bottom, factor));
  if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    // A grid may space rows and columns differently; spacing() is -1 then.
    const int horizontal = grid->horizontalSpacing();
    const int vertical = grid->verticalSpacing();
    if (horizontal >= 0) grid->setHorizontalSpacing(Scaled(horizontal, factor));
    if (vertical >= 0) grid->setVerticalSpacing(Scaled(vertical, factor));
  } else {
    const int spacing = layout->spacing();
    if (spacing >= 0) layout->setSpacing(Scaled(spacing, factor));
  }
  for (QObject* child : layout->children()) {
    if (auto* child_layout = qobject_cast<QLayout*>(child)) ScaleLayout(child_layout, factor);
  }
}
