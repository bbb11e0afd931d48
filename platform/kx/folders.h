// Folders of the bridge library's own files (settings, logs). Internal to the library.
#pragma once

#include <string>

namespace kx {

// mkdir -p with mode 0700 for the folders it makes; true when `folder` is a folder afterwards.
bool MakeFolders(const std::string& folder);

}  // namespace kx
