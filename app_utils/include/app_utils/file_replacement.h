// Replacing the whole text of a file so that a failure leaves the file as it was: the text is
// written to a temporary file beside it, flushed to the disk, and only then renamed into its
// place.
#pragma once

#include <string>
#include <string_view>

namespace app_utils {

enum class FileReplacement { Replaced, CannotOpen, FailedWriting };

// Creates or replaces the file at path with text. The temporary file is named after path with
// a unique suffix, in the same folder; a replaced file keeps its permission bits, and a
// symbolic link at path keeps pointing at the file it names, which is the one replaced.
// CannotOpen: the file at path may not be written, or the temporary file could not be
// created; FailedWriting: the temporary file could not be written, flushed or renamed. Either
// way the temporary file is removed again and path is untouched. Anything at path that is not
// a regular file (a device, a pipe, a directory) is opened and written as it is, with the same
// outcomes.
FileReplacement replace_file_text(const std::string& path, std::string_view text);

}  // namespace app_utils
