// devcon.exe: installs, finds and removes the virtual display's device nodes, printing the result
// lines of the Windows device console that callers match. Device nodes live in the driver host,
// which this tool starts when a node must be served.
//
//   devcon [/r] install <inf> <hardware id>
//   devcon find [=<class>] <hardware id>...
//   devcon remove [=<class>] <hardware id>...   (a driver host left with no node ends)
// Exit codes: 0 done, 2 failed, 3 usage.
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devcon/host-launcher.h"
#include "platform/devcon/inf-file.h"
#include "platform/devcon/saved-nodes.h"
#include "platform/display/display-registry.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 2;
constexpr int kExitUsage = 3;
constexpr int kHostStartTimeoutMs = 10000;
constexpr int kRequestTimeoutMs = 30000;

struct Node {
  std::string instance_id;
  std::string hardware_id;
  std::string display_name;
};

std::string ProgramDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string text(path);
  return text.substr(0, text.find_last_of('/'));
}

// A host that answers, started when needed; it is told the session devcon runs in (the host
// program's), which may be a later one than the host was started in.
bool StartHost() {
  if (!devcon::EnsureDriverHost(ProgramDir() + "/xo-idd-host", kHostStartTimeoutMs)) return false;
  devcon::HandOverSession();
  return true;
}

bool HostServes() {
  if (devcon::DriverHostAnswers()) {
    devcon::HandOverSession();
    return true;
  }
  return devcon::HasSavedNodes() && StartHost();
}

int Failed() {
  std::printf("devcon failed.\n");
  return kExitFail;
}

int Usage() {
  std::fprintf(stderr,
               "usage: devcon [/r] install <inf> <hwid>\n"
               "       devcon find [=class] <hwid>...\n"
               "       devcon remove [=class] <hwid>...\n");
  return kExitUsage;
}

std::vector<Node> ListNodes() {
  std::vector<Node> nodes;
  auto answer = display::ControlRequest("list-devices", kRequestTimeoutMs);
  if (!answer) return nodes;
  for (const std::string& line : *answer) {
    std::vector<std::string> words = display::SplitWords(line);
    if (words.size() == 6 && words[0] == "device") nodes.push_back({words[1], words[2], words[3]});
  }
  return nodes;
}

