// Replacing the whole text of a file so that a failure leaves the file as it was, and a success
// leaves the same file at the path: its links, owner, group and permission bits stay.
#pragma once

#include <string>
#include <string_view>

#include "app_utils/file_operations.h"

namespace app_utils {

enum class FileReplacement { Replaced, CannotOpen, FailedWriting };

// Creates or replaces the file at path with text. A symbolic link at path keeps pointing at the
// file it names, which is the one written (a dangling link creates that file).
//
// Three ways, chosen per file:
// - Renamed into place: the text is written to a new file beside the one replaced, flushed to
//   the disk and renamed over it. Taken for a new file, and for a file whose only name is the
//   path, that has no extended attributes, and whose owner, group and permission bits the new
//   file can be given.
// - Written in place, for every other regular file (a second hard link, a bind-mounted file,
//   another owner, a folder this process may not write, a rename the system refuses, a file
//   reached through a descriptor link such as /dev/stdout or /proc/self/fd/N), and where the
//   new file had no room: the part of the text past the file's end is written and flushed
//   first, so that a full disk or a file-size limit fails before the old text is touched; then
//   the rest over the old text, and the file is cut to the text's length. Should that fail, the
//   old text, read before, is written back. What can still be left is a mix of both texts:
//   where writing it back fails too, where the file may be written but not read, after a crash,
//   or on a full disk on a file system that copies on every write.
// - Written as a stream: anything at path that is not a regular file (a device, a pipe), or a
//   descriptor link to one; a pipe that nobody reads cannot be opened. A socket, which cannot be
//   opened by its path, is written where the path is a descriptor link of this process's own,
//   through that descriptor (whose flags stay).
// Any other failure to write the text (an I/O error of a write, a flush or a close) is not
// taken for a want of room: the save fails without trying another way.
//
// CannotOpen: the file at path may not be written or created, or path ends in a loop of links;
// FailedWriting: the text could not be written or flushed. Either way a file that was there is
// as it was (but as the in-place way tells) and nothing is left beside it. A path with a NUL
// byte raises app_utils::InvalidPathError (file_path.h) before anything is opened; what
// interrupt_check throws passes through (file_operations.h).
FileReplacement replace_file_text(const std::string& path, std::string_view text,
                                  const InterruptCheck& interrupt_check = {},
                                  const FileOperations& operations = system_file_operations());

}  // namespace app_utils
