// The Windows registry as this system reads it through QSettings' native format: each registry
// key is an INI file under one root folder, at the key's path. "HKEY_LOCAL_MACHINE\Software\Xo\Tool"
// (or "HKLM\...", or "Software\Xo\Tool", which means the same machine-wide hive) is the file
// <root>/HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini; the key's values are the file's top-level
// entries (e.g. "DisplayVersion", "InstallLocation"). Installers write these files when they
// register a program; the catalogue only reads them.
//
// Root folder: $XO_REGISTRY_ROOT when set, else <platform root>/registry (see
// platform/win32/platform-root.h).
//
// A key path arrives from the web service, so it is confined to the root: "\" and "/" both
// separate parts, empty parts are skipped, and a path with a part "." or "..", a NUL, a ':' after
// the hive, or no part below the hive is refused.
//
// Threads: any; each QSettings object is used by one thread at a time.
#pragma once

#include <QString>
#include <memory>

class QSettings;

namespace registry {

// The root folder, without a trailing slash.
QString RootFolder();

// The INI file of a key path, or an empty string when the path is refused.
QString KeyFilePath(const QString& key_path);

// The key opened for reading and writing (QSettings in INI format on KeyFilePath), or null when
// the path is refused. A key that does not exist reads as empty; writing creates its file.
std::unique_ptr<QSettings> OpenKey(const QString& key_path);

// Whether the key exists and has a value of that name.
bool HasValue(const QString& key_path, const QString& name);

}  // namespace registry