// Patterns: hardware ids compared case-insensitively; a trailing '*' matches any rest.
bool Matches(const std::string& id, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (strncasecmp(id.c_str(), p.c_str(), p.size() - 1) == 0) return true;
    } else if (strcasecmp(id.c_str(), p.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

std::string Describe(const Node& node) {
  for (const display::VirtualDisplay& d : display::ReadRegistry()) {
    if (d.instance_id == node.instance_id && !d.description.empty()) return d.description;
  }
  return "Display adapter";
}

// Splits "[=class] ids..." and tells whether the class admits our display nodes.
bool ParseFilter(const std::vector<std::string>& args, std::vector<std::string>* patterns) {
  bool class_ok = true;
  for (const std::string& arg : args) {
    if (!arg.empty() && arg[0] == '=') {
      class_ok = strcasecmp(arg.c_str() + 1, "display") == 0;
    } else {
      patterns->push_back(arg);
    }
  }
  return class_ok;
}

int Install(const std::string& inf_path, const std::string& hardware_id) {
  char resolved[PATH_MAX];
  if (realpath(inf_path.c_str(), resolved) == nullptr) return Failed();
  std::ifstream in(resolved);
  std::stringstream text;
  text << in.rdbuf();
  auto package = devcon::ParseInf(text.str());
  if (!package || !devcon::DeclaresHardwareId(*package, hardware_id)) {
    std::fprintf(stderr, "devcon: %s does not install %s\n", resolved, hardware_id.c_str());
    return Failed();
  }
  std::string folder(resolved);
  folder = folder.substr(0, folder.find_last_of('/'));
  const std::string library = folder + "/" + package->library_file;
  if (access(library.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "devcon: driver library %s is missing\n", library.c_str());
    return Failed();
  }
  if (!StartHost()) return Failed();
  std::printf("Device node created. Install is complete when drivers are installed...\n");
  std::printf("Updating drivers for %s from %s.\n", hardware_id.c_str(), resolved);
  std::fflush(stdout);
  auto answer =
      display::ControlRequest("add-device " + hardware_id + " " + library, kRequestTimeoutMs);
  if (!answer || answer->size() != 1 || answer->front().rfind("ok ", 0) != 0) return Failed();
  std::vector<std::string> words = display::SplitWords(answer->front());
  if (words.size() == 5 && words[4] != "1") {
    // Installed, but the device did not start (Windows reports this as a device problem).
    std::fprintf(stderr, "devcon: device %s did not start (%s)\n", words[1].c_str(),
                 words[3].c_str());
  }
  std::printf("Drivers installed successfully.\n");
  return kExitOk;
}

int Find(const std::vector<std::string>& args) {
  std::vector<std::string> patterns;
  const bool class_ok = ParseFilter(args, &patterns);
  if (patterns.empty()) return Usage();
  std::vector<Node> found;
  if (class_ok && HostServes()) {
    for (const Node& node : ListNodes()) {
      if (Matches(node.hardware_id, patterns)) found.push_back(node);
    }
  }
  if (found.empty()) {
    std::printf("No matching devices found.\n");
    return kExitOk;
  }
  for (const Node& node : found) {
    std::printf("%-60s: %s\n", node.instance_id.c_str(), Describe(node).c_str());
  }
  std::printf("%zu matching device(s) found.\n", found.size());
  return kExitOk;
}

// Removes the matching nodes from the running driver host; nullopt when it did not answer.
std::optional<std::vector<Node>> RemoveServed(const std::vector<std::string>& patterns) {
  std::vector<Node> removed;
  std::vector<std::string> hardware_ids;
  for (const Node& node : ListNodes()) {
    if (!Matches(node.hardware_id, patterns)) continue;
    removed.push_back(node);
    bool known = false;
    for (const auto& id : hardware_ids)
      known = known || strcasecmp(id.c_str(), node.hardware_id.c_str()) == 0;
    if (!known) hardware_ids.push_back(node.hardware_id);
  }
  for (const std::string& id : hardware_ids) {
    auto answer = display::ControlRequest("remove-device " + id, kRequestTimeoutMs);
    if (!answer) return std::nullopt;
  }
  return removed;
}

// Removes the matching nodes from the list a driver host would serve when it starts, without
// starting one; nullopt when the list cannot be written.
std::optional<std::vector<Node>> RemoveSaved(const std::vector<std::string>& patterns) {
  std::vector<Node> removed;
  std::vector<devcon::SavedNode> kept;
  const std::vector<devcon::SavedNode> saved = devcon::ReadSavedNodes();
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (Matches(saved[i].hardware_id, patterns)) {
      removed.push_back(
          {devcon::NodeInstanceId(static_cast<unsigned>(i)), saved[i].hardware_id, ""});
    } else {
      kept.push_back(saved[i]);
    }
  }
  if (!removed.empty() && !devcon::WriteSavedNodes(kept)) return std::nullopt;
  return removed;
}

int Remove(const std::vector<std::string>& args) {
  std::vector<std::string> patterns;
  const bool class_ok = ParseFilter(args, &patterns);
  if (patterns.empty()) return Usage();
  std::vector<Node> removed;
  if (class_ok) {
    // As Windows unloads a driver with its last device, a driver host with nothing left to serve
    // ends, and its supervisor with it; nothing is started to remove a saved node.
    const bool served = devcon::RunningDriverHostAnswers(kHostStartTimeoutMs);
    auto done = served ? RemoveServed(patterns) : RemoveSaved(patterns);
    if (!done) return Failed();
    removed = std::move(*done);
    if (served ? ListNodes().empty() : !devcon::HasSavedNodes()) {
      devcon::StopDriverHost(kHostStartTimeoutMs);
    }
  }
  if (removed.empty()) {
    std::printf("No devices were removed.\n");
    return kExitOk;
  }
  for (const Node& node : removed) std::printf("%-60s: Removed\n", node.instance_id.c_str());
  std::printf("%zu device(s) were removed.\n", removed.size());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && strcasecmp(args[0].c_str(), "/r") == 0) args.erase(args.begin());
  if (args.empty()) return Usage();
  const std::string command = args[0];
  args.erase(args.begin());
  if (strcasecmp(command.c_str(), "install") == 0) {
    if (args.size() != 2) return Usage();
    return Install(args[0], args[1]);
  }
  if (strcasecmp(command.c_str(), "find") == 0) return Find(args);
  if (strcasecmp(command.c_str(), "remove") == 0) return Remove(args);
  return Usage();
}
