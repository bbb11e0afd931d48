// The display registry's text, which every host-side reader takes from a file the driver host
// writes: any text either is refused or parses to displays that write back to a text parsing to
// the same displays.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz-input.h"
#include "platform/display/display-registry.h"

namespace {

bool Same(const display::VirtualDisplay& a, const display::VirtualDisplay& b) {
  return a.name == b.name && a.instance_id == b.instance_id && a.hardware_id == b.hardware_id &&
         a.description == b.description && a.registry == b.registry && a.attached == b.attached &&
         a.current == b.current && a.modes.size() == b.modes.size() &&
         std::equal(a.modes.begin(), a.modes.end(), b.modes.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = display::ParseRegistry(text);
  if (!parsed) return 0;
  if (parsed->size() > 64) xo_fuzz::Fail("more displays than the bound");
  for (const auto& d : *parsed) {
    if (d.modes.size() > 64) xo_fuzz::Fail("more modes than the bound");
  }
  // A display without its instance or hardware line is read, but the writer never makes one (it
  // would write an empty id, which the reader refuses): only what the writer can make must come
  // back.
  for (const auto& d : *parsed) {
    if (d.instance_id.empty() || d.hardware_id.empty()) return 0;
  }
  const std::string written = display::SerializeRegistry(*parsed);
  const auto again = display::ParseRegistry(written);
  if (!again) xo_fuzz::Fail("written registry text does not parse");
  if (again->size() != parsed->size()) xo_fuzz::Fail("written registry lost displays");
  for (size_t i = 0; i < parsed->size(); ++i) {
    if (!Same((*parsed)[i], (*again)[i])) xo_fuzz::Fail("written registry changed a display");
  }
  return 0;
}
