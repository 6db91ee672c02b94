// The unit classes are registered by four groups of positions of python_unit_kinds, each
// instantiated by a source of its own (unit_class_group_<n>.cpp), so that the heavy
// registration code compiles in parallel.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "unit_classes.h"

namespace vela::pybind::detail {

template <std::size_t Begin, std::size_t End>
struct unit_class_group {
  static_assert(Begin < End && End <= unit_kind_count(python_unit_kinds{}));
  static constexpr std::size_t end = End;

  // Registers the class of the kind at position, Begin <= position < End.
  static void bind(pybind11::module_& module, std::size_t position);
};

extern template struct unit_class_group<0, 8>;
extern template struct unit_class_group<8, 16>;
extern template struct unit_class_group<16, 24>;
extern template struct unit_class_group<24, 31>;

}  // namespace vela::pybind::detail
