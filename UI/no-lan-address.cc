/*
 * Builds the translated texts shown when the PC has no LAN address: the fixed reason, and the
 * names of any skipped adapters joined by the ideographic comma.
 */
#include "UI/no-lan-address.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("NoLanAddress", text); }

}  // namespace

QString NoLanAddressText() { return Tr("未找到局域网IP"); }

QString SkippedAdaptersText(const std::vector<SkippedAdapter>& skipped) {
  if (skipped.empty()) return QString();
  QStringList names;
  for (const SkippedAdapter& adapter : skipped) {
    names << QString::fromStdString(adapter.adapter_name);
  }
  return Tr("已跳过网卡：%1").arg(names.join(QString::fromUtf8("、")));
}
