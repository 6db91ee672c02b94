// Readable names from compiler texts: qualified function names from signatures (log headers)
// and type names from mangled names (messages, record member types).
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace app_utils {

// The qualified name inside a signature: "bool vela::VelaClient::reset_position_zero(bool)"
// gives "vela::VelaClient::reset_position_zero".
std::string parsePrettyFunction(std::string signature);

// The demangled, readable form of a mangled type name ("N4vela12feed_state_tE" gives
// "vela::feed_state_t"; with drop_namespace "feed_state_t"; template arguments are kept
// whole). A blank outside template arguments cuts the name ("unsigned int" gives
// "unsigned"). The result stays valid for the life of the process: demangled names are kept
// in a process-wide table; an undemanglable name yields a view into mangled itself.
std::string_view parseTypeName(std::string_view mangled, bool drop_namespace = false);

template <typename T>
std::string_view typeName(bool drop_namespace = false) {
  return parseTypeName(typeid(T).name(), drop_namespace);
}

}  // namespace app_utils
