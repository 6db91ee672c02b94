// Device names between Python texts and the 32-character form of the configuration record.
#include "bind_device_names.h"

#include <array>
#include <string>
#include <string_view>

#include "vela_mc/fixed_size_string.h"

namespace vela::pybind {
namespace {

using name_chars = std::array<char, 32>;

// A list of 32 one-character texts, one per byte (Latin-1), zero-filled after the text's
// UTF-8 bytes. More than 32 bytes raise "string size must be smaller than" 32.
name_chars string_to_vela_name(std::string_view text) {
  fixed_size_string<32> name;
  name.assign(text);
  return name.chars;
}

// The bytes before the first zero (all 32 when there is none), decoded as UTF-8.
std::string vela_name_to_string(const name_chars& chars) {
  return std::string(fixed_size_string<32>{chars}.view());
}

}  // namespace

void bind_device_names(pybind11::module_& module) {
  module.def("string_to_vela_name", &string_to_vela_name);
  module.def("vela_name_to_string", &vela_name_to_string);
}

}  // namespace vela::pybind
