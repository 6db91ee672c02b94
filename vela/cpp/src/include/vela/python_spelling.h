// Arguments spelled as Python shows them, for texts that name a call the user may take again.
#pragma once

#include <string>
#include <string_view>

namespace vela {

// True or False.
std::string python_bool(bool value);
// The str literal Python shows for a file path given as its bytes: the text os.fsdecode makes of
// them on a UTF-8 system, a byte that is no UTF-8 as its surrogate escape, quoted and escaped as
// repr() does. Control characters, the C1 range, the no-break space and the soft hyphen are
// escaped; other characters beyond ASCII stand as they are.
std::string python_path_literal(std::string_view path);

}  // namespace vela
