// Choosing firmware update packages for a device. A package is a file whose name holds
// ".update" after a "software-version-platform" identity; a name holding "#force" is taken
// without any check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vela {

// The path up to its first '#' (the whole path when it has none).
std::string_view scrub_update_file_path(std::string_view path);

// Sorts one file name into one of three lists, each then sorted byte-wise without duplicates:
// `matching` gets a package for the device (software filter empty or equal, platform filter
// empty, equal, or "stm32" followed by the package's platform) whose version passes the
// version filter, or a "#force" name cut at its '#'; `other_versions` gets the version of a
// package for the device that the filter rejects; `other_targets` gets "software-platform"
// of a package for another device. Names of five characters or fewer, and names without
// ".update", add nothing. Throws "bad version format:" for a package without a valid
// identity, and what version_matches_filter throws.
void categorize_binary(std::string_view software_filter, std::string_view version_filter,
                       std::string_view platform_filter, std::string_view file_name,
                       std::vector<std::string>& matching, std::vector<std::string>& other_versions,
                       std::vector<std::string>& other_targets);

// categorize_binary for every entry of the folder `path` (not recursing), or for the file
// name of `path` when it is not a folder (a single package, or a "#force" name). File-system
// failures raise std::filesystem::filesystem_error, a path with a NUL byte
// app_utils::InvalidPathError.
void list_binaries(std::string_view software_filter, std::string_view version_filter,
                   std::string_view platform_filter, std::string_view path, std::vector<std::string>& matching,
                   std::vector<std::string>& other_versions, std::vector<std::string>& other_targets);

// The file names of the update packages at `path` that suit the device whose version text is
// `current_version`, sorted. `version_filter` "" selects only newer versions, "*" any.
// When nothing suits and `verbose` is set, prints why. Throws "bad version format:" for a bad
// current version or a badly named package in the folder.
std::vector<std::string> select_binaries(std::string_view current_version, std::string version_filter,
                                         std::string_view path, bool verbose);

}  // namespace vela
