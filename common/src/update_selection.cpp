// Sorting update packages by target and version, and choosing them for a device.
#include "common/update_selection.h"

#include <algorithm>
#include <filesystem>

#include "app_utils/block_indent.h"
#include "app_utils/file_path.h"
#include "app_utils/make_string.h"
#include "app_utils/string_utils.h"
#include "common/version_filter.h"
#include "common/version_text.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpdateMark = ".update";
constexpr std::string_view kForceMark = "#force";
// Shorter names cannot hold a package.
constexpr std::size_t kShortestName = 6;
// Platform prefix of device versions whose packages name the chip alone.
constexpr std::string_view kChipFamilyPrefix = "stm32";

// std::unique drops only adjacent duplicates, so the list has to be sorted first.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The prefix rule works one way: a device filter "stm32g474" accepts a package for "g474", but a
// filter "g474" does not accept one for "stm32g474".
bool platform_fits(std::string_view platform_filter, std::string_view platform) {
  return platform_filter.empty() || platform_filter == platform ||
         (platform_filter.starts_with(kChipFamilyPrefix) && platform_filter.substr(kChipFamilyPrefix.size()) == platform);
}

// Adds the name to at most one list and leaves sorting to categorize_binary. The order of the
// tests matters, since each one settles the cases that the next must not see.
void sort_into_lists(std::string_view software_filter, std::string_view version_filter,
                     std::string_view platform_filter, std::string_view file_name,
                     std::vector<std::string>& matching, std::vector<std::string>& other_versions,
                     std::vector<std::string>& other_targets) {
  if (file_name.size() < kShortestName) {
    return;
  }
  // Tested before the name is parsed, so a forced name needs neither ".update" nor a valid
  // identity. The cut is at the first '#', which may come before the mark: "a#b#force" is stored
  // as "a".
  if (app_utils::strutils::contains(file_name, kForceMark)) {
    matching.emplace_back(scrub_update_file_path(file_name));
    return;
  }
  // The last mark ends the identity: "vela_mc-2023.3.0-g474.update" is parsed as
  // "vela_mc-2023.3.0-g474". Text after the mark takes no part in the choice, but stays in the
  // name that is stored.
  const std::size_t mark = file_name.rfind(kUpdateMark);
  if (mark == std::string_view::npos) {
    return;
  }
  std::string_view software, version, platform;
  parse_version(file_name.substr(0, mark), software, version, platform);
  const bool for_device = (software_filter.empty() || software_filter == software) && platform_fits(platform_filter, platform);
  // The target is decided before the version, so version numbers in packages for other devices are
  // never compared and cannot raise an error from the filter.
  if (!for_device) {
    other_targets.push_back(std::string(software) + "-" + std::string(platform));
  } else if (!version_filter.empty() && !version_matches_filter(version, version_filter)) {
    other_versions.emplace_back(version);
  } else {
    matching.emplace_back(file_name);
  }
}

// The temporary ends with the statement, so no BlockIndent stays open from one line to the next.
void log_line(const std::string& line) { app_utils::BlockIndent{line}; }

// Reports the closest miss first: packages for this device with a rejected version, then packages
// for other devices, then none at all. caller_filter is the filter as the caller gave it, not the
// one select_binaries derives from it.
void explain_empty_selection(std::string_view caller_filter, std::string_view software, std::string_view platform,
                             std::string_view path, const std::vector<std::string>& other_versions,
                             const std::vector<std::string>& other_targets) {
  if (!other_versions.empty()) {
    // An empty caller filter was turned into ">" plus the device's version, so the versions listed
    // here are those that did not compare as newer.
    if (caller_filter.empty()) {
      log_line("Software is already at the latest available version");
      return;
    }
    log_line("there is no update matching the specified version (" + std::string(caller_filter) + ")");
    log_line("versions found:");
    for (const auto& version : other_versions) {
      log_line("   " + version);
    }
  } else if (!other_targets.empty()) {
    log_line(app_utils::make_string("there is no bundled update matching your hardware (", software, "-", platform, ")"));
    log_line("there are updates for:");
    for (const auto& target : other_targets) {
      log_line("   " + target);
    }
  } else {
    // Also reached when the folder has files but none of them counts as a package.
    log_line(app_utils::make_string("no .update file available at", path));
  }
}

}  // namespace

// Without a '#', find returns npos and substr then runs to the end of the path. The result is a
// view into the caller's text.
std::string_view scrub_update_file_path(std::string_view path) { return path.substr(0, path.find('#')); }

void categorize_binary(std::string_view software_filter, std::string_view version_filter,
                       std::string_view platform_filter, std::string_view file_name,
                       std::vector<std::string>& matching, std::vector<std::string>& other_versions,
                       std::vector<std::string>& other_targets) {
  // Adds to whatever the lists already hold, which lets list_binaries collect a whole folder
  // through repeated calls. Sorting after each name makes the result independent of the order in
  // which the folder is read.
  sort_into_lists(software_filter, version_filter, platform_filter, file_name, matching, other_versions, other_targets);
  sort_unique(matching);
  sort_unique(other_versions);
  sort_unique(other_targets);
}

void list_binaries(std::string_view software_filter, std::string_view version_filter,
                   std::string_view platform_filter, std::string_view path, std::vector<std::string>& matching,
                   std::vector<std::string>& other_versions, std::vector<std::string>& other_targets) {
  app_utils::require_file_path(path);
  const fs::path folder(path);
  // A path that does not exist is simply not a folder here, so its last component is still sorted
  // by name alone; a "#force" path relies on this, as no file need bear that name.
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      categorize_binary(software_filter, version_filter, platform_filter, entry.path().filename().string(), matching,
                        other_versions, other_targets);
    }
  } else {
    categorize_binary(software_filter, version_filter, platform_filter, folder.filename().string(), matching,
                      other_versions, other_targets);
  }
}

std::vector<std::string> select_binaries(std::string_view current_version, std::string version_filter,
                                         std::string_view path, bool verbose) {
  std::string_view software, version, platform;
  parse_version(current_version, software, version, platform);
  // Kept before the filter is rewritten, because the explanation depends on what the caller asked
  // for.
  const std::string caller_filter = version_filter;
  // "*" becomes the empty filter, which skips the version test in sort_into_lists. An empty filter
  // must therefore be replaced here: for a device at 2023.3.0 it becomes ">2023.3.0". Other
  // filters pass unchanged.
  if (version_filter == "*") {
    version_filter.clear();
  } else if (version_filter.empty()) {
    version_filter = ">" + std::string(version);
  }
  std::vector<std::string> matching, other_versions, other_targets;
  list_binaries(software, version_filter, platform, path, matching, other_versions, other_targets);
  // Finding nothing is not an error: the caller gets an empty list, whether or not the reason is
  // printed.
  if (matching.empty() && verbose) {
    explain_empty_selection(caller_filter, software, platform, path, other_versions, other_targets);
  }
  return matching;
}

}  // namespace vela
