// Formatting of unit values with a format spec chosen by the caller (Python's format() and
// f-strings): fmt formats the number as a single-precision float, the abbreviation follows.
#pragma once

#include <string>
#include <string_view>

#include "app_utils/units_core.h"

namespace app_utils {

// The fmt format text for spec: "{:", spec unchanged, "}", then one blank and the
// abbreviation unless it is empty. The format spec is neither checked nor escaped, so a brace in it
// ends the field early ("}}" leaves a literal "}" before the abbreviation).
std::string unitFormatText(std::string_view spec, std::string_view abbreviation);

// value formatted by unitFormatText(spec, abbreviation). Throws fmt::format_error (a
// std::runtime_error) for a spec that fmt refuses for a float ("d", "x", a lone "}", a nested
// field that refers to an argument that does not exist).
std::string formatUnitNumber(float value, std::string_view spec, std::string_view abbreviation);

// A unit value formatted with its abbreviation; a scalar_t formats the number alone.
template <class Kind>
std::string formatUnit(const units::unit<Kind>& value, std::string_view spec) {
  if constexpr (units::has_abbreviation<Kind>) {
    return formatUnitNumber(value.value(), spec, units::abbreviation_v<Kind>);
  } else {
    static_assert(std::is_same_v<Kind, units::dimensionless_unit>,
                  "only scalar_t formats without an abbreviation");
    return formatUnitNumber(value.value(), spec, {});
  }
}

}  // namespace app_utils
