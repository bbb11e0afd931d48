// The installer threads and a catalogue row against the stand-in web service: downloads with
// their signatures, progress, failures, signed and unsigned installers (shell scripts made here)
// run as programs, the registry deciding the row's state, the launch of the installed program,
// the row's paths, its progress bar and its pop-up panel.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QWheelEvent>
#include <memory>

#include "UI/catalog/catalog-names.h"
#include "UI/catalog/installer-threads.h"
#include "UI/catalog/xo-tools-item-widget.h"
#include "UI/frame/dpi-scale.h"
#include "tests/UI/catalog/catalog-fixture.h"
#include "tests/UI/catalog/report-recorder.h"
#include "tests/support/same-address/same-address.h"
#include "tests/support/webstub/web-stub.h"

namespace {

// The application name shared by the tests: the stub serves its installer as "XoNotes.exe", while
// the row keeps its own copy as "XoNotes_.exe" in the installer folder.
constexpr char kApp[] = "XoNotes";

// Builds one catalogue entry as the row's SetData takes it. The download URL ends in
// /download/<app_name>.exe, which the stub serves from files_. reg_url names the uninstall entry
// the row looks for, so "Software\\Xo\\Tool" matches the file
// HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini under the registry root. id doubles as order_num, and an
// empty icon_url fetches no logo.
Json::Value Entry(const std::string& base, const std::string& app_name, int id = 2) {
  Json::Value entry(Json::objectValue);
  entry["id"] = id;
  entry["order_num"] = id;
  entry["app_name"] = app_name;
  entry["app_cname"] = "Xo便签";
  entry["brief"] = "桌面便签";
  entry["download_url"] = base + "/download/" + app_name + ".exe";
  entry["os_name"] = "windows";
  entry["reg_url"] = "Software\\Xo\\" + app_name;
  entry["web_url"] = base + "/apps/" + app_name + ".html";
  entry["icon_url"] = "";
  return entry;
}

// Adds three things to the catalogue fixture: the folder the stub serves files from, the folder
// the installer scripts install into, and the installer pids to end at teardown.
class InstallerTest : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    if (HasFailure()) return;
    files_ = Folder() + "/files";
    // The space in the install folder checks that the script's single quoting keeps each path as
    // one argument.
    install_dir_ = Folder() + "/programs/Xo Notes";
    ASSERT_TRUE(QDir().mkpath(files_));
  }
  void TearDown() override {
    // Ends every recorded installer before the base teardown. A 0 recorded for a worker that had
    // no process is skipped by KillTree.
    for (qint64 pid : started_) KillTree(static_cast<pid_t>(pid));
    CatalogFixture::TearDown();
  }
  // Ends an installer the test started and the processes it started (its sleep holds the test's
  // output open otherwise), children first.
  static void KillTree(pid_t pid) {
    // Guards against a zero or negative pid, because kill() with 0 or a negative pid signals a
    // whole process group rather than one process.
    if (pid <= 0) return;
    // Stops the process first so it cannot start new children while its children list is read.
    // Each child pid from the Linux /proc children file is then ended, recursively and before its
    // parent, and only then is the parent killed.
    kill(pid, SIGSTOP);
    const QByteArray children =
        ReadText(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).trimmed();
    // The list is space-separated and trimmed; a process with no children yields one empty piece,
    // which is skipped.
    for (const QByteArray& child : children.split(' ')) {
      if (!child.isEmpty()) KillTree(static_cast<pid_t>(child.toInt()));
    }
    kill(pid, SIGKILL);
  }
  // Puts a signed installer for app_name into the stub's files folder.
  void ServeInstaller(const QString& app_name, double sleep_s, bool sign = true) {
    // Uses the name under which the stub answers /download/<app_name>.exe. With sign false, no
    // signature file is written beside it.
    const QString path = files_ + "/" + app_name + ".exe";
    ASSERT_TRUE(WriteText(path, InstallerScript(app_name, install_dir_, sleep_s)));
    if (sign) {
      ASSERT_TRUE(signer_.SignFile(path.toStdString()));
    }
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void. Callers therefore check running() again with ASSERT_TRUE.
  std::unique_ptr<webstub::WebStub> StartStub() {
    auto stub = std::make_unique<webstub::WebStub>(
        std::vector<std::string>{"--files", files_.toStdString()});
    EXPECT_TRUE(stub->running());
    return stub;
  }
  // Rereads the whole log on each call, so a search also sees lines written since the last call.
  std::string LogText() const { return ReadFile(CD->logger->logFile()); }

  QString files_;
  QString install_dir_;
  std::vector<qint64> started_;
};

