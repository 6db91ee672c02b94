// The registration of one Python unit class (or of scalar_t): its constructors, copies, text,
// float conversion, number methods and operators, in one fixed order. Included only by the
// sources that register classes.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <pybind11/pybind11.h>

#include "app_utils/unit_format.h"
#include "app_utils/unit_numeric.h"
#include "app_utils/units.h"
#include "unit_class_groups.h"

namespace vela::pybind::detail {

// Registers the class name for units::unit<Kind> in module. pybind11 refuses a second class
// for the same type, so each kind must be registered once.
//
// Overloads of one name are tried in the order they are defined here, first without and then
// with implicit conversions; so an int operand takes the int overloads, a float reaches the
// scalar_t ones through scalar_t's conversion from float. The operators are marked as such,
// so that operands no overload accepts give NotImplemented and Python tries the other operand.
// A result kind without a Python class (most squares and reciprocals) raises TypeError when
// the operator is called.
template <class Kind>
void bind_value_class(pybind11::module_& module, const char* name) {
  namespace py = pybind11;
  using value = units::unit<Kind>;
  using units::scalar_t;
  constexpr bool is_scalar = std::is_same_v<value, scalar_t>;
  const py::is_operator op;

  py::class_<value> cls(module, name);
  // Unlike the other classes, these keep pybind11's second __init__, which returns None and
  // leaves the value: the unit values' documented behaviour.
  cls.def(py::init<float>())
      .def(py::init<const value&>())
      .def("__copy__", [](const value& self) { return self; })
      .def("__deepcopy__", [](const value& self, const py::dict& /*memo*/) { return self; })
      .def("__str__", [](const value& self) { return units::to_string(self); })
      .def("__repr__", [](const value& self) { return units::to_string(self); })
      .def("__float__", [](const value& self) { return self.value(); })
      .def("to_float", [](const value& self) { return self.value(); })
      .def("__abs__", [](const value& self) { return app_utils::unitAbs(self); })
      .def("__mod__", [](const value& a, const value& b) { return app_utils::unitRemainder(a, b); })
      .def("__round__", [](const value& self) { return app_utils::unitRound(self); })
      .def("__format__", [](const value& self, const std::string& spec) {
        return app_utils::formatUnit(self, spec);
      });

  cls.def("__eq__", [](const value& a, const value& b) { return a == b; }, op)
      .def("__ne__", [](const value& a, const value& b) { return a != b; }, op)
      .def("__lt__", [](const value& a, const value& b) { return a < b; }, op)
      .def("__gt__", [](const value& a, const value& b) { return a > b; }, op)
      .def("__le__", [](const value& a, const value& b) { return a <= b; }, op)
      .def("__ge__", [](const value& a, const value& b) { return a >= b; }, op);

  // With a scalar_t. A dutycycles value times or divided by one is a scalar_t; the in-place
  // forms keep the left operand's kind.
  cls.def("__rmul__", [](const value& a, const scalar_t& s) { return s * a; }, op)
      .def("__mul__", [](const value& a, const scalar_t& s) { return a * s; }, op)
      .def("__imul__", [](value& a, const scalar_t& s) -> value& { return a *= s; }, op)
      .def("__itruediv__", [](value& a, const scalar_t& s) -> value& { return a /= s; }, op)
      .def("__truediv__", [](const value& a, const scalar_t& s) { return a / s; }, op)
      .def("__rtruediv__", [](const value& a, const scalar_t& s) { return s / a; }, op);

  // With an int (32-bit), rounded to float before the operation.
  cls.def("__rmul__", [](const value& a, int i) { return i * a; }, op)
      .def("__mul__", [](const value& a, int i) { return a * i; }, op)
      .def("__imul__", [](value& a, int i) -> value& { return a *= i; }, op)
      .def("__itruediv__", [](value& a, int i) -> value& { return a /= i; }, op)
      .def("__truediv__", [](const value& a, int i) { return a / i; }, op)
      .def("__rtruediv__", [](const value& a, int i) { return i / a; }, op);

  cls.def("__truediv__", [](const value& a, const value& b) { return a / b; }, op)
      .def("__add__", [](const value& a, const value& b) { return a + b; }, op)
      .def("__iadd__", [](value& a, const value& b) -> value& { return a += b; }, op)
      .def("__sub__", [](const value& a, const value& b) { return a - b; }, op)
      .def("__isub__", [](value& a, const value& b) -> value& { return a -= b; }, op)
      .def("__neg__", [](const value& a) { return -a; }, op);

  // The square; scalar_t's products with itself are its scalar_t overload above.
  if constexpr (!is_scalar) {
    cls.def("__mul__", [](const value& a, const value& b) { return a * b; }, op);
  }
}

template <std::size_t Position, class... Kinds>
auto unit_kind_at(unit_kind_list<Kinds...>) -> std::tuple_element_t<Position, std::tuple<Kinds...>>;

// The kind at Position of python_unit_kinds.
template <std::size_t Position>
using unit_kind_at_t = decltype(unit_kind_at<Position>(python_unit_kinds{}));

template <std::size_t Begin, std::size_t End>
void unit_class_group<Begin, End>::bind(pybind11::module_& module, std::size_t position) {
  [&]<std::size_t... Offsets>(std::index_sequence<Offsets...>) {
    static_cast<void>(((position == Begin + Offsets
                            ? (bind_value_class<unit_kind_at_t<Begin + Offsets>>(
                                   module, units::name_v<unit_kind_at_t<Begin + Offsets>>),
                               true)
                            : false) ||
                       ...));
  }(std::make_index_sequence<End - Begin>{});
}

}  // namespace vela::pybind::detail
