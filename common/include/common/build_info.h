// The identity of this build: when it was compiled and from which checkout.
// Both the host module and the simulated firmware report it in their version texts.
#pragma once

#include <string>

namespace version {

// The compiler's date and time texts joined by ':', e.g. "Nov 17 2023:07:15:33".
std::string compilation_timestamp();
// Abbreviated revision of the checkout, with "+" when it had uncommitted changes.
std::string git_rev();
std::string git_branch();
// The tag on the built revision; empty when it carries none.
std::string git_tag();

}  // namespace version
