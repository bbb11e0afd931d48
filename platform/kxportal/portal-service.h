// PortalService: the service module's command handler, registered with the bridge as the target
// "kxportal" while the module is loaded.
//
// Threads: HandleCommand runs on the caller's thread (mostly the GUI thread). Handlers that wait
// on the network must do so on a thread this object owns and joins in Stop(); replies go through
// the callback, which the bridge hands to the program's poster.
#pragma once

#include <map>

#include "platform/kx/interface.h"

namespace kxportal {

class PortalService final {
 public:
  explicit PortalService(kx::Interface* bridge);
  ~PortalService();
  PortalService(const PortalService&) = delete;
  PortalService& operator=(const PortalService&) = delete;

  // Registers the target; false when the bridge is missing.
  bool Start();
  // Unregisters the target and ends the module's work; no callback runs afterwards.
  void Stop();

  kx::Value HandleCommand(int command, const kx::Value& value, const kx::ReplyFunction& reply);

 private:
  using Handler = kx::Value (PortalService::*)(const kx::Value& value,
                                               const kx::ReplyFunction& reply);
  // One handler per command; commands not in the table are logged and answer nothing.
  static const std::map<int, Handler>& Handlers();

  kx::Value OnFrameSetup(const kx::Value& value, const kx::ReplyFunction& reply);

  kx::Interface* const bridge_;
  bool started_ = false;
};

}  // namespace kxportal