TEST_F(InstallerTest, ProgressIsReportedAsTruncatedPercentUntilStopped) {
  ReportRecorder recorder;
  // Port 1 has no listener, and the thread is never started; it only serves as the callback's
  // context.
  AppDowloadThread thread(&recorder, "http://127.0.0.1:1/x.exe", Folder() + "/x.xotmp");
  struct Case {
    double fraction;
    int percent;
  };
  const Case cases[] = {{0.0, 0}, {0.5, 49}, {0.999, 98}, {1.0, 99}, {-1.0, kProgressUnknown},
                        {7.0, 99}};
  // A return of 0 tells the transfer to continue. Reports arrive as events, so they must be
  // processed before the recorder is read.
  for (const Case& c : cases) EXPECT_EQ(DownloadProgressCallback(&thread, c.fraction), 0);
  QCoreApplication::processEvents();
  // One report per callback: none are merged or dropped.
  ASSERT_EQ(recorder.progress.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recorder.progress[i], cases[i].percent) << cases[i].fraction;
  }
  thread.Stop();
  // After Stop the callback returns -1 to abort the transfer and posts no further report, so the
  // count stays at six.
  EXPECT_EQ(DownloadProgressCallback(&thread, 0.5), -1);
  QCoreApplication::processEvents();
  EXPECT_EQ(recorder.progress.size(), std::size(cases));
}

// ".sig" is appended to the path part only, so any query and fragment follow it unchanged.
TEST_F(InstallerTest, SignatureUrlKeepsTheQuery) {
  EXPECT_EQ(AppDowloadThread::SignatureUrl("http://h/d/Tool.exe"), "http://h/d/Tool.exe.sig");
  EXPECT_EQ(AppDowloadThread::SignatureUrl("https://h/d/Tool.exe?t=1&v=2#x"),
            "https://h/d/Tool.exe.sig?t=1&v=2#x");
}

TEST_F(InstallerTest, DownloadFetchesInstallerAndSignatureOrFails) {
  ServeInstaller(kApp, 0);
  const auto stub = StartStub();
  ASSERT_TRUE(stub->running());
  struct Case {
    const char* what;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"signed installer", stub->base_url() + "/download/XoNotes.exe", true},
      {"no such file", stub->base_url() + "/nothing/XoNotes.exe", false},
      {"installer without signature", stub->base_url() + "/download/Unsigned.exe", false},
      {"no server", "http://127.0.0.1:1/download/XoNotes.exe", false},
      {"not a web URL", "file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    // Every case uses the same target file. Leftovers from the previous case are removed so that
    // the "file must not exist" check judges this case alone.
    const QString file = Folder() + "/XoNotes_.exe.xotmp";
    QFile::remove(file);
    QFile::remove(file + ".sig");
    ReportRecorder recorder;
    AppDowloadThread thread(&recorder, QString::fromStdString(c.url), file);
    thread.start();
    // The wait ends on the first report of either kind. The thread wait and the short event run
    // that follow let any second, late report arrive, so the exact counts below are meaningful.
    ASSERT_TRUE(WaitFor([&] { return !recorder.completed.empty() || recorder.errors > 0; }))
        << c.what;
    ASSERT_TRUE(thread.wait(5000));
    RunEventsFor(50);
    EXPECT_TRUE(recorder.all_on_gui_thread);
    if (c.ok) {
      ASSERT_EQ(recorder.completed.size(), 1u) << c.what;
      EXPECT_EQ(recorder.completed[0], file);
      EXPECT_EQ(recorder.errors, 0);
      EXPECT_EQ(ReadText(file), ReadText(files_ + "/XoNotes.exe"));
      EXPECT_EQ(ReadText(file + ".sig").size(), 64);
      // Even a completed download reports at most 99, as the callback's cap gives.
      for (int p : recorder.progress) EXPECT_LE(p, 99);
    } else {
      EXPECT_EQ(recorder.errors, 1) << c.what;
      EXPECT_TRUE(recorder.completed.empty()) << c.what;
      EXPECT_FALSE(QFile::exists(file)) << c.what;
      EXPECT_NE(LogText().find("download " + c.url.substr(0, c.url.rfind('/'))),
                std::string::npos)
          << c.what;
      EXPECT_NE(LogText().find("failed, error: "), std::string::npos);
    }
  }
}

