#pragma once

// The virtual display driver's install, detection and removal through devcon.
//
// devcon and the driver package lie in the program's folder under driver/<architecture>: the
// folder the build fills for the architecture the program was built for (driver/x64 on x86-64).
// Each run is awaited for at most kDevconTimeoutMs; a run still going then is killed, and what it
// printed so far is what counts. Programs are started with their arguments apart (no command-line
// splitting), so folders with spaces work.
//
// Threads: the calls block the calling thread (the GUI thread in the host) while devcon runs and
// keep no state between calls.

#include <QByteArray>
#include <QString>
#include <QStringList>

// How long each devcon run is awaited, in milliseconds.
inline constexpr int kDevconTimeoutMs = 30000;

// The driver folder's name below driver/: "x64" on x86-64, "arm64" on 64-bit Arm.
const char* DriverArchitecture();
// <program folder>/driver/<DriverArchitecture()>.
QString DriverFolder();
QString DriverFolder(const QString& application_dir);

// devcon of one driver folder.
class Devcon final {
 public:
  Devcon(QString driver_folder, int timeout_ms);

  // "/r install <folder>/XoVirtualMonitor.inf Root\XoVirtualMonitor": true when devcon reports
  // that the drivers were installed.
  bool InstallDriver() const;
  // "find =display Root\XoVirtualMonitor": true when devcon reports one or more matching devices.
  bool FindDevice() const;
  // "remove Root\XoVirtualMonitor": true when devcon ran and reported success. devcon's result
  // lines are printed on standard output, and why it failed, when it did, on standard error.
  bool RemoveDevice() const;

  QString program() const;
  // FindDevice's run as a person types it into a shell: the program's full path and each argument
  // quoted, so a folder with spaces and the hardware id's backslash come through as they are.
  QString FindCommandLine() const;

 private:
  struct Result {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
  };
  Result Run(const QStringList& arguments) const;
  static QStringList FindArguments();

  QString driver_folder_;
  int timeout_ms_;
};

// The host's calls: devcon of DriverFolder() with kDevconTimeoutMs.
bool DevconInstallDriver();
bool DevconFindDevice();
// Used by the program's "--uninstall" switch.
bool DevconRemoveDevice();
