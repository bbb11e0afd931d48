/*
 * Maps registry key paths to INI files under one root folder and opens them with QSettings.
 * KeyFilePath turns separators into '/', resolves the hive by full name or alias, refuses
 * traversal parts and builds the file path. OpenKey and HasValue both go through it, so a refused
 * path yields null or false there.
 */
#include "platform/registry/registry.h"

#include <QDir>
#include <QSettings>
#include <QStringList>

#include "platform/win32/platform-root.h"

namespace registry {

namespace {

struct Hive {
  const char* name;
  const char* alias;
};

// Each hive is matched by its full name or its alias, case-insensitively; the first entry is the
// default when a path names no hive.
constexpr Hive kHives[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_CLASSES_ROOT", "HKCR"},  {"HKEY_USERS", "HKU"},
    {"HKEY_CURRENT_CONFIG", "HKCC"},
};

// The hive's full name when part names one, else empty.
QString HiveName(const QString& part) {
  for (const Hive& hive : kHives) {
    if (part.compare(QLatin1String(hive.name), Qt::CaseInsensitive) == 0 ||
        part.compare(QLatin1String(hive.alias), Qt::CaseInsensitive) == 0) {
      return QLatin1String(hive.name);
    }
  }
  return QString();
}

}  // namespace

QString RootFolder() {
  const QString root = qEnvironmentVariable("XO_REGISTRY_ROOT");
  if (!root.isEmpty()) return QDir::cleanPath(root);
  return QString::fromStdString(win32::PlatformRoot()) + QStringLiteral("/registry");
}

QString KeyFilePath(const QString& key_path) {
  if (key_path.contains(QChar(0))) return QString();
  QString normal = key_path;
  normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Example: "HKLM\\Software//Xo" becomes the parts HKLM, Software, Xo; the empty part left by the
  // doubled slash is dropped.
  QStringList parts = normal.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return QString();
  QString hive = HiveName(parts.front());
  if (hive.isEmpty()) {
    // A path without a hive names the machine-wide one, as the native format on Windows does.
    hive = QString::fromLatin1(kHives[0].name);
  } else {
    parts.pop_front();
  }
  // A path naming only a hive, such as "HKCU", has no key part left and is refused.
  if (parts.isEmpty()) return QString();
  for (const QString& part : parts) {
    if (part == QLatin1String(".") || part == QLatin1String("..") ||
        part.contains(QLatin1Char(':'))) {
      return QString();
    }
  }
  return RootFolder() + QLatin1Char('/') + hive + QLatin1Char('/') + parts.join(QLatin1Char('/')) +
         QStringLiteral(".ini");
}

std::unique_ptr<QSettings> OpenKey(const QString& key_path) {
  const QString file = KeyFilePath(key_path);
  if (file.isEmpty()) return nullptr;
  auto settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
  settings->setFallbacksEnabled(false);
  return settings;
}

bool HasValue(const QString& key_path, const QString& name) {
  const std::unique_ptr<QSettings> key = OpenKey(key_path);
  // childKeys lists only top-level entries, so a value inside another INI group does not count; a
  // key whose file is missing gives an empty list and so false.
  return key != nullptr && key->childKeys().contains(name);
}

}  // namespace registry