TEST_F(InstallerTest, SignedInstallerRunsAndItsEndIsAwaited) {
  PinKey();
  // A path with spaces is one program path, not a command line.
  const QString installer = Folder() + "/with space/it's \"here\"/XoNotes_.exe";
  ASSERT_TRUE(WriteText(installer, InstallerScript(kApp, install_dir_, 1.2)));
  ASSERT_TRUE(signer_.SignFile(installer.toStdString()));
  ReportRecorder recorder;
  // The last argument is the wait's poll interval in milliseconds.
  AppInstallThread thread(&recorder, installer, 200);
  QElapsedTimer clock;
  clock.start();
  thread.start();
  ASSERT_TRUE(WaitFor([&] { return recorder.installs > 0; }));
  // Recorded so teardown ends the script and its children if any are still alive.
  started_.push_back(thread.Pid());
  EXPECT_GT(thread.Pid(), 0);
  // The report comes only after the installer has finished its work.
  EXPECT_TRUE(QFile::exists(install_dir_ + "/installed"));
  // The script sleeps 1.2 s before installing, so a report sent before the process ended would
  // arrive sooner than this.
  EXPECT_GE(clock.elapsed(), 1200);
  EXPECT_TRUE(recorder.all_on_gui_thread);
  EXPECT_TRUE(thread.wait(2000));
  EXPECT_EQ(recorder.installs, 1);
}

TEST_F(InstallerTest, UntrustedInstallersAreNeverStarted) {
  const QString installer = Folder() + "/XoNotes_.exe";
  struct Case {
    const char* what;
    bool pin_key;
    bool sign;
    bool tamper;
  };
  const Case cases[] = {
      {"no key configured", false, true, false},
      {"no signature", true, false, false},
      {"changed after signing", true, true, true},
  };
  for (const Case& c : cases) {
    // Each case starts with no key, so a key pinned by an earlier case cannot carry over.
    CD->config->remove(trust::kTrustKeySetting);
    if (c.pin_key) PinKey();
    // Removes a signature left by an earlier case, so the "no signature" case really has none.
    QFile::remove(installer + ".sig");
    ASSERT_TRUE(WriteText(installer, InstallerScript(kApp, install_dir_, 0)));
    if (c.sign) {
      ASSERT_TRUE(signer_.SignFile(installer.toStdString()));
    }
    if (c.tamper) {
      // Rewrites the script after signing with another install folder. The bytes then differ from
      // the signed ones, and the checks below cover both folders.
      ASSERT_TRUE(WriteText(installer, InstallerScript(kApp, install_dir_ + "/elsewhere", 0)));
    }
    ReportRecorder recorder;
    AppInstallThread thread(&recorder, installer, 100);
    thread.start();
    // A refused installer still reports the end of the install, but with no process, so Pid stays
    // 0.
    ASSERT_TRUE(WaitFor([&] { return recorder.installs > 0; })) << c.what;
    EXPECT_EQ(thread.Pid(), 0) << c.what;
    // Gives a script that was wrongly started time to create its "installed" file.
    RunEventsFor(300);
    EXPECT_FALSE(QFile::exists(install_dir_ + "/installed")) << c.what;
    EXPECT_FALSE(QFile::exists(install_dir_ + "/elsewhere/installed")) << c.what;
    EXPECT_NE(LogText().find("not started"), std::string::npos) << c.what;
  }
}

TEST_F(InstallerTest, StoppedWaitEndsAtOnceWithoutReport) {
  PinKey();
  const QString installer = Folder() + "/XoNotes_.exe";
  ASSERT_TRUE(WriteText(installer, InstallerScript(kApp, install_dir_, 30)));
  ASSERT_TRUE(signer_.SignFile(installer.toStdString()));
  ReportRecorder recorder;
  // A poll far longer than the bound below, so only a stop that wakes the wait meets it, even on
  // a busy machine.
  AppInstallThread thread(&recorder, installer, 20000);
  thread.start();
  ASSERT_TRUE(WaitFor([&] { return thread.Pid() != 0; }));
  started_.push_back(thread.Pid());
  // Lets the thread enter its wait before Stop is called.
  RunEventsFor(100);
  QElapsedTimer clock;
  clock.start();
  thread.Stop();
  EXPECT_TRUE(thread.wait(5000));
  EXPECT_LT(clock.elapsed(), 5000);
  RunEventsFor(100);
  // A stopped wait ends without reporting an install.
  EXPECT_EQ(recorder.installs, 0);
}

