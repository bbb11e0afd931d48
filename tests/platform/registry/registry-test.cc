// Registry keys as INI files under a private root: where each key path lands, which paths are
// refused, and values written through one QSettings object read back through another.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// Each test gets a new temporary directory, exported as XO_REGISTRY_ROOT so that key files land
// inside it. TearDown removes the variable again, which leaves the RegistryRoot test below to see
// only XO_PLATFORM_ROOT.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    // The final 1 overwrites any value of XO_REGISTRY_ROOT already present in the environment.
    setenv("XO_REGISTRY_ROOT", root_.path().toUtf8().constData(), 1);
  }
  void TearDown() override { unsetenv("XO_REGISTRY_ROOT"); }
  // Expected paths are built from the cleaned root, with no trailing slash and no doubled
  // separators.
  QString Root() const { return QDir::cleanPath(root_.path()); }
  QTemporaryDir root_;
};

TEST_F(RegistryTest, KeyPathsMapToFilesBelowTheRoot) {
  struct Case {
    const char* key;
    const char* file;  // relative to the root; null: refused
  };
  // Backslash and slash both separate segments, and empty segments are dropped. HKLM, HKCU and
  // lower-case hive names become the full hive name, and the last segment gets ".ini". For
  // example, "\\\\Software\\\\Xo//Tool\\" loses its leading, doubled and trailing separators and
  // lands in HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini. Keys that are refused: an empty key, a hive
  // alone, only separators, "." or ".." segments, and a drive letter.
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\Software\\Xo\\Tool", "HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini"},
      {"HKLM\\Software\\Xo\\Tool", "HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini"},
      {"hkcu/Software/Xo", "HKEY_CURRENT_USER/Software/Xo.ini"},
      // Without a hive the machine-wide one is meant.
      {"Software\\Xo\\Tool", "HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini"},
      {"\\\\Software\\\\Xo//Tool\\", "HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Uninstall\\{A1B2} x64",
       "HKEY_LOCAL_MACHINE/SOFTWARE/Uninstall/{A1B2} x64.ini"},
      {"", nullptr},
      {"HKEY_LOCAL_MACHINE", nullptr},
      {"\\/\\", nullptr},
      {"Software\\..\\..\\etc\\passwd", nullptr},
      {"HKLM\\.\\Tool", nullptr},
      {"..", nullptr},
      {"C:\\Windows\\Tool", nullptr},
  };
  for (const Case& c : cases) {
    const QString file = registry::KeyFilePath(QString::fromUtf8(c.key));
    if (c.file == nullptr) {
      EXPECT_TRUE(file.isEmpty()) << c.key << " -> " << file.toStdString();
      // A refused key must also yield no settings object from OpenKey.
      EXPECT_EQ(registry::OpenKey(QString::fromUtf8(c.key)), nullptr) << c.key;
    } else {
      EXPECT_EQ(file, Root() + "/" + QString::fromUtf8(c.file)) << c.key;
    }
  }
  // The NUL sits inside the QString, which a C string literal in the table could not carry.
  EXPECT_TRUE(registry::KeyFilePath(QStringLiteral("Software\\A") + QChar(0) + "B").isEmpty());
}

TEST_F(RegistryTest, ValuesWrittenByAnInstallerAreReadBack) {
  const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Xo\\Tool");
  // No file exists for the key yet, so the value is absent.
  EXPECT_FALSE(registry::HasValue(key, "DisplayVersion"));
  {
    // The writer lives only in this block, so it is gone before the reader opens. sync() pushes
    // the values to disk and sets status().
    const auto writer = registry::OpenKey(key);
    ASSERT_NE(writer, nullptr);
    writer->setValue("DisplayVersion", "1.2.3");
    writer->setValue("InstallLocation", "C:\\Program Files\\Xo\\Tool");
    writer->sync();
    EXPECT_EQ(writer->status(), QSettings::NoError);
  }
  EXPECT_TRUE(QFile::exists(Root() + "/HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini"));
  // Another spelling of the same key finds the same values.
  const auto reader = registry::OpenKey(QStringLiteral("HKLM/Software/Xo/Tool"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->value("DisplayVersion").toString(), "1.2.3");
  EXPECT_EQ(reader->value("InstallLocation").toString(), "C:\\Program Files\\Xo\\Tool");
  EXPECT_TRUE(registry::HasValue(key, "DisplayVersion"));
  EXPECT_FALSE(registry::HasValue(key, "displayversion_missing"));
  // A key without a hive resolves to HKEY_LOCAL_MACHINE/Software/Xo/Other.ini, which was never
  // written.
  EXPECT_FALSE(registry::HasValue(QStringLiteral("Software\\Xo\\Other"), "DisplayVersion"));
}

TEST_F(RegistryTest, AnIniWrittenByHandIsRead) {
  // Installers that are scripts write the file directly.
  ASSERT_TRUE(QDir().mkpath(Root() + "/HKEY_CURRENT_USER/Software"));
  QFile file(Root() + "/HKEY_CURRENT_USER/Software/Notes.ini");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // In Qt's INI format, keys in [General] are read as top-level keys, so DisplayVersion needs no
  // group prefix.
  file.write("[General]\nDisplayVersion=2.0\nInstallLocation=/opt/xo/notes\n");
  file.close();
  EXPECT_TRUE(registry::HasValue("HKCU\\Software\\Notes", "DisplayVersion"));
  // The result of OpenKey is dereferenced unchecked, so a null here crashes the test rather than
  // failing it.
  EXPECT_EQ(registry::OpenKey("HKCU\\Software\\Notes")->value("InstallLocation").toString(),
            "/opt/xo/notes");
}

// With XO_REGISTRY_ROOT unset, the root falls back to "registry" below XO_PLATFORM_ROOT. The
// variable is unset again at the end so that it does not leak into later tests.
TEST(RegistryRoot, DefaultsBelowThePlatformRoot) {
  QTemporaryDir platform_root;
  ASSERT_TRUE(platform_root.isValid());
  unsetenv("XO_REGISTRY_ROOT");
  setenv("XO_PLATFORM_ROOT", platform_root.path().toUtf8().constData(), 1);
  EXPECT_EQ(registry::RootFolder(), platform_root.path() + "/registry");
  EXPECT_EQ(registry::KeyFilePath("HKCU\\Software\\Xo"),
            platform_root.path() + "/registry/HKEY_CURRENT_USER/Software/Xo.ini");
  unsetenv("XO_PLATFORM_ROOT");
}

}  // namespace
