// Where pybind11 2.x handles an instance in a way that would lose a value or end the process,
// the module mends it here. These are the only helpers of the module that reach into
// pybind11's function records, instance layout and object base.
//
// Header-only, included only by the Python module.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>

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

namespace detail {

// How pybind11's object base, and every bound class after it, makes instances.
inline newfunc bound_object_new = nullptr;

// pybind11 makes instances of bound classes only: asked for one of a type with no bound class
// among its bases (its object base itself, or a Python class derived from that alone), it
// throws through the interpreter, which aborts. This refuses such a type with TypeError.
extern "C" inline PyObject* new_instance_of_bound_class(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    if (py::detail::all_type_info(type).empty()) {
      PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: it derives from no bound class", type->tp_name);
      return nullptr;
    }
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
  return bound_object_new(type, args, kwargs);
}

// Gives type, and each class derived from it that makes instances as pybind11 does, the
// refusal above. Python checks that a class makes instances as the class whose __new__ it
// calls, so the classes that exist already must follow the object base.
inline void refuse_instances_without_bound_class(PyTypeObject* type) {
  if (type->tp_new == bound_object_new) {
    type->tp_new = &new_instance_of_bound_class;
  }
  const py::list subclasses = py::handle(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")();
  for (const py::handle subclass : subclasses) {
    refuse_instances_without_bound_class(reinterpret_cast<PyTypeObject*>(subclass.ptr()));
  }
}

// copyreg pickles with protocols 0 and 1 by calling the nearest base class whose __new__ is its
// own with the instance, for the state; for a bound class that is the object base, which holds
// no value. Protocol 2 takes the class's own __new__ and __getstate__, and its reduction names
// an ordinary function (copyreg.__newobj__) that the older protocols store as any other.
inline py::object reduce_from_protocol_2(py::handle self, int protocol) {
  const py::handle object_class(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return object_class.attr("__reduce_ex__")(self, std::max(protocol, 2));
}

// The dispatcher through which pybind11 calls every bound function.
inline PyCFunctionWithKeywords bound_dispatcher = nullptr;

// A class's __init__ as pybind11 runs it, except on an instance that holds a value already:
// pybind11 returns None for it at once, without a word, and the instance keeps its value. Here
// that is a TypeError. function_record is the capsule of the __init__ function's record.
extern "C" inline PyObject* init_new_instance(PyObject* function_record, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0) {
    const auto* record = static_cast<const py::detail::function_record*>(
        PyCapsule_GetPointer(function_record, PyCapsule_GetName(function_record)));
    if (record == nullptr) {
      return nullptr;
    }
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    // Any other self is pybind11's to refuse.
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(record->scope.ptr())) && holds_value(self)) {
      PyObject* name = PyType_GetName(Py_TYPE(self));
      if (name != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "cannot run __init__ again on a %U: an instance keeps its value; calling the class makes a "
                     "new one",
                     name);
        Py_DECREF(name);
      }
      return nullptr;
    }
  }
  return bound_dispatcher(function_record, args, kwargs);
}

}  // namespace detail

// Makes the constructors of cls, a bound class, refuse an instance that holds a value (see
// init_new_instance above). Call once the class has all its constructors.
inline void init_new_instances_only(py::handle cls) {
  const py::object init = cls.attr("__init__");
  const py::handle function = py::detail::get_function(init);
  if (!PyCFunction_Check(function.ptr()) || !PyCapsule_CheckExact(PyCFunction_GET_SELF(function.ptr()))) {
    py::pybind11_fail("init_new_instances_only: the class has no constructor of pybind11's");
  }
  // The method definition is the function's own: pybind11 makes one per function object.
  PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
  const auto guarded = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::init_new_instance));
  if (definition->ml_meth != guarded) {
    detail::bound_dispatcher =
        reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(definition->ml_meth));
    definition->ml_meth = guarded;
  }
}

// Mends pybind11's object base, from which every bound class derives: a type with no bound
// class among its bases makes no instance (TypeError instead of an abort), and pickling with
// protocols 0 and 1 reduces as protocol 2 does, so that a class pickles alike with every
// protocol (the enums round trip; the others refuse each protocol with "cannot pickle").
// Call once, before the module registers a class. The base is shared with the other modules
// built with the same pybind11 ABI; for them this only replaces the same abort.
inline void mend_object_base() {
  const py::handle base_class(py::detail::get_internals().instance_base);
  auto* base = reinterpret_cast<PyTypeObject*>(base_class.ptr());
  detail::bound_object_new = base->tp_new;
  detail::refuse_instances_without_bound_class(base);
  base_class.attr("__reduce_ex__") =
      py::cpp_function(&detail::reduce_from_protocol_2, py::name("__reduce_ex__"), py::is_method(base_class),
                       py::arg("protocol"));
}

}  // namespace app_utils::python