class RowTest : public InstallerTest {};

TEST_F(RowTest, PathsAndNamesThatMayReachTheFileSystem) {
  XoToolsItemWidget row;
  row.SetData(Entry("http://127.0.0.1:1", "Tool"));
  // The installer lives in the installer folder as <app_name>_.exe, and the file being downloaded
  // is that path plus ".xotmp".
  EXPECT_EQ(row.InstallerPath(), InstallerFolder() + "/Tool_.exe");
  EXPECT_EQ(row.DownloadFilePath(), InstallerFolder() + "/Tool_.exe.xotmp");

  struct NameCase {
    const char* name;
    bool plain;
  };
  // Rejected names are empty names, dot-only names, names with either slash, and drive-prefixed
  // names. "..Tool" passes because it is neither a dot-only name nor a path.
  const NameCase names[] = {{"Tool", true},   {"Xo Notes 2", true}, {"", false},
                            {".", false},     {"..", false},        {"../Tool", false},
                            {"a/b", false},   {"a\\b", false},      {"C:Tool", false},
                            {"..Tool", true}};
  for (const NameCase& c : names) {
    EXPECT_EQ(XoToolsItemWidget::IsPlainFileName(QString::fromUtf8(c.name)), c.plain) << c.name;
  }

  struct LaunchCase {
    const char* location;
    const char* program;
  };
  // Backslashes become slashes, one trailing separator is dropped, and "/<name>.exe" is appended.
  const LaunchCase launches[] = {
      {"C:\\Program Files\\Xo\\Tool", "C:/Program Files/Xo/Tool/Tool.exe"},
      {"C:\\Program Files\\Xo\\Tool\\", "C:/Program Files/Xo/Tool/Tool.exe"},
      {"/opt/xo/tool/", "/opt/xo/tool/Tool.exe"},
      {"/opt/xo/tool", "/opt/xo/tool/Tool.exe"},
  };
  for (const LaunchCase& c : launches) {
    EXPECT_EQ(XoToolsItemWidget::LaunchProgram(c.location, "Tool"), c.program) << c.location;
  }

  // A name that is not a plain file name starts nothing.
  XoToolsItemWidget bad;
  // An unsafe name leaves the installer path empty. Clicking the button then changes no state and
  // creates no download thread.
  bad.SetData(Entry("http://127.0.0.1:1", "../../evil"));
  EXPECT_TRUE(bad.InstallerPath().isEmpty());
  EXPECT_EQ(bad.MainButtonText(), XoToolsItemWidget::TextDownload());
  bad.on_pushButton_install_open_clicked();
  EXPECT_EQ(bad.MainButtonText(), XoToolsItemWidget::TextDownload());
  EXPECT_EQ(bad.DownloadThread(), nullptr);
}

TEST_F(RowTest, StateComesFromTheRegistryThenTheInstallerFile) {
  struct Case {
    const char* what;
    QByteArray entry;  // empty: no uninstall entry
    bool installer_file;
    // A reference to one of the row's static texts. The installed check below compares addresses,
    // so the case is "installed" exactly when it names TextOpen itself.
    const QString& text;
  };
  const Case cases[] = {
      {"nothing", "", false, XoToolsItemWidget::TextDownload()},
      {"installer downloaded", "", true, XoToolsItemWidget::TextInstall()},
      {"installed, installer still there", "DisplayVersion=1.0\n", true,
       XoToolsItemWidget::TextOpen()},
      {"installed", "DisplayVersion=1.0\nInstallLocation=/opt\n", false,
       XoToolsItemWidget::TextOpen()},
      {"entry without version", "InstallLocation=/opt\n", false, XoToolsItemWidget::TextDownload()},
  };
  // The uninstall entry path is the registry root plus the hive path taken from reg_url, with
  // ".ini" appended.
  const QString entry_file = registry_root_ + "/HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini";
  for (const Case& c : cases) {
    // Clears both inputs from the previous case before setting this case's.
    QFile::remove(entry_file);
    QFile::remove(InstallerFolder() + "/Tool_.exe");
    // An entry with DisplayVersion makes the row Open even when the installer file exists. Without
    // DisplayVersion, the entry leaves the row at Download.
    if (!c.entry.isEmpty()) WriteUninstallEntry("HKEY_LOCAL_MACHINE/Software/Xo/Tool.ini", c.entry);
    if (c.installer_file) {
      ASSERT_TRUE(WriteText(InstallerFolder() + "/Tool_.exe", "x"));
    }
    XoToolsItemWidget row;
    row.SetData(Entry("http://127.0.0.1:1", "Tool"));
    EXPECT_EQ(row.MainButtonText(), c.text) << c.what;
    // The button in the pop-up panel shows the same text as the main button.
    EXPECT_EQ(row.findChild<QPushButton*>("pushButton_more_install_open")->text(), c.text);
    EXPECT_EQ(row.IsInstalled(), &c.text == &XoToolsItemWidget::TextOpen()) << c.what;
  }
}

