// The module's entry points (see platform/kx/module.h).
#include "platform/kx/module.h"
#include "platform/kxportal/portal-service.h"

namespace {
// A plain pointer, not a static object: a static's destructor would run at process exit before
// the bridge's own exit handler calls kx_module_stop.
kxportal::PortalService* g_service = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) bool kx_module_start(kx::Interface* bridge) {
  if (g_service != nullptr) return true;
  auto* service = new kxportal::PortalService(bridge);
  if (!service->Start()) {
    delete service;
    return false;
  }
  g_service = service;
  return true;
}

extern "C" __attribute__((visibility("default"))) void kx_module_stop(kx::Interface* /*bridge*/) {
  delete g_service;
  g_service = nullptr;
}
