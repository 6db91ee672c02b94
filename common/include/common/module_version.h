// Version text of the host module and the check of the interpreter that loads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vela {

inline constexpr std::string_view kModuleVersion = "2023.3.0";
inline constexpr std::string_view kModulePlatform = "linux";
inline constexpr std::string_view kSupportedPython = "3.11";

// "velapy-2023.3.0-linux|<time stamp>|<revision> <branch> <tag>"; built anew each call.
std::string module_version_text();

// The import error text when `interpreter_version` (the interpreter's full version
// text) is not a 3.11 interpreter; nothing when it is.
std::optional<std::string> interpreter_mismatch(std::string_view interpreter_version);

}  // namespace vela
