/*
 * Parses INF text in two passes: first it splits the lines into sections of key/value pairs, named
 * in lower case, dropping comments and blank lines; then it reads the package from those sections.
 * The second pass resolves %string% references through [Strings], follows each [Manufacturer]
 * entry to its models sections for hardware ids and a description, and takes the library from a
 * ServiceBinary key.
 */
#include "platform/devcon/inf-file.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace devcon {
namespace {

// Larger texts are refused before any parsing, so the section map cannot grow past what 1 MiB of
// lines yields.
constexpr std::size_t kMaxInfBytes = 1 << 20;

// Strips spaces, tabs and carriage returns (the last are left by CRLF line ends); a line of only
// those gives an empty string.
std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Unquote(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Each part is trimmed: "a, b,,c" gives a, b, an empty part and c, while a trailing comma adds no
// empty last part.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(Trim(part));
  return parts;
}

using Section = std::vector<std::pair<std::string, std::string>>;  // key (may be empty), value

}  // namespace

std::optional<DriverPackage> ParseInf(const std::string& text) {
  if (text.size() > kMaxInfBytes) return std::nullopt;
  std::map<std::string, Section> sections;  // by lower-case name
  std::string current;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    // Comments start at ';' outside quotes.
    std::string line;
    bool quoted = false;
    for (char c : raw) {
      if (c == '"') quoted = !quoted;
      if (c == ';' && !quoted) break;
      line.push_back(c);
    }
    line = Trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A section header without ']' makes the whole text unreadable.
      if (close == std::string::npos) return std::nullopt;
      current = Lower(Trim(line.substr(1, close - 1)));
      sections[current];
      continue;
    }
    if (current.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      sections[current].emplace_back("", line);
    } else {
      sections[current].emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
  }
  std::map<std::string, std::string> strings;
  for (const auto& [key, value] : sections["strings"]) strings[Lower(key)] = Unquote(value);
  auto resolve = [&](const std::string& value) {
    std::string v = Unquote(value);
    // Only a whole value in percent signs is looked up: "%Dev%" resolves, "x%Dev%" and "%%" do
    // not, and an unknown name comes back with its percent signs.
    if (v.size() > 2 && v.front() == '%' && v.back() == '%') {
      auto it = strings.find(Lower(v.substr(1, v.size() - 2)));
      if (it != strings.end()) return it->second;
    }
    return v;
  };
  // Returns the first matching key's raw value, or an empty string when the section or the key is
  // missing.
  auto find_key = [&](const std::string& section, const std::string& key) -> std::string {
    auto it = sections.find(Lower(section));
    if (it == sections.end()) return "";
    for (const auto& [k, v] : it->second) {
      if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
    }
    return "";
  };

  DriverPackage package;
  package.device_class = resolve(find_key("Version", "Class"));
  // [Manufacturer] name=models-section[,decoration...]: the decorated section for amd64. Each
  // models section is read once, however many entries name it: a text that names one large
  // section many times would otherwise multiply its ids without bound.
  std::set<std::string> read_sections;
  // Example: "Mfg = Models, NTamd64" reads [Models] and [Models.NTamd64], whichever of them exist.
  for (const auto& [key, value] : sections["manufacturer"]) {
    std::vector<std::string> parts = SplitCommas(value);
    if (parts.empty()) continue;
    std::vector<std::string> model_sections = {parts[0]};
    for (std::size_t i = 1; i < parts.size(); ++i)
      model_sections.push_back(parts[0] + "." + parts[i]);
    for (const std::string& name : model_sections) {
      auto it = sections.find(Lower(name));
      if (it == sections.end() || !read_sections.insert(it->first).second) continue;
      for (const auto& [model_name, model_value] : it->second) {
        std::vector<std::string> fields = SplitCommas(model_value);
        // Field 0 of a model line is its install section; every later non-empty field is taken as
        // a hardware id, so "Install, Root\Idd" adds Root\Idd.
        for (std::size_t i = 1; i < fields.size(); ++i) {
          if (!fields[i].empty()) package.hardware_ids.push_back(fields[i]);
        }
        if (package.device_description.empty()) package.device_description = resolve(model_name);
      }
    }
  }
  // The service binary of any UMDF service section.
  for (const auto& [name, entries] : sections) {
    for (const auto& [key, value] : entries) {
      // Sections are visited in lower-case name order and each match overwrites the last, so the
      // final ServiceBinary in that order is kept; "%12%\UMDF\idd.dll" becomes idd.dll.
      if (strcasecmp(key.c_str(), "ServiceBinary") != 0) continue;
      std::string binary = Unquote(value);
      const auto slash = binary.find_last_of("\\/");
      if (slash != std::string::npos) binary = binary.substr(slash + 1);
      package.library_file = binary;
    }
  }
  // A library name that still holds ".." is refused, as are packages lacking ids or a library.
  if (package.hardware_ids.empty() || package.library_file.empty() ||
      package.library_file.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return package;
}

bool DeclaresHardwareId(const DriverPackage& package, const std::string& hardware_id) {
  for (const std::string& id : package.hardware_ids) {
    if (strcasecmp(id.c_str(), hardware_id.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace devcon