TEST_F(RowTest, DownloadInstallOpenFromStartToEnd) {
  PinKey();
  // The script sleeps 0.3 s, so the row passes through its busy states before it reaches Open.
  ServeInstaller(kApp, 0.3);
  const auto stub = StartStub();
  ASSERT_TRUE(stub->running());
  // An old download file is removed before the new download.
  ASSERT_TRUE(WriteText(InstallerFolder() + "/XoNotes_.exe.xotmp", "stale"));

  XoToolsItemWidget row;
  row.SetData(Entry(stub->base_url(), kApp));
  ASSERT_EQ(row.MainButtonText(), XoToolsItemWidget::TextDownload());
  auto* main_button = row.findChild<QPushButton*>("pushButton_install_open");
  main_button->click();
  EXPECT_FALSE(main_button->isEnabled());
  // Depending on timing, the download may already be done when the click returns.
  EXPECT_TRUE(row.MainButtonText() == XoToolsItemWidget::TextDownloading() ||
              row.MainButtonText() == XoToolsItemWidget::TextInstalling());
  ASSERT_TRUE(WaitFor([&] { return row.MainButtonText() == XoToolsItemWidget::TextOpen(); }))
      << row.MainButtonText().toStdString();
  // The install thread may already be gone by now. A 0 is then recorded, which KillTree skips.
  started_.push_back(row.InstallThread() != nullptr ? row.InstallThread()->Pid() : 0);
  EXPECT_TRUE(main_button->isEnabled());
  // A finished install returns the bar to empty.
  EXPECT_EQ(row.progress(), 0);
  // Installed: the installer and its signature are gone, the download file too.
  EXPECT_FALSE(QFile::exists(InstallerFolder() + "/XoNotes_.exe"));
  EXPECT_FALSE(QFile::exists(InstallerFolder() + "/XoNotes_.exe.sig"));
  EXPECT_FALSE(QFile::exists(InstallerFolder() + "/XoNotes_.exe.xotmp"));

  // Open runs the installed program, which touches "launched".
  main_button->click();
  EXPECT_TRUE(WaitFor([&] { return QFile::exists(install_dir_ + "/launched"); }));
}

TEST_F(RowTest, UnsignedDownloadReturnsToInstall) {
  PinKey();
  ServeInstaller(kApp, 0, /*sign=*/false);
  // A signature of other bytes is served beside it.
  ASSERT_TRUE(WriteText(Folder() + "/other", "other"));
  // The signature is made over other bytes and written where the stub serves XoNotes.exe's
  // signature. The download therefore succeeds, but the check before starting fails.
  ASSERT_TRUE(signer_.SignFile((Folder() + "/other").toStdString(),
                               (files_ + "/XoNotes.exe.sig").toStdString()));
  const auto stub = StartStub();
  XoToolsItemWidget row;
  row.SetData(Entry(stub->base_url(), kApp));
  row.findChild<QPushButton*>("pushButton_install_open")->click();
  ASSERT_TRUE(WaitFor([&] {
    return row.MainButtonText() == XoToolsItemWidget::TextInstall() &&
           row.findChild<QPushButton*>("pushButton_install_open")->isEnabled();
  }));
  // Gives a wrongly started script time to create its "installed" file.
  RunEventsFor(300);
  EXPECT_FALSE(QFile::exists(install_dir_ + "/installed"));
  // The installer stays for another try.
  EXPECT_TRUE(QFile::exists(InstallerFolder() + "/XoNotes_.exe"));
}

