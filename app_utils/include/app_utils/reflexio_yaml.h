// YAML documents of whole records and record views, the entry points of configuration files,
// record texts and docstrings (the document rules are in reflexio_utils.h).
#pragma once

#include <bitset>
#include <cstddef>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>

#include "app_utils/reflexio.h"
#include "app_utils/reflexio_utils.h"
#include "app_utils/reflexio_view.h"

namespace reflexio {

// Writes the members that the view carries.
template <class R>
std::ostream& to_yaml(const reflexio_view<const R>& view, std::ostream& out) {
  return details::to_yaml(view.object, R::s_member_var_register,
                          [&view](std::size_t index) { return view.mask[index]; }, out);
}

// The text to_yaml writes, at the nesting depth of the calling thread.
template <class R>
std::string to_yaml_string(const reflexio_view<const R>& view) {
  std::ostringstream out;
  to_yaml(view, out);
  return std::move(out).str();
}

// The whole record's document.
template <described_record R>
std::string to_yaml_string(const R& record) {
  return to_yaml_string(reflexio_view<const R>{{}, &record});
}

// Reads a document into record; members whose mask bit is set are not read even when the text
// names them. first_line is the number before the first line read (errors name lines).
template <described_record R>
std::istream& from_yaml(R& record, std::istream& in, const mask_t<R>& mask = {}, int first_line = 0) {
  return details::from_yaml(&record, R::s_member_var_register, in,
                            [&mask](std::size_t index) { return mask[index]; }, first_line);
}

// One line "name: description" per member of R.
template <described_record R>
std::string get_docstring() {
  return details::get_docstring(R::s_member_var_register);
}

}  // namespace reflexio
