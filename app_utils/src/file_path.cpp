// Names of files that callers give, refused when they hold a NUL byte.
#include "app_utils/file_path.h"

#include <string>

namespace app_utils {

void require_file_path(std::string_view name, std::string_view what) {
  if (name.find('\0') == std::string_view::npos) return;
  // The name is shown with its NUL bytes spelled out: the text itself must not be cut there.
  std::string shown;
  for (const char c : name) {
    shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
  }
  throw InvalidPathError(APP_UTILS_STACK_INFO(), what, shown, "has a NUL byte");
}

}  // namespace app_utils