TEST_F(RowTest, FailedDownloadReturnsToIdle) {
  const auto stub = StartStub();
  XoToolsItemWidget row;
  Json::Value entry = Entry(stub->base_url(), kApp);
  // Points the download at a path the stub does not serve.
  entry["download_url"] = stub->base_url() + "/missing/XoNotes.exe";
  row.SetData(entry);
  row.findChild<QPushButton*>("pushButton_install_open")->click();
  ASSERT_TRUE(WaitFor([&] {
    return row.findChild<QPushButton*>("pushButton_install_open")->isEnabled();
  }));
  // A failed download returns the row to Download, with its button enabled and its bar empty.
  EXPECT_EQ(row.MainButtonText(), XoToolsItemWidget::TextDownload());
  EXPECT_EQ(row.progress(), 0);
}

TEST_F(RowTest, OpenWithoutInstallLocationAsksForReinstall) {
  // The entry has a version, so the row counts as installed, but without InstallLocation there is
  // no program to start.
  WriteUninstallEntry("HKEY_LOCAL_MACHINE/Software/Xo/XoNotes.ini", "DisplayVersion=1.0\n");
  XoToolsItemWidget row;
  row.SetData(Entry("http://127.0.0.1:1", kApp));
  ASSERT_TRUE(row.IsInstalled());
  QSignalSpy spy(&row, &XoToolsItemWidget::sig_ShowTooltips);
  row.findChild<QPushButton*>("pushButton_install_open")->click();
  ASSERT_EQ(spy.count(), 1);
  // Exactly one tooltip signal carries the message, which names the entry's app_cname.
  EXPECT_EQ(spy.at(0).at(0).toString(), "未检测到软件 Xo便签 启动位置，请重新安装。");
}

TEST_F(RowTest, WorkerStillRunningWhenTheRowGoes) {
  PinKey();
  ASSERT_TRUE(WriteText(InstallerFolder() + "/XoNotes_.exe", InstallerScript(kApp, install_dir_, 30)));
  ASSERT_TRUE(signer_.SignFile((InstallerFolder() + "/XoNotes_.exe").toStdString()));
  auto row = std::make_unique<XoToolsItemWidget>();
  row->SetData(Entry("http://127.0.0.1:1", kApp));
  // With only the installer file present, the row offers Install, so the click starts the install
  // thread directly.
  ASSERT_EQ(row->MainButtonText(), XoToolsItemWidget::TextInstall());
  row->findChild<QPushButton*>("pushButton_install_open")->click();
  // The QPointer becomes null once the thread object is destroyed, which shows whether the row
  // deleted its worker.
  QPointer<AppInstallThread> thread = row->InstallThread();
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return thread->Pid() != 0; }));
  started_.push_back(thread->Pid());
  QElapsedTimer clock;
  clock.start();
  // Destroys the row while the 30 s script is still running.
  row.reset();
  // The installer runs for 30 s: the row must not wait it out (the bound leaves room for a busy
  // machine).
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_TRUE(thread.isNull());
  // Events still queued from the worker are processed here, so a report delivered to the destroyed
  // row would show up in this run.
  RunEventsFor(100);  // no report reaches the destroyed row
}

