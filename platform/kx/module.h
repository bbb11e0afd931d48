// The entry points a service module exports for kx::LoadModules.
//
// A module is a shared library in the program's folder. LoadModules calls kx_module_start once,
// on the loading thread, with the bridge's interface; the module registers its targets there
// (Interface::registerTarget) and returns true when it is ready. kx_module_stop, when exported,
// runs in kx::UninitBridge before the library is closed; the module unregisters its targets and
// ends every thread it started there. A module keeps no static objects with destructors: they
// would run at process exit before kx_module_stop.
#pragma once

namespace kx {
class Interface;
}

extern "C" {
using KxModuleStartFunction = bool (*)(kx::Interface* bridge);
using KxModuleStopFunction = void (*)(kx::Interface* bridge);
}

#define KX_MODULE_START_SYMBOL "kx_module_start"
#define KX_MODULE_STOP_SYMBOL "kx_module_stop"
