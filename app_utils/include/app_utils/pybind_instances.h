// Where pybind11 2.x handles an instance in a way that would lose a value or end the process,
// the module mends it here. These are the only helpers of the module that reach into
// pybind11's function records and instance layout.
//
// Header-only, included only by the Python module.
#pragma once

#include <pybind11/pybind11.h>

namespace app_utils::python {

namespace py = pybind11;

// pybind11 takes every function named __setstate__ for a constructor, and calls no constructor
// on an instance that already holds a value: it returns None at once, without even converting
// the argument. This makes function an ordinary method, which decides that for itself.
inline void call_as_method(const py::cpp_function& function) {
  const py::handle callable = py::detail::get_function(function);
  const auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(callable.ptr()));
  record.get_pointer<py::detail::function_record>()->is_constructor = false;
}

// Whether an instance of a bound class holds a value: false only for one that __new__ made and
// no constructor has set yet.
inline bool holds_value(py::handle instance) {
  return reinterpret_cast<py::detail::instance*>(instance.ptr())->get_value_and_holder().instance_registered();
}

}  // namespace app_utils::python
