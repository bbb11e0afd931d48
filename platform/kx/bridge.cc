// Start and end of the bridge library, and the loading of service modules.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kx/interface.h"
#include "platform/kx/log.h"
#include "platform/kx/module.h"

namespace kx {
namespace {

// Each entry is added only after the module's start function succeeded; stop may be null when the
// module has no stop symbol.
struct LoadedModule {
  std::string path;
  void* handle;
  KxModuleStopFunction stop;
};

std::mutex g_modules_mutex;
// Guarded by g_modules_mutex; UninitBridge swaps the whole list out under the lock and then stops
// the modules without holding it.
std::vector<LoadedModule> g_modules;  // in load order

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Falls back to /tmp when HOME is unset or empty.
std::string HomeFolder() {
  std::string home = Env("HOME");
  return home.empty() ? std::string("/tmp") : home;
}

// "kxportal_vs.dll" -> "kxportal_vs.so"; other names get ".so" appended unless they have it.
std::string ModuleFileName(const std::string& name) {
  // Examples: "a.dll" gives "a.so", "a.so" stays, "a" gives "a.so"; a name that is exactly ".dll"
  // is not longer than the suffix, so it becomes ".dll.so".
  static constexpr char kDll[] = ".dll";
  static constexpr char kSo[] = ".so";
  const std::size_t dll = sizeof kDll - 1;
  if (name.size() > dll && name.compare(name.size() - dll, dll, kDll) == 0) {
    return name.substr(0, name.size() - dll) + kSo;
  }
  const std::size_t so = sizeof kSo - 1;
  if (name.size() > so && name.compare(name.size() - so, so, kSo) == 0) return name;
  return name + kSo;
}

// Every failure is logged as an error when required and as a warning otherwise, and returns false.
bool LoadOne(const std::string& folder, const char* name, bool required) {
  auto fail = [required](const std::string& why) {
    if (required) {
      XO_LOGE("%s", why.c_str());
    } else {
      XO_LOGW("%s", why.c_str());
    }
  };
  if (name == nullptr || *name == '\0') {
    fail("module name missing");
    return false;
  }
  const std::string module(name);
  // A module is only ever a file of the program's folder: no path parts, no search path.
  if (module.find('/') != std::string::npos || module.find('\\') != std::string::npos ||
      module == "." || module == "..") {
    fail("module name refused (path parts): " + module);
    return false;
  }
  // An empty folder (ProgramFolder failed) is refused here; a relative one would otherwise be
  // resolved against the current directory.
  if (folder.empty() || folder[0] != '/') {
    fail("module folder is not absolute: '" + folder + "'");
    return false;
  }
  const std::string path = folder + "/" + ModuleFileName(module);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    fail("cannot load module " + path + ": " + (error != nullptr ? error : "unknown error"));
    return false;
  }
  auto start = reinterpret_cast<KxModuleStartFunction>(dlsym(handle, KX_MODULE_START_SYMBOL));
  if (start == nullptr) {
    fail("module " + path + " has no entry " KX_MODULE_START_SYMBOL);
    dlclose(handle);
    return false;
  }
  auto stop = reinterpret_cast<KxModuleStopFunction>(dlsym(handle, KX_MODULE_STOP_SYMBOL));
  // The module gets the bridge interface. When start fails, its stop (if any) still runs before
  // the library is closed.
  if (!start(CD)) {
    fail("module " + path + " did not start");
    if (stop != nullptr) stop(CD);
    dlclose(handle);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_modules_mutex);
    g_modules.push_back(LoadedModule{path, handle, stop});
  }
  XO_LOGI("module loaded: %s", path.c_str());
  return true;
}

}  // namespace

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  // readlink does not add a terminating zero, so the string is built from the returned length; one
  // byte is held back from the buffer.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // "/prog" gives "/", "/usr/bin/x" gives "/usr/bin".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string DefaultConfigFolder() {
  std::string dir = Env("XO_CONFIG_DIR");
  if (!dir.empty()) return dir;
  dir = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules require, in favour of
  // $HOME/.config.
  if (dir.empty() || dir[0] != '/') dir = HomeFolder() + "/.config";
  return dir + "/XoExtendScreen";
}

std::string DefaultLogFolder() {
  std::string dir = Env("XO_DATA_DIR");
  if (!dir.empty()) return dir + "/log";
  dir = Env("XDG_DATA_HOME");
  if (dir.empty() || dir[0] != '/') dir = HomeFolder() + "/.local/share";
  return dir + "/XoExtendScreen/log";
}

bool InitBridge(int /*argc*/, char** /*argv*/) {
  // A second call leaves the existing interface in place and returns false.
  if (CD != nullptr) return false;
  CD = new Interface(DefaultConfigFolder() + "/settings.json", DefaultLogFolder());
  return true;
}

void UninitBridge() {
  if (CD == nullptr) return;
  std::vector<LoadedModule> modules;
  {
    std::lock_guard<std::mutex> lock(g_modules_mutex);
    modules.swap(g_modules);
  }
  // Modules stop in reverse load order, before the configuration is flushed and while CD is still
  // valid for them to use.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (it->stop != nullptr) it->stop(CD);
  }
  if (CD->config->flush()) {
    XO_LOGI("bridge released; configuration kept in %s", CD->config->filePath().c_str());
  } else {
    XO_LOGE("configuration could not be saved to %s", CD->config->filePath().c_str());
  }
  // CD is cleared before the interface is deleted, so LoadModulesFrom or another UninitBridge
  // called during the delete returns at once.
  Interface* const bridge = CD;
  CD = nullptr;
  delete bridge;
  // Libraries are closed only after the interface is gone, again in reverse load order.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) dlclose(it->handle);
}

bool LoadModulesFrom(const std::string& folder, const char* const* names, int count,
                     bool required) {
  // A count of 0 loads nothing and returns true.
  if (CD == nullptr || names == nullptr || count < 0) return false;
  bool all = true;
  for (int i = 0; i < count; ++i) {
    // Loading goes on after a failure; the result is false if any module failed.
    if (!LoadOne(folder, names[i], required)) all = false;
  }
  return all;
}

bool LoadModules(const char* const* names, int count, bool required) {
  return LoadModulesFrom(ProgramFolder(), names, count, required);
}

}  // namespace kx
