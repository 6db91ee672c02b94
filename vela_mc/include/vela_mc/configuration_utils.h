// Configuration files: a motor controller configuration as the YAML text of all its members,
// written and read on the caller's thread. Files carry no header; the reader also takes files
// that name only some members, and comment lines.
#pragma once

#include <string_view>

#include "app_utils/file_operations.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// Creates or replaces the file at path with the configuration's YAML text, whole or not at all
// (app_utils/file_replacement.h). A file that cannot be opened or written raises
// app_utils::Exception naming the path, and leaves a file that was there as it was; a path with
// a NUL byte raises app_utils::InvalidPathError before anything is opened. A save that waits for
// a pipe calls interrupt_check, whose exception ends it.
void save_configuration_to_file(const vela_mc_conf_t& conf, std::string_view path,
                                const app_utils::InterruptCheck& interrupt_check = {});

// Reads the file at path into conf; members the file does not name keep their values. Raises
// app_utils::Exception: "<path> does not exist", "<path> is not a regular file" for a pipe or
// a device, a file that cannot be opened or read (naming the path), "<path>: line <n> is not
// valid UTF-8 text (byte 0x<hex> at column <c>)" before any member is read, and the YAML
// reader's errors with the file's line numbers (members read before the error keep their new
// values). A path whose status cannot be determined raises std::filesystem::filesystem_error;
// a path with a NUL byte raises app_utils::InvalidPathError before anything is opened.
void load_from_file(std::string_view path, vela_mc_conf_t& conf);

// The declared defaults overlaid by the file (per-model defaults are not applied).
vela_mc_conf_t load_configuration_from_file(std::string_view path);

}  // namespace vela
