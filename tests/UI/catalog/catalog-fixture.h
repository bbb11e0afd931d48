// What the catalogue tests share: the bridge over private folders, a private registry root, the
// product name, a stand-in service module target that answers the frame-setup command, an
// event-loop wait with a deadline, and installers (shell scripts) signed with a key of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QThread>
#include <functional>
#include <string>

#include "UI/catalog/catalog-resources.h"
#include "platform/kx/interface.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/trust/trust.h"
#include "tests/platform/kx/bridge-fixture.h"
#include "tests/platform/trust/test-signer.h"
#include "tests/support/qt-pump/qt-pump.h"

inline constexpr int kDeadlineMs = 15000;

// Runs the GUI thread's events until done() or the deadline.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = kDeadlineMs) {
  return qt_pump::PumpUntil(done, timeout_ms);
}

// Runs the GUI thread's events for a while (for checks that something does NOT happen).
inline void RunEventsFor(int ms) {
  qt_pump::PumpFor(ms);
}

inline bool WriteText(const QString& path, const QByteArray& text, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  file.write(text);
  file.close();
  return !executable || chmod(path.toUtf8().constData(), 0755) == 0;
}

inline QByteArray ReadText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CatalogFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    if (HasFailure()) return;
    InitCatalogResources();
    registry_root_ = QString::fromStdString(folder_.path()) + "/registry";
    setenv("XO_REGISTRY_ROOT", registry_root_.toUtf8().constData(), 1);
    CD->appInfo->setProductName("XoExtendScreen");
    CD->registerTarget(kxportal::kPortalTarget,
                       [](int, const kx::Value&, const kx::ReplyFunction&) { return kx::Value(); });
    ASSERT_TRUE(signer_.ok());
  }
  void TearDown() override {
    unsetenv("XO_REGISTRY_ROOT");
    BridgeFixture::TearDown();
  }

  // The folder the rows keep installers in: the parent of the log folder.
  QString InstallerFolder() const { return QString::fromStdString(folder_.path()) + "/data"; }
  QString Folder() const { return QString::fromStdString(folder_.path()); }

  void PinKey() { CD->config->set(trust::kTrustKeySetting, signer_.PublicKeyBase64()); }

  // An uninstall entry as an installer would leave it.
  void WriteUninstallEntry(const QString& key_file_relative, const QByteArray& body) {
    ASSERT_TRUE(WriteText(registry_root_ + "/" + key_file_relative, "[General]\n" + body));
  }

  // A shell-script installer: waits sleep_s, then installs <app_name>.exe into install_dir (the
  // program touches install_dir/launched when started) and writes the uninstall entry
  // HKEY_LOCAL_MACHINE/Software/Xo/<app_name>. Also touches install_dir/installed.
  QByteArray InstallerScript(const QString& app_name, const QString& install_dir,
                             double sleep_s) const {
    const QString entry = registry_root_ + "/HKEY_LOCAL_MACHINE/Software/Xo";
    QString script;
    script += "#!/bin/sh\n";
    script += QString("sleep %1\n").arg(sleep_s);
    script += QString("mkdir -p '%1' '%2'\n").arg(install_dir, entry);
    script += QString("printf '#!/bin/sh\\ntouch \"%1/launched\"\\n' > '%1/%2.exe'\n")
                  .arg(install_dir, app_name);
    script += QString("chmod 755 '%1/%2.exe'\n").arg(install_dir, app_name);
    script += QString("printf '[General]\\nDisplayVersion=1.0\\nInstallLocation=%1\\n' > "
                      "'%2/%3.ini'\n")
                  .arg(install_dir, entry, app_name);
    script += QString("touch '%1/installed'\n").arg(install_dir);
    return script.toUtf8();
  }

  QString registry_root_;
  TestSigner signer_;
};
