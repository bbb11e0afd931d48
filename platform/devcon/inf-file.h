#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devcon {

// What devcon needs of a driver package's INF: its device class, the hardware ids its models
// declare, and the driver library (the UMDF service binary, found beside the INF).
struct DriverPackage {
  std::string device_class;               // [Version] Class, e.g. "Display"
  std::vector<std::string> hardware_ids;  // from the models sections
  std::string device_description;         // the model's name, strings resolved
  std::string library_file;               // the service binary's file name
};

// Parses INF text (sections, key=value lines, ';' comments, %string% references resolved from
// [Strings]). nullopt when it declares no model or no service binary. Bounded to 1 MiB of text.
std::optional<DriverPackage> ParseInf(const std::string& text);

// Whether the package declares `hardware_id` (case-insensitive, as Windows compares them).
bool DeclaresHardwareId(const DriverPackage& package, const std::string& hardware_id);

}  // namespace devcon
