#include "platform/kxportal/portal-service.h"

#include "platform/kx/log.h"
#include "platform/kxportal/portal-commands.h"

namespace kxportal {

PortalService::PortalService(kx::Interface* bridge) : bridge_(bridge) {}

PortalService::~PortalService() { Stop(); }

bool PortalService::Start() {
  if (bridge_ == nullptr) return false;
  bridge_->registerTarget(kPortalTarget,
                          [this](int command, const kx::Value& value,
                                 const kx::ReplyFunction& reply) {
                            return HandleCommand(command, value, reply);
                          });
  started_ = true;
  return true;
}

void PortalService::Stop() {
  if (!started_) return;
  bridge_->unregisterTarget(kPortalTarget);
  started_ = false;
}

const std::map<int, PortalService::Handler>& PortalService::Handlers() {
  static const std::map<int, Handler> handlers = {
      {kPortalCmdFrameSetup, &PortalService::OnFrameSetup},
      // kPortalCmdUserCenter, kPortalCmdAppList, kPortalCmdLoginByAccountPwd,
      // kPortalCmdLoginByWechatCode, kPortalCmdQrCodeLogin and kPortalCmdWebConfigs join here.
  };
  return handlers;
}

kx::Value PortalService::HandleCommand(int command, const kx::Value& value,
                                       const kx::ReplyFunction& reply) {
  const auto& handlers = Handlers();
  const auto it = handlers.find(command);
  if (it == handlers.end()) {
    XO_LOGW("kxportal: command %d not supported", command);
    return kx::Value();
  }
  return (this->*(it->second))(value, reply);
}

kx::Value PortalService::OnFrameSetup(const kx::Value& /*value*/,
                                      const kx::ReplyFunction& /*reply*/) {
  // The program draws its own window frames; nothing to add to the window.
  return kx::Value(true);
}

}  // namespace kxportal
