#pragma once

// Facts about the PC: the default device name and the processor architecture of the system.
// Stateless; callable from any thread (the host calls them on the GUI thread).

#include <QString>
#include <string>

// "XOES[<host name>]"; the brackets stay empty when the host name cannot be read.
QString GetDefaultDeviceName();

// Whether the system itself runs on x64 (it decides which driver folder holds devcon and the
// driver package).
bool IsNativeX64();

// Whether a kernel machine name (uname's "machine") is x64.
bool IsX64Machine(const std::string& machine);
