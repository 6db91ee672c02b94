// The Python classes of the unit kinds (seconds, volts, dutycycles, ...): one class per kind,
// registered once, by the first binding that needs it.
//
// A record binding calls ensure_unit_class<Kind>(module) for each unit-typed member before it
// defines the member's property. From then on units::unit<Kind> values convert to instances
// of the class and back like any bound type (pybind11::cast(value),
// handle.cast<units::unit<Kind>>(), unit-typed parameters and results of bound functions),
// and the signatures defined afterwards name the Python class instead of the C++ type.
#pragma once

#include <cstddef>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "app_utils/units.h"

namespace vela::pybind {

template <class... Kinds>
struct unit_kind_list {};

// The kinds that have a Python class, in the order in which the module registers them: the
// order in which the records' members first use them.
using python_unit_kinds = unit_kind_list<
    units::voltage::volts_, units::mechanics::grams_cm2_, units::torque::newton_meters_,
    units::torque::newton_meters_per_rpm_, units::temperature::celsius_, units::angle::degrees_,
    units::time::microseconds_, units::impedance::milliohms_, units::capacitance::microfarads_,
    units::temperature::watts_per_celsius_, units::temperature::joules_per_celsius_,
    units::inductance::microhenries_, units::magnetic_flux::milliwebers_,
    units::angular_velocity::revolutions_per_minute_, units::current::amperes_,
    units::dutycycle_dim::dutycycles_, units::power::watts_, units::impedance::ohms_,
    units::observer::ohms_per_second_, units::frequency::hertz_,
    units::angular_velocity::inv_secs_2_, units::inductance::millihenries_,
    units::magnetic_flux::webers_, units::observer::hertz_per_weber_square_,
    units::time::seconds_, units::time::milliseconds_, units::frequency::kilohertz_,
    units::angular_velocity::rpms_per_second_, units::angle::radians_,
    units::energy::watt_hours_, units::charge::ampere_hours_>;

namespace detail {

// The position of Kind in python_unit_kinds; the length of the list when it is not there.
template <class Kind, class... Kinds>
constexpr std::size_t unit_kind_position(unit_kind_list<Kinds...>) {
  std::size_t position = 0;
  static_cast<void>(((std::is_same_v<Kind, Kinds> ? true : (++position, false)) || ...));
  return position;
}

template <class... Kinds>
constexpr std::size_t unit_kind_count(unit_kind_list<Kinds...>) {
  return sizeof...(Kinds);
}

void ensure_unit_class(pybind11::module_& module, std::size_t position);

}  // namespace detail

template <class Kind>
inline constexpr bool is_python_unit_kind_v =
    detail::unit_kind_position<Kind>(python_unit_kinds{}) <
    detail::unit_kind_count(python_unit_kinds{});

// Registers the class of Kind in module unless it already exists (one flag per kind, shared
// by every caller). The flag is set only when the registration returned; an error leaves the
// kind unregistered and propagates. Import only: it runs under the interpreter lock.
template <class Kind>
void ensure_unit_class(pybind11::module_& module) {
  static_assert(is_python_unit_kind_v<Kind>, "this unit kind has no Python class");
  detail::ensure_unit_class(module, detail::unit_kind_position<Kind>(python_unit_kinds{}));
}

// Registers, in list order, every class of python_unit_kinds that nothing has registered yet,
// so that all of them exist once the module is imported.
void bind_unit_classes(pybind11::module_& module);

}  // namespace vela::pybind
