// Names of files that callers give: the system reads a name as a C string, up to its first NUL
// byte, so a name that holds one would open another file than the one named. Such a name is
// refused before anything is opened.
#pragma once

#include <string_view>

#include "app_utils/exception.h"

namespace app_utils {

// A name of a file, or one that becomes one (a serial port's), that no file can have.
class InvalidPathError : public Exception {
 public:
  using Exception::Exception;
};

// Raises InvalidPathError "<what> <name> has a NUL byte", each NUL shown as \0, when name holds
// one; what says what the name is for ("the path", "the port name").
void require_file_path(std::string_view name, std::string_view what = "the path");

}  // namespace app_utils