TEST_F(RowTest, DownloadOfUnknownSizeShowsItsBarAndEndsWhenTheRowGoes) {
  const auto stub = StartStub();
  // Keeps each transfer from finishing for two minutes, in both modes.
  ASSERT_TRUE(stub->Control(R"({"delay_ms": 120000})"));
  struct Case {
    const char* mode;
    const char* phase;
  };
  const Case cases[] = {{"trickle", "a chunked body trickling in"},
                        {"slow", "waiting for the headers"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ASSERT_TRUE(stub->SetMode("/download/XoNotes.exe", c.mode));
    auto row = std::make_unique<XoToolsItemWidget>();
    row->SetData(Entry(stub->base_url(), kApp));
    row->resize(800, 60);
    row->findChild<QPushButton*>("pushButton_install_open")->click();
    // Without a known size, the row's progress becomes kProgressUnknown.
    EXPECT_TRUE(WaitFor([&] { return row->progress() == kProgressUnknown; }));
    // Something of the bar shows although no share can be given.
    const QImage image = row->grab().toImage();
    int filled = 0;
    for (int x = 0; x < image.width(); ++x) {
      // Counts the pixels on the row's middle line that have the bar's fill colour.
      if (image.pixelColor(x, image.height() / 2) == QColor(0xD8, 0xE9, 0xFB)) ++filled;
    }
    EXPECT_GT(filled, 0);
    QPointer<AppDowloadThread> thread = row->DownloadThread();
    ASSERT_NE(thread, nullptr);
    QElapsedTimer clock;
    clock.start();
    // Destroys the row mid-transfer, in the trickling body or while awaiting headers.
    row.reset();
    // The transfer would go on for minutes; the stop is seen within about a second whatever
    // the phase (the bound leaves room for a busy machine).
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(thread.isNull());
  }
}

TEST_F(RowTest, LongDescriptionIsElidedWithTheFullTextAsToolTip) {
  // The three descriptions are a short one, 200 'W' characters, and Chinese text followed by 40
  // 'x' characters.
  for (const std::string& brief :
       {std::string("短"), std::string(200, 'W'), std::string("一个很长很长的描述") + std::string(40, 'x')}) {
    XoToolsItemWidget row;
    Json::Value entry = Entry("http://127.0.0.1:1", kApp);
    entry["brief"] = brief;
    row.SetData(entry);
    auto* label = row.findChild<QLabel*>("label_item_describe");
    const QString full = QString::fromStdString(brief);
    // The description label's width is fixed at 270 scaled by the DPI factor.
    EXPECT_EQ(label->width(), static_cast<int>(270 * ComputeDpiScale()));
    EXPECT_EQ(label->toolTip(), full);
    // The expectation depends on the measured text: text that fits is shown whole, and otherwise
    // it ends in U+2026 and fits the label's width.
    const bool fits = QFontMetrics(label->font()).horizontalAdvance(full) <= label->width();
    if (fits) {
      EXPECT_EQ(label->text(), full);
    } else {
      EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
      EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width());
    }
  }
}

TEST_F(RowTest, ProgressBarCoversItsShareOfTheRow) {
  XoToolsItemWidget row;
  row.SetData(Entry("http://127.0.0.1:1", kApp));
  row.resize(1000, 100);
  // At higher DPI the row's contents may ask for more width than asked; the first paint
  // settles the layout.
  row.grab();
  const int w = row.width();
  const int h = row.height();
  // The bar covers w × 35 / 100 pixels; for w = 1000 that is 350.
  const int bar = w * 35 / 100;
  row.OnDownloadProgress(35);
  const QImage image = row.grab().toImage();
  ASSERT_EQ(image.width(), w);
  const QColor fill(0xD8, 0xE9, 0xFB);
  const QColor edge(0x00, 0x9F, 0xFF);
  // For h = 100 this is y = 90.
  const int y = h - 10;  // below the row's contents, above the bottom edge
  EXPECT_EQ(image.pixelColor(bar / 2, y), fill);
  // A partial bar draws no right edge, so the pixel 5 left of the bar's end is still fill.
  EXPECT_EQ(image.pixelColor(bar - 5, y), fill);  // no right edge below 100 %
  EXPECT_EQ(image.pixelColor(bar + 3, y), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(0, y), edge);          // left edge
  EXPECT_EQ(image.pixelColor(bar / 2, 0), edge);    // top edge
  EXPECT_EQ(image.pixelColor(bar / 2, h - 1), edge);  // bottom edge
  row.OnDownloadProgress(100);
  // At 100 % the right edge is drawn at the row's last column.
  EXPECT_EQ(row.grab().toImage().pixelColor(w - 1, y), edge);
  row.OnDownloadProgress(0);
  // At 0 no fill is drawn.
  EXPECT_EQ(row.grab().toImage().pixelColor(bar / 2, y), QColor(Qt::white));
}

