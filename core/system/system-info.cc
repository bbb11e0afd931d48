#include "core/system/system-info.h"

#include <sys/utsname.h>

#include <QHostInfo>
#include <cstdio>

QString GetDefaultDeviceName() {
  return QStringLiteral("XOES[%1]").arg(QHostInfo::localHostName());
}

bool IsX64Machine(const std::string& machine) { return machine == "x86_64"; }

bool IsNativeX64() {
  // The kernel's machine, not the compiler's target: a 32-bit program on a 64-bit system must
  // still choose the 64-bit tools.
  utsname system{};
  if (uname(&system) != 0) {
    std::perror("[system] uname");
    return false;
  }
  return IsX64Machine(system.machine);
}
