#include "core/system/devcon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "xo_system_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// A program folder whose path has spaces, with its driver folder holding the fake devcon.
class DevconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(root_.isValid());
    app_dir_ = root_.path() + "/Program Files (x86)/Xo Extend Screen";
    driver_dir_ = DriverFolder(app_dir_);
    ASSERT_TRUE(QDir().mkpath(driver_dir_));
  }

  void InstallFake(const QByteArray& mode) {
    const QString program = driver_dir_ + "/devcon.exe";
    ASSERT_TRUE(QFile::copy(XO_FAKE_DEVCON, program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    QFile file(driver_dir_ + "/mode");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(mode);
  }

  QStringList RecordedArguments() const {
    QFile file(driver_dir_ + "/args");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  qint64 RecordedPid() const {
    QFile file(driver_dir_ + "/pid");
    if (!file.open(QIODevice::ReadOnly)) return -1;
    return file.readAll().trimmed().toLongLong();
  }

  QTemporaryDir root_;
  QString app_dir_;
  QString driver_dir_;
};

// The program looks in the folder the build filled, whatever the machine says it is: ctest runs
// this also under a 32-bit personality, where uname reports i686 on an x86-64 machine.
TEST_F(DevconTest, DriverFolderIsTheOneTheBuildFills) {
  const QString app = QString::fromLocal8Bit(qgetenv("XO_APP_DIR"));
  const QString built = QString::fromLocal8Bit(qgetenv("XO_DRIVER_DIR"));
  ASSERT_FALSE(app.isEmpty());
  ASSERT_TRUE(built.startsWith(app + "/driver/")) << built.toStdString();
  EXPECT_EQ(DriverFolder(app), built);
  // The host's own call, from the folder of the running program.
  EXPECT_EQ(DriverFolder(), QCoreApplication::applicationDirPath() + built.mid(app.size()));
#if defined(__x86_64__)
  EXPECT_EQ(DriverFolder("/opt/xo"), "/opt/xo/driver/x64");
#endif
}

struct OutcomeCase {
  const char* mode;
  bool installed;
  bool found;
  bool removal_ran;  // devcon ran and said it succeeded (its exit status 0)
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.mode; }

class DevconOutcomeTest : public DevconTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(DevconOutcomeTest, ResultFollowsWhatDevconPrints) {
  const OutcomeCase& c = GetParam();
  InstallFake(c.mode);
  const Devcon devcon(driver_dir_, 10000);
  EXPECT_EQ(devcon.InstallDriver(), c.installed);
  EXPECT_EQ(devcon.FindDevice(), c.found);
  EXPECT_EQ(devcon.RemoveDevice(), c.removal_ran);
}

INSTANTIATE_TEST_SUITE_P(Outputs, DevconOutcomeTest,
                         ::testing::Values(OutcomeCase{"installed", true, false, true},
                                           OutcomeCase{"install-refused", false, false, false},
                                           OutcomeCase{"found", false, true, true},
                                           OutcomeCase{"found-two", false, true, true},
                                           OutcomeCase{"found-after-nul", false, true, true},
                                           OutcomeCase{"not-found", false, false, true},
                                           OutcomeCase{"removed", false, false, true},
                                           OutcomeCase{"unknown", false, false, false}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.mode;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST_F(DevconTest, ArgumentsReachDevconWholeEvenWithSpaces) {
  InstallFake("installed");
  const Devcon devcon(driver_dir_, 10000);

  ASSERT_TRUE(devcon.InstallDriver());
  EXPECT_EQ(RecordedArguments(),
            QStringList({"/r", "install", driver_dir_ + "/XoVirtualMonitor.inf",
                         "Root\\XoVirtualMonitor"}));

  devcon.FindDevice();
  EXPECT_EQ(RecordedArguments(), QStringList({"find", "=display", "Root\\XoVirtualMonitor"}));

  devcon.RemoveDevice();
  EXPECT_EQ(RecordedArguments(), QStringList({"remove", "Root\\XoVirtualMonitor"}));
}

// The find command the window shows, typed into a shell as it stands, runs the same devcon with
// the same arguments as the program's own run, whatever the program folder's name holds.
class DevconCommandLineTest : public DevconTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(DevconCommandLineTest, WorksAsTyped) {
  app_dir_ = root_.path() + "/" + GetParam();
  driver_dir_ = DriverFolder(app_dir_);
  ASSERT_TRUE(QDir().mkpath(driver_dir_));
  InstallFake("found");
  const Devcon devcon(driver_dir_, 10000);
  ASSERT_TRUE(devcon.FindDevice());
  const QStringList expected = RecordedArguments();
  ASSERT_FALSE(expected.isEmpty());
  QFile::remove(driver_dir_ + "/args");
  QProcess shell;
  shell.start("/bin/sh", {"-c", devcon.FindCommandLine()});
  ASSERT_TRUE(shell.waitForFinished(10000));
  EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
  EXPECT_TRUE(shell.readAllStandardOutput().contains("matching device(s) found"))
      << devcon.FindCommandLine().toStdString();
  EXPECT_EQ(RecordedArguments(), expected) << devcon.FindCommandLine().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Folders, DevconCommandLineTest,
                         ::testing::Values("Program Files (x86)/Xo Extend Screen", "it's mine",
                                           "a $HOME `b` \\c\"d\""));

TEST_F(DevconTest, MissingProgramFindsNothingAndRemovesNothing) {
  const Devcon devcon(driver_dir_, 10000);
  EXPECT_FALSE(devcon.InstallDriver());
  EXPECT_FALSE(devcon.FindDevice());
  EXPECT_FALSE(devcon.RemoveDevice());

  const Devcon no_folder(root_.path() + "/nowhere/driver/x64", 10000);
  EXPECT_FALSE(no_folder.FindDevice());
  EXPECT_FALSE(no_folder.RemoveDevice());
}

struct HangCase {
  const char* mode;
  bool found;
};
void PrintTo(const HangCase& c, std::ostream* os) { *os << c.mode; }

class DevconHangTest : public DevconTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(DevconHangTest, RunIsKilledAtTheTimeLimitAndItsOutputCounts) {
  InstallFake(GetParam().mode);
  // Long enough for the fake to have printed even on a loaded machine.
  constexpr int kTimeoutMs = 2000;
  const Devcon devcon(driver_dir_, kTimeoutMs);

  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_EQ(devcon.FindDevice(), GetParam().found);
  EXPECT_GE(elapsed.elapsed(), kTimeoutMs - 50);
  EXPECT_LT(elapsed.elapsed(), 10000);

  const qint64 pid = RecordedPid();
  ASSERT_GT(pid, 0);
  // Killed and reaped: the process id no longer names a process.
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(Hangs, DevconHangTest,
                         ::testing::Values(HangCase{"hang", false},
                                           HangCase{"found-then-hang", true}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.found ? "AfterReport" : "Silent");
                         });

// The stand-in devcon of the program folder, where nothing is installed: it must understand our
// arguments and answer with the lines we match. Nothing is installed, so no driver host starts.
TEST(DevconStandInTest, FindsNothingWhereNothingIsInstalled) {
  App();
  const QByteArray app_dir = qgetenv("XO_APP_DIR");
  const QString driver_dir = DriverFolder(QString::fromLocal8Bit(app_dir));
  if (app_dir.isEmpty() || !QFile::exists(driver_dir + "/devcon.exe")) {
    GTEST_SKIP() << "no devcon.exe in the program folder's driver folder";
  }
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QByteArray old_root = qgetenv("XO_PLATFORM_ROOT");
  qputenv("XO_PLATFORM_ROOT", root.path().toLocal8Bit());

  const Devcon devcon(driver_dir, 10000);
  EXPECT_FALSE(devcon.FindDevice());
  EXPECT_TRUE(devcon.RemoveDevice());

  if (old_root.isNull()) {
    qunsetenv("XO_PLATFORM_ROOT");
  } else {
    qputenv("XO_PLATFORM_ROOT", old_root);
  }
}

}  // namespace
