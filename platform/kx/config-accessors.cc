// The program's typed accessors over the configuration store.
#include <sstream>

#include "platform/kx/interface.h"

namespace kx {

bool Config::getBool(const char* key, bool def, bool write_default) {
  bool found = false;
  const std::string text = get(key != nullptr ? key : "", &found);
  if (found) {
    bool value = def;
    std::istringstream in(text);
    in >> value;
    // A text the stream cannot read as 0 or 1 leaves the default (the program stores only those).
    return in.fail() ? def : value;
  }
  if (write_default) setBool(key, def);
  return def;
}

bool Config::setBool(const char* key, bool value) {
  std::ostringstream out;
  out << value;
  return set(key != nullptr ? key : "", out.str());
}

std::string Config::getString(const char* key, const char* def) {
  bool found = false;
  std::string text = get(key != nullptr ? key : "", &found);
  if (found) return text;
  setString(key, def);
  return def != nullptr ? std::string(def) : std::string();
}

bool Config::setString(const char* key, const char* value) {
  return set(key != nullptr ? key : "", value != nullptr ? value : "");
}

bool Config::setString(const char* key, const std::string& value) {
  return set(key != nullptr ? key : "", value);
}

}  // namespace kx
