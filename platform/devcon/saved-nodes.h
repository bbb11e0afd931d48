// The device nodes that devcon installed, kept across driver host runs in <root>/iddcx/nodes: a
// driver host serves them again when it starts, and devcon removes them there when no host runs.
// One line a node, fields apart by tabs: hardware id, driver library, and the stored display mode
// (width, height, frequency, orientation). The file is replaced whole (a temporary file renamed),
// so a reader never sees half a list.
//
// Thread safety: any thread; writers of one root serialise themselves (the driver host under its
// lock, devcon only while no driver host runs).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display-registry.h"

namespace devcon {

struct SavedNode {
  std::string hardware_id;
  std::string library;
  display::Mode registry;
};

inline constexpr std::size_t kMaxSavedNodes = 64;

// A field the file (and the control socket) can carry: 1..1024 characters, no tab, line end or
// NUL.
bool IsCleanField(const std::string& text);

// The saved nodes, in the order they were installed; lines that do not read as a node are passed
// over, and at most kMaxSavedNodes are read.
std::vector<SavedNode> ReadSavedNodes();
// Replaces the list; false (and said on standard error) when it cannot be written.
bool WriteSavedNodes(const std::vector<SavedNode>& nodes);

// The instance id a driver host gives the `number`th node it serves (from 0); a host that starts
// serves the saved nodes first, in their order.
std::string NodeInstanceId(unsigned number);

}  // namespace devcon
