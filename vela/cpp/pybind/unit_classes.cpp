// The registry of the unit classes: one flag per kind of python_unit_kinds, and the group
// that registers each kind's class.
#include "unit_classes.h"

#include <array>

#include "unit_class_groups.h"

namespace vela::pybind {
namespace {

struct group_entry {
  std::size_t end;
  void (*bind)(pybind11::module_& module, std::size_t position);
};

template <class... Groups>
constexpr auto make_groups() {
  return std::array{group_entry{Groups::end, &Groups::bind}...};
}

constexpr auto groups =
    make_groups<detail::unit_class_group<0, 8>, detail::unit_class_group<8, 16>,
                detail::unit_class_group<16, 24>, detail::unit_class_group<24, 31>>();
static_assert(groups.back().end == detail::unit_kind_count(python_unit_kinds{}));

// Read and written only during import, under the interpreter lock.
std::array<bool, detail::unit_kind_count(python_unit_kinds{})> registered{};

}  // namespace

namespace detail {

void ensure_unit_class(pybind11::module_& module, std::size_t position) {
  if (registered.at(position)) {
    return;
  }
  for (const group_entry& group : groups) {
    if (position < group.end) {
      group.bind(module, position);
      break;
    }
  }
  registered[position] = true;
}

}  // namespace detail

void bind_unit_classes(pybind11::module_& module) {
  for (std::size_t position = 0; position < registered.size(); ++position) {
    detail::ensure_unit_class(module, position);
  }
}

}  // namespace vela::pybind
