// The module's entry points (see platform/kx/module.h).
#include <memory>

#include "platform/kx/module.h"
#include "platform/kxportal/portal-service.h"

namespace {
std::unique_ptr<kxportal::PortalService> g_service;
}  // namespace

extern "C" __attribute__((visibility("default"))) bool kx_module_start(kx::Interface* bridge) {
  if (g_service) return true;
  auto service = std::make_unique<kxportal::PortalService>(bridge);
  if (!service->Start()) return false;
  g_service = std::move(service);
  return true;
}

extern "C" __attribute__((visibility("default"))) void kx_module_stop(kx::Interface* /*bridge*/) {
  g_service.reset();
}
