/*
 * Stores the node list as one tab-separated line per node in the nodes file of the platform's
 * iddcx directory. It reads the list back with validation and replaces it through a temporary
 * file; NodeInstanceId formats the ids hosts give those nodes.
 */
#include "platform/devcon/saved-nodes.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/win32/platform-root.h"

namespace devcon {
namespace {

std::optional<std::string> NodesFile() {
  auto dir = win32::EnsurePlatformDir("iddcx");
  if (!dir) return std::nullopt;
  return *dir + "/nodes";
}

}  // namespace

bool IsCleanField(const std::string& text) {
  // A tab or a line end would split the record, so a field holding one could not be read back.
  if (text.empty() || text.size() > 1024) return false;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

std::vector<SavedNode> ReadSavedNodes() {
  std::vector<SavedNode> nodes;
  auto path = NodesFile();
  if (!path) return nodes;
  std::ifstream in(*path);
  std::string line;
  while (std::getline(in, line) && nodes.size() < kMaxSavedNodes) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    // A line needs exactly six fields and an orientation of 0 to 3; otherwise it is skipped and
    // does not count toward kMaxSavedNodes.
    if (fields.size() != 6) continue;
    auto w = display::ParseUint(fields[2]), h = display::ParseUint(fields[3]),
         hz = display::ParseUint(fields[4]), o = display::ParseUint(fields[5]);
    if (!w || !h || !hz || !o || *o > 3 || !IsCleanField(fields[0]) || !IsCleanField(fields[1])) {
      continue;
    }
    nodes.push_back({fields[0], fields[1], display::Mode{*w, *h, *hz, *o}});
  }
  return nodes;
}

bool WriteSavedNodes(const std::vector<SavedNode>& nodes) {
  auto path = NodesFile();
  if (!path) return false;
  std::string text;
  for (const SavedNode& node : nodes) {
    text += node.hardware_id + "\t" + node.library + "\t" + std::to_string(node.registry.width) +
            "\t" + std::to_string(node.registry.height) + "\t" +
            std::to_string(node.registry.frequency) + "\t" +
            std::to_string(node.registry.orientation) + "\n";
  }
  const std::string temp = *path + ".tmp";
  {
    // The enclosing block closes the stream before the rename, so the whole text is under the
    // temporary name first.
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "cannot save %s\n", temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path->c_str()) != 0) {
    std::fprintf(stderr, "cannot replace %s\n", path->c_str());
    return false;
  }
  return true;
}

std::string NodeInstanceId(unsigned number) {
  char instance[64];
  // Example: 7 gives ROOT\DISPLAY\0007; numbers past 9999 get more digits.
  std::snprintf(instance, sizeof(instance), "ROOT\\DISPLAY\\%04u", number);
  return instance;
}

}  // namespace devcon
