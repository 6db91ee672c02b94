// Splitting at regular-expression matches (see split_parse.h).

// GCC 12 reports std::function members inside <regex> as maybe uninitialized when it inlines
// the regex compiler with sanitizers on: a false positive in its own headers, which the state
// at their location decides, hence before the include and in a file of its own.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <regex>

#include "app_utils/split_parse.h"

namespace app_utils::strutils {

std::vector<std::string> splitByRegex(const std::string& text, const char* pattern) {
  const std::regex expression(pattern);
  return {std::sregex_token_iterator(text.begin(), text.end(), expression, -1), std::sregex_token_iterator()};
}

}  // namespace app_utils::strutils
