// The text of a ring of described records: their YAML documents as one bracketed list.
#pragma once

#include <string>

#include "app_utils/circular_vector.h"
#include "app_utils/reflexio_yaml.h"

namespace reflexio {

// "[", the whole YAML document of each element from the oldest to the newest (every member
// line ends with a line break), separated by ", ", then "]"; an empty ring gives "[]".
template <described_record R>
std::string to_yaml_list(const circular_vector_t<R>& ring) {
  std::string text = "[";
  bool first = true;
  for (const R& element : ring) {
    if (!first) {
      text += ", ";
    }
    first = false;
    text += to_yaml_string(element);
  }
  text += ']';
  return text;
}

}  // namespace reflexio
