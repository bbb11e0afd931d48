#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace iddhost {

// What the driver host answers on its control socket, and the installed device nodes it keeps
// across restarts (<root>/iddcx/nodes: hardware id, driver library, stored mode).
//
// Requests (one line; answers end with "end", see ControlServer):
//   ping                                      -> ok
//   add-device <hwid> <library path>          -> ok <instance> <display> <status> <started>
//   remove-device <hwid>                      -> ok <count>
//   power-cycle <hwid>                        -> ok <count>   (D0 exit, then D0 entry again)
//   list-devices                              -> device <instance> <hwid> <display> <started>
//                                                <status>...
//   change-mode <display> <w> <h> <hz> <orientation> <flags> -> result <DISP_CHANGE_*>
//   stats <display>                           -> stats <assignments> <presented> <acquired> <w>
//                                                <h> <degrees>
//   adapter-lost <0|1>                        -> ok   (marks the render adapter lost, for tests)
//   trace                                     -> event <name> <thread role or ->... (for tests)
//   inject-failure <kind> <count>             -> ok   (kind: create-device, create-texture, map,
//                                                surface-query, acquire; for tests)
//   session <display> [<authority path>]      -> ok   (the X desktop session that runs the host
//                                                program now; a local display and a regular
//                                                file of the host's user, else an error)
//   quit                                      -> ok   (the host then removes its devices and exits)
// Anything else: "error <reason>". Called on the control server's thread.
class HostService final {
 public:
  HostService() = default;
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;

  // Re-installs the nodes saved by an earlier run.
  void RestoreNodes();
  std::vector<std::string> Handle(const std::string& request);
  // Saves the node list (also done after every change).
  void SaveNodes();
  bool quit_requested() const { return quit_.load(); }

 private:
  std::mutex save_mu_;
  std::atomic<bool> quit_{false};
};

}  // namespace iddhost