TEST_F(RowTest, MorePanelHidesOnWheelAndDeactivation) {
  XoToolsItemWidget row;
  row.SetData(Entry("http://127.0.0.1:1", kApp));
  row.resize(800, 60);
  row.show();
  QWidget* panel = row.MorePanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(panel->isVisible());
  // The panel is its own top-level window and starts hidden.
  EXPECT_TRUE(panel->isWindow());
  auto* more = row.findChild<QPushButton*>("pushButton_show_more");
  auto* frame = row.findChild<QWidget*>("frame_btn_border");

  more->click();
  ASSERT_TRUE(panel->isVisible());
  // The panel is as wide as the button frame, 70 pixels high scaled by the DPI factor, and placed
  // just below the frame in screen coordinates.
  EXPECT_EQ(panel->size(), QSize(frame->width(), static_cast<int>(70 * ComputeDpiScale())));
  EXPECT_EQ(panel->pos(), frame->mapToGlobal(QPoint(0, frame->height())));
  // A wheel event whose vertical angle delta of 120 is one notch.
  QWheelEvent wheel(QPointF(5, 5), panel->mapToGlobal(QPoint(5, 5)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(panel, &wheel);
  EXPECT_FALSE(panel->isVisible());

  more->click();
  ASSERT_TRUE(panel->isVisible());
  QEvent deactivate(QEvent::WindowDeactivate);
  QCoreApplication::sendEvent(panel, &deactivate);
  EXPECT_FALSE(panel->isVisible());

  // A second press on the arrow closes an open panel.
  more->click();
  more->click();
  EXPECT_FALSE(panel->isVisible());
  // The website button in the panel has a fixed tooltip.
  EXPECT_EQ(row.findChild<QPushButton*>("pushButton_more_website")->toolTip(), "跳转官网获取软件详情");
}

TEST_F(RowTest, LogoArrivesFromTheWebAndALateOneIsDropped) {
  const auto stub = StartStub();
  Json::Value entry = Entry(stub->base_url(), kApp);
  entry["icon_url"] = stub->base_url() + "/image/XoNotes.png";
  {
    // Gone before its logo arrives: a successor at the same address (where a stale pointer would
    // lead) gets no logo from it.
    same_address::SameAddress<XoToolsItemWidget> slot;
    // The first row starts fetching its logo and is then replaced by a successor built at the same
    // address.
    slot.Make()->SetData(entry);
    XoToolsItemWidget* successor = slot.Make();
    // The test waits for the global thread pool to finish, then processes events, so any logo
    // report has been delivered before the successor is checked.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(kDeadlineMs));
    RunEventsFor(100);
    EXPECT_TRUE(successor->logo().isNull());
  }
  XoToolsItemWidget row;
  row.SetData(entry);
  ASSERT_TRUE(WaitFor([&] { return !row.logo().isNull(); }));
  // The logo is shown at 16 by 16.
  EXPECT_EQ(row.logo().size(), QSize(16, 16));
  EXPECT_FALSE(row.findChild<QLabel*>("label_item_logo")->pixmap(Qt::ReturnByValue).isNull());

  XoToolsItemWidget missing;
  entry["icon_url"] = stub->base_url() + "/nothing.png";
  missing.SetData(entry);
  // A failed logo fetch is logged under "APPLogo" and leaves the logo null.
  EXPECT_TRUE(WaitFor([&] { return LogText().find("APPLogo") != std::string::npos; }));
  EXPECT_TRUE(missing.logo().isNull());
}

TEST_F(RowTest, SlotsInvokedByNameResolve) {
  XoToolsItemWidget row;
  const char* slot_names[] = {"OnDownloadProgress(int)", "OnDownloadCompleted(QString)",
                         "OnDownloadError()", "OnInstallCompleted()", "OnUpdateAppIcon(QImage)",
                         "on_radioButton_show_outside_clicked(bool)",
                         "on_pushButton_install_open_clicked()", "on_pushButton_show_more_clicked()",
                         "on_pushButton_more_install_open_clicked()",
                         "on_pushButton_more_website_clicked()"};
  for (const char* slot : slot_names) {
    // Normalizing the signature makes spacing in the names irrelevant.
    EXPECT_GE(row.metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot)), 0) << slot;
  }
  // The names the workers invoke by are names of the row's own slots.
  const QMetaObject* meta = row.metaObject();
  for (const char* name : {catalog_names::kSlotDownloadProgress, catalog_names::kSlotDownloadCompleted,
                           catalog_names::kSlotDownloadError, catalog_names::kSlotInstallCompleted,
                           catalog_names::kSlotUpdateAppIcon}) {
    bool found = false;
    // Starting at methodOffset checks only methods declared by the row's own class, not those of
    // its bases.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod method = meta->method(i);
      found = found || (method.methodType() == QMetaMethod::Slot && method.name() == name);
    }
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
