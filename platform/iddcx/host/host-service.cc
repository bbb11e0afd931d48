/*
 * Serves the host's text requests. Each request line is split into words, the verb and word count
 * select a handler, the arguments are checked, and the Framework singleton (or the desktop or the
 * test hooks) does the work. Each handler returns the response as lines. Adding or removing nodes
 * and changing modes save the node list, so RestoreNodes can reinstall the nodes with their stored
 * modes when the host starts. Verbs that only tests may use are answered only when
 * XO_IDD_TEST_HOOKS is "1".
 */
#include "platform/iddcx/host/host-service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/devcon/saved-nodes.h"
#include "platform/display/display-registry.h"
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/framework.h"
#include "platform/iddcx/host/x-desktop.h"

namespace iddhost {
namespace {

// Formats the status as eight hex digits, for example -1 as "0xFFFFFFFF". That is 10 characters
// plus the terminator, within the 16-byte buffer.
std::string Hex(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

// A display of this machine: ":N" or ":N.S" (or "unix:N"). A display on another host would carry
// the session's authority there.
bool IsLocalDisplayName(const std::string& name) {
  // Examples: ":0" and "unix:1.0" pass. "host:0", ":" and ":0." fail. ":1234567" fails because the
  // loop stops after six digits and a digit is not '.'. ":0.1234" fails because at most three
  // screen digits may follow the dot.
  std::size_t at = name.rfind("unix", 0) == 0 ? 4 : 0;
  if (at >= name.size() || name[at] != ':') return false;
  const std::size_t number = ++at;
  while (at < name.size() && at - number < 6 && std::isdigit(static_cast<unsigned char>(name[at])))
    ++at;
  if (at == number) return false;
  if (at == name.size()) return true;
  if (name[at] != '.' || at + 1 == name.size() || name.size() - at > 4) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at) + 1, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// An authority file the host may read for the session: an absolute path to a regular file (not a
// link) of this host's user, as display managers make them.
bool IsUsersAuthorityFile(const std::string& path) {
  if (!devcon::IsCleanField(path) || path[0] != '/' || path.size() > 4096) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link is not a regular file here and is refused. The
  // file must also be owned by the effective user.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Requests that only tests may make are refused unless the host was started with
// XO_IDD_TEST_HOOKS=1.
bool TestHooksEnabled() {
  const char* value = std::getenv("XO_IDD_TEST_HOOKS");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

void HostService::RestoreNodes() {
  for (const devcon::SavedNode& node : devcon::ReadSavedNodes()) {
    // Each saved node is re-added with its stored mode. The list is not saved again here.
    Framework::Instance().AddNode(node.hardware_id, node.library, node.registry);
  }
}

void HostService::SaveNodes() {
  // save_mu_ serialises concurrent saves, so one written list cannot mix two requests' snapshots.
  std::lock_guard<std::mutex> lock(save_mu_);
  std::vector<devcon::SavedNode> nodes;
  for (const NodeInfo& node : Framework::Instance().Nodes()) {
    nodes.push_back({node.hardware_id, node.library, node.registry});
  }
  devcon::WriteSavedNodes(nodes);
}

std::vector<std::string> HostService::Handle(const std::string& request) {
  Framework& framework = Framework::Instance();
  const std::vector<std::string> words = display::SplitWords(request);
  if (words.empty()) return {"error empty request"};
  const std::string& verb = words[0];
  if (verb == "ping" && words.size() == 1) return {"ok"};
  if (verb == "add-device" && words.size() >= 3) {
    // The library path is the rest of the line, so it may contain spaces.
    const std::size_t at = request.find(' ', request.find(' ') + 1);
    const std::string library = request.substr(at + 1);
    if (!devcon::IsCleanField(words[1]) || !devcon::IsCleanField(library) || library[0] != '/') {
      return {"error bad arguments"};
    }
    NodeInfo node = framework.AddNode(words[1], library);
    SaveNodes();
    return {"ok " + node.instance_id + " " + node.display_name + " " + Hex(node.status) + " " +
            (node.started ? "1" : "0")};
  }
  if (verb == "remove-device" && words.size() == 2) {
    int count = framework.RemoveNodes(words[1]);
    SaveNodes();
    return {"ok " + std::to_string(count)};
  }
  if (verb == "power-cycle" && words.size() == 2) {
    // A power cycle does not change the node set or stored modes, so nothing is saved.
    return {"ok " + std::to_string(framework.PowerCycle(words[1]))};
  }
  if (verb == "list-devices" && words.size() == 1) {
    std::vector<std::string> lines;
    for (const NodeInfo& node : framework.Nodes()) {
      lines.push_back("device " + node.instance_id + " " + node.hardware_id + " " +
                      node.display_name + " " + (node.started ? "1" : "0") + " " +
                      Hex(node.status));
    }
    return lines;
  }
  if (verb == "change-mode" && words.size() == 7) {
    auto w = display::ParseUint(words[2]), h = display::ParseUint(words[3]),
         hz = display::ParseUint(words[4]), o = display::ParseUint(words[5]),
         flags = display::ParseUint(words[6]);
    // Each of the five numbers must parse. Zero is accepted here, and ChangeDisplayMode itself
    // rejects a zero size.
    if (!w || !h || !hz || !o || !flags) return {"error bad arguments"};
    int32_t result = framework.ChangeDisplayMode(words[1], display::Mode{*w, *h, *hz, *o}, *flags);
    // Saved after every change request, since a change without a monitor may have updated the
    // node's stored mode.
    SaveNodes();
    return {"result " + std::to_string(result)};
  }
  if (verb == "stats" && words.size() == 2) {
    Framework::SwapChainStats s = framework.Stats(words[1]);
    return {"stats " + std::to_string(s.assignments) + " " + std::to_string(s.presented) + " " +
            std::to_string(s.acquired) + " " + std::to_string(s.width) + " " +
            std::to_string(s.height) + " " + std::to_string(s.orientation)};
  }
  if (verb == "adapter-lost" && words.size() == 2 && (words[1] == "0" || words[1] == "1") &&
      TestHooksEnabled()) {
    SetRenderAdapterLost(words[1] == "1");
    return {"ok"};
  }
  if (verb == "trace" && words.size() == 1 && TestHooksEnabled()) {
    std::vector<std::string> lines;
    for (const TraceEntry& entry : framework.Trace()) {
      lines.push_back("event " + entry.event + " " +
                      (entry.thread_role.empty() ? "-" : entry.thread_role));
    }
    return lines;
  }
  if (verb == "inject-failure" && words.size() == 3 && TestHooksEnabled()) {
    static const std::pair<const char*, InjectedFailure> kKinds[] = {
        {"create-device", InjectedFailure::kCreateDevice},
        {"create-texture", InjectedFailure::kCreateTexture},
        {"map", InjectedFailure::kMap},
        {"surface-query", InjectedFailure::kSurfaceQuery},
        {"acquire", InjectedFailure::kAcquire}};
    auto count = display::ParseUint(words[2]);
    for (const auto& [name, kind] : kKinds) {
      // The count must parse and be at most 100. An unknown failure name or a bad count falls
      // through to the error.
      if (words[1] == name && count && *count <= 100) {
        InjectFailures(kind, static_cast<int>(*count));
        return {"ok"};
      }
    }
    return {"error bad arguments"};
  }
  if (verb == "session" && words.size() >= 2) {
    // The authority path is the rest of the line, so it may contain spaces; none: Xlib's default.
    const std::size_t at = request.find(' ', request.find(' ') + 1);
    // Without a second space there is no authority path, and the empty string is passed on.
    const std::string authority = at == std::string::npos ? "" : request.substr(at + 1);
    if (!IsLocalDisplayName(words[1]) || (!authority.empty() && !IsUsersAuthorityFile(authority))) {
      return {"error bad arguments"};
    }
    XDesktop::Instance().UseSession(words[1], authority);
    return {"ok"};
  }
  if (verb == "quit" && words.size() == 1) {
    // Only sets the flag; the response is still returned.
    quit_ = true;
    return {"ok"};
  }
  return {"error unknown request"};
}

}  // namespace iddhost
