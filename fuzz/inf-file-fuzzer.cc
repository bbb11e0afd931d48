// A driver package's INF text, read as devcon reads it before it installs the package: a text is
// refused or gives a package with hardware ids (no more than the text declares, each one found
// again by the declared-id check, however its letters are cased) and a bare library file name that
// cannot leave the package's folder.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz-input.h"
#include "platform/devcon/inf-file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<devcon::DriverPackage> package = devcon::ParseInf(text);
  if (!package) return 0;
  if (package->hardware_ids.empty()) xo_fuzz::Fail("a package without hardware ids");
  // Each id is a field after a comma of a model line, and each line is read once.
  if (package->hardware_ids.size() >
      static_cast<size_t>(std::count(text.begin(), text.end(), ','))) {
    xo_fuzz::Fail("more hardware ids than the text declares");
  }
  for (const std::string& id : package->hardware_ids) {
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!devcon::DeclaresHardwareId(*package, id) || !devcon::DeclaresHardwareId(*package, upper)) {
      xo_fuzz::Fail("a declared hardware id is not found");
    }
  }
  const std::string& library = package->library_file;
  if (library.empty() || library.find_first_of("/\\") != std::string::npos ||
      library.find("..") != std::string::npos) {
    xo_fuzz::Fail("the library file name can leave the package's folder");
  }
  return 0;
}
