// Reading version texts: "software-version-platform" identities, version numbers and the
// comparison operator of a version filter. Results that are views point into the caller's
// text, which must outlive them. Failures raise app_utils::Exception.
#pragma once

#include <string_view>
#include <vector>

namespace vela {

// Splits the identity, the first '|'-separated part of `text`, into its three '-'-separated
// fields (blanks around them stripped; the platform keeps any further '-').
// "vela_mc-2023.3.0-h725-board|GCC10.2.1-02" gives vela_mc, 2023.3.0, h725-board.
// Throws "bad version format:" with the identity when it does not have three fields.
void parse_version(std::string_view text, std::string_view& software, std::string_view& version,
                   std::string_view& platform);

// The dot-separated numbers from the first digit or '.' of the text to its end, as texts:
// ">= 1.2" gives 1 and 2; "vela_mc-2023.3.0-h725-board" gives 2023, 3 and 0-h725-board.
// Throws "invalid version:" with the text when it holds no digit and no '.'.
std::vector<std::string_view> parse_version_numbers(std::string_view text);

// Strict integer reader: an optional '-', at least one digit, up to the first non-digit, in
// the int range. Throws "invalid int:" with the text otherwise.
int stoi(std::string_view text);

// Major, minor and patch of a version text (-1 for each missing); returns how many numbers
// the text has, which can exceed 3. Throws as parse_version_numbers and stoi do.
int parse_version_Mmp(std::string_view text, int& major, int& minor, int& patch);

// The comparison operator in front of the version numbers of a filter (">=" of ">= 1.2"),
// stripped; empty when there is none; a text without digits is its own operator.
std::string_view parse_operand(std::string_view text);

// Prints the three fields of an identity as three log lines at the current log depth.
// Throws as parse_version does.
void print_vela_version(std::string_view text);

}  // namespace vela
