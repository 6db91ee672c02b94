// Build identity. Kept alone in its unit: __DATE__ and __TIME__ defeat the compiler
// cache, so only this small file recompiles when the checkout changes.
#include "common/build_info.h"

#include "build_info_git.h"

namespace version {

std::string compilation_timestamp() { return std::string(__DATE__) + ":" + __TIME__; }
std::string git_rev() { return VELA_GIT_REV; }
std::string git_branch() { return VELA_GIT_BRANCH; }
std::string git_tag() { return VELA_GIT_TAG; }

}  // namespace version
