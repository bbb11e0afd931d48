// A service module for the loader tests. Its target "echo" answers every command with a map
// {"command": command, "value": value} through the callback, from a thread of its own when the
// command is 2, so the tests see replies from another thread.
#include <thread>

#include "platform/kx/interface.h"
#include "platform/kx/module.h"

#if !defined(KX_TEST_MODULE_NOENTRY)
extern "C" __attribute__((visibility("default"))) bool kx_module_start(kx::Interface* bridge) {
#if defined(KX_TEST_MODULE_FAILING)
  (void)bridge;
  return false;
#else
  bridge->registerTarget("echo", [](int command, const kx::Value& value,
                                    const kx::ReplyFunction& callback) {
    kx::ValueMap reply;
    reply["command"] = command;
    reply["value"] = value;
    if (command == 2) {
      std::thread([callback, reply] { callback(kx::Value(reply)); }).join();
    } else {
      callback(kx::Value(reply));
    }
    return kx::Value(true);
  });
  return true;
#endif
}

extern "C" __attribute__((visibility("default"))) void kx_module_stop(kx::Interface* bridge) {
  bridge->unregisterTarget("echo");
}
#else
extern "C" __attribute__((visibility("default"))) int kx_test_module_other_symbol() { return 1; }
#endif
