// Version filters: an optional operator ("", "=", "==", ">", ">=", "<", "<=") followed by
// dot-separated numbers, or "" / "*" for any version.
#pragma once

#include <string_view>

namespace vela {

// Whether the version numbers of `version` satisfy `filter`, comparing at most major, minor
// and patch, and only as many as both have. 1.2.5 matches "1.2", ">=1.2" and "<=1.2" but not
// ">1.2". Throws app_utils::Exception when the version carries an operator ("version argument
// should have no operand:"), when either text has no number ("invalid version:"), for an
// unknown operator ("bad comparator:") and for a number with text after it ("invalid
// integer:"); std::invalid_argument or std::out_of_range when a number does not begin with
// an integer or does not fit an int.
bool version_matches_filter(std::string_view version, std::string_view filter);

}  // namespace vela
