// Durations at the Python boundary: a datetime.timedelta, or a Python float of seconds, in; a
// datetime.timedelta out. Every conversion is checked: NaN raises ValueError, and a value
// whose count does not fit (an infinity, a huge float, the largest time deltas in
// microseconds) raises OverflowError instead of becoming an undefined or wrapped count.
//
// Include this header in every source that binds a duration with an integer count, and never
// <pybind11/chrono.h> alone: that one converts unchecked, and two sources converting the same
// duration type differently would break the one-definition rule. Where both are included, this
// caster, being more constrained, is the one used.
#pragma once

#include <pybind11/pybind11.h>
// Python's datetime C API; after pybind11, which includes Python.h first.
#include <datetime.h>

#include <chrono>
#include <stdexcept>

#include "app_utils/duration_count.h"

namespace pybind11::detail {

template <class Rep, class Period>
  requires app_utils::integer_duration<std::chrono::duration<Rep, Period>>
class type_caster<std::chrono::duration<Rep, Period>> {
 public:
  using duration = std::chrono::duration<Rep, Period>;
  PYBIND11_TYPE_CASTER(duration, const_name("datetime.timedelta"));

  // A timedelta (its microseconds truncated toward zero to the duration's unit) or a float of
  // seconds (truncated likewise); an int is not taken.
  bool load(handle source, bool /*convert*/) {
    import_datetime();
    if (!source) {
      return false;
    }
    PyObject* object = source.ptr();
    if (PyDelta_Check(object)) {
      value = app_utils::durationFromParts<duration>(PyDateTime_DELTA_GET_DAYS(object),
                                                     PyDateTime_DELTA_GET_SECONDS(object),
                                                     PyDateTime_DELTA_GET_MICROSECONDS(object));
      return true;
    }
    if (PyFloat_Check(object)) {
      value = app_utils::durationFromSeconds<duration>(PyFloat_AsDouble(object));
      return true;
    }
    return false;
  }

  static handle cast(const duration& source, return_value_policy /*policy*/, handle /*parent*/) {
    import_datetime();
    const app_utils::time_delta_parts parts = app_utils::timeDeltaParts(source);
    // The range of datetime.timedelta.
    if (parts.days < -999999999 || parts.days > 999999999) {
      throw std::overflow_error("the duration is out of the range of datetime.timedelta");
    }
    return PyDelta_FromDSU(static_cast<int>(parts.days), parts.seconds, parts.microseconds);
  }

 private:
  static void import_datetime() {
    if (!PyDateTimeAPI) {
      PyDateTime_IMPORT;
      if (!PyDateTimeAPI) {
        throw error_already_set();
      }
    }
  }
};

}  // namespace pybind11::detail
