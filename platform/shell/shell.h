// Opening things for the user: web pages in the default browser, the desktop's display settings.
//
// Web pages are opened only for http and https URLs: a link that comes from a web service must
// not start a program or open a local file. Tests replace the opener to see what would open.
//
// Threads: GUI thread (QDesktopServices needs it).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

namespace shell {

// Opens url in the default browser. False (and nothing opens) for anything but a valid http or
// https URL, or when the desktop could not open it.
bool OpenWebPage(const QUrl& url);

// Opens the desktop's display settings, where the user arranges the monitors: the first of the
// known settings programs that is installed, started detached. False when none is.
bool OpenDisplaySettings();

// What OpenWebPage and OpenDisplaySettings hand to the desktop: a web page (url set) or a
// program with its arguments apart.
struct ShellRequest {
  QUrl url;
  QString program;
  QStringList arguments;
};
using Opener = std::function<bool(const ShellRequest& request)>;

// Replaces the desktop opener (null restores it); returns the previous one. For tests.
Opener SetOpenerForTesting(Opener opener);

}  // namespace shell
