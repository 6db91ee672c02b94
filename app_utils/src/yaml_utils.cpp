// The YAML values of record members (see yaml_utils.h).
#include "app_utils/yaml_utils.h"

namespace yaml_utils {

thread_local int _indent_depth = -1;

std::string read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace yaml_utils
