/*
 * Opens web pages and display-settings programs through one dispatch point. Each public function
 * builds a ShellRequest and passes it to Open, which uses the test opener when one is installed
 * and the desktop otherwise. The opener is shared state guarded by a mutex.
 */
#include "platform/shell/shell.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <mutex>
#include <utility>

namespace shell {
namespace {

std::mutex g_mutex;
Opener g_opener;

bool DesktopOpen(const ShellRequest& request) {
  if (request.url.isValid()) return QDesktopServices::openUrl(request.url);
  return QProcess::startDetached(request.program, request.arguments);
}

bool Open(const ShellRequest& request) {
  // Copied under the lock and called outside it, so an opener may itself call SetOpenerForTesting
  // without deadlocking on the non-recursive mutex.
  Opener opener;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    opener = g_opener;
  }
  return opener ? opener(request) : DesktopOpen(request);
}

}  // namespace

bool OpenWebPage(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // The empty-host check refuses forms such as "http:foo"; any scheme other than http or https,
  // file included, is refused.
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
    return false;
  }
  ShellRequest request;
  request.url = url;
  return Open(request);
}

bool OpenDisplaySettings() {
  // The desktops' own display panels first, then the stand-alone arrangers.
  static const struct {
    const char* program;
    const char* argument;
  } kPrograms[] = {
      {"gnome-control-center", "display"}, {"kcmshell5", "kcm_kscreen"},
      {"xfce4-display-settings", nullptr}, {"lxqt-config-monitor", nullptr},
      {"arandr", nullptr},
  };
  for (const auto& candidate : kPrograms) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
    if (path.isEmpty()) continue;
    ShellRequest request;
    request.program = path;
    if (candidate.argument != nullptr) request.arguments << QString::fromLatin1(candidate.argument);
    // Only the first installed program is tried; if starting it fails, the next candidate is not
    // tried.
    return Open(request);
  }
  return false;
}

Opener SetOpenerForTesting(Opener opener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The old opener comes back through the parameter; a null opener makes Open use the desktop
  // again.
  std::swap(g_opener, opener);
  return opener;
}

}  // namespace shell
