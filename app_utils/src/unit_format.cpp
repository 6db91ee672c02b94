// Formatting of unit values with a caller's format spec.
#include "app_utils/unit_format.h"

#include <fmt/format.h>

namespace app_utils {

std::string unitFormatText(std::string_view spec, std::string_view abbreviation) {
  std::string text = "{:";
  text += spec;
  text += '}';
  if (!abbreviation.empty()) {
    text += ' ';
    text += abbreviation;
  }
  return text;
}

std::string formatUnitNumber(float value, std::string_view spec, std::string_view abbreviation) {
  // The float is passed as a float, not widened: fmt's shortest form is then the shortest text
  // that reads back as the same single-precision value (1/3 gives 0.33333334).
  return fmt::vformat(unitFormatText(spec, abbreviation), fmt::make_format_args(value));
}

}  // namespace app_utils
