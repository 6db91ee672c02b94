// Module version text and interpreter check.
#include "common/module_version.h"

#include <cctype>

#include "common/build_info.h"

namespace vela {

std::string module_version_text() {
  std::string text = "velapy-";
  text.append(kModuleVersion).append("-").append(kModulePlatform).append("|");
  text += version::compilation_timestamp();
  // Without a tag on the revision, the text ends in the space that follows the branch.
  text += "|" + version::git_rev() + " " + version::git_branch() + " " + version::git_tag();
  return text;
}

// An empty result means the interpreter fits. "3.11" and "3.11.4" pass because the prefix ends the
// text or is followed by something other than a digit; "3.12.0" and "3.110.1" get the message. The
// size is compared first, so the character after the prefix is read only when there is one.
std::optional<std::string> interpreter_mismatch(std::string_view interpreter_version) {
  // "3.11" must not be the start of a longer minor number such as 3.110.
  const bool matches = interpreter_version.starts_with(kSupportedPython) &&
                       (interpreter_version.size() == kSupportedPython.size() ||
                        !std::isdigit(static_cast<unsigned char>(interpreter_version[kSupportedPython.size()])));
  if (matches) {
    return std::nullopt;
  }
  std::string message = "Python version mismatch: module was compiled for Python ";
  message.append(kSupportedPython);
  message += ", but the interpreter version is incompatible: ";
  message.append(interpreter_version);
  message += ".";
  return message;
}

}  // namespace vela
