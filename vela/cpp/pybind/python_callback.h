// Python callables that native threads call (a client's fault callback). A call enters the
// interpreter through its gate, so none starts once the interpreter is ending; copies share
// one reference to the callable, so copying needs no interpreter lock, and the last copy drops
// it with the lock (or, once the interpreter is ending, leaves it to the process's end).
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

#include "interpreter_gate.h"

namespace vela::pybind {

template <class... Args>
class PythonCallback {
 public:
  // With the interpreter lock.
  explicit PythonCallback(pybind11::handle callable) : callable(callable.inc_ref().ptr(), &release) {}

  // Calls the callable with the arguments converted, and drops its result. A Python error
  // leaves as pybind11::error_already_set.
  void operator()(Args... args) const {
    const InterpreterEntry entry;
    if (entry) {
      pybind11::handle(callable.get())(std::forward<Args>(args)...);
    }
  }

 private:
  static void release(PyObject* object) {
    const InterpreterEntry entry;
    if (entry) {
      Py_DECREF(object);
    }
  }

  std::shared_ptr<PyObject> callable;
};

// A callback argument from Python: None gives an empty callback, a bound native function of
// exactly the callback's signature is called directly, any other callable through a
// PythonCallback; anything else does not convert (TypeError).
template <class... Args>
struct CallbackArgument {
  std::function<void(Args...)> callback;
};

}  // namespace vela::pybind

namespace pybind11::detail {

template <class... Args>
struct type_caster<vela::pybind::CallbackArgument<Args...>> {
  using native_t = std::function<void(Args...)>;
  // Shown as the standard callback is: Callable[[...], None].
  PYBIND11_TYPE_CASTER(vela::pybind::CallbackArgument<Args...>, make_caster<native_t>::name);

  bool load(handle source, bool convert) {
    // The standard conversion decides what matches and finds bound native functions.
    make_caster<native_t> standard;
    if (!standard.load(source, convert)) {
      return false;
    }
    native_t& loaded = standard;
    if (source.is_none() || loaded.template target<void (*)(Args...)>() != nullptr) {
      value.callback = std::move(loaded);
    } else {
      value.callback = vela::pybind::PythonCallback<Args...>(source);
    }
    return true;
  }
};

}  // namespace pybind11::detail
