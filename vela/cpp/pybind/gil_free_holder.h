// Hubs and clients made from Python are built and destroyed without the interpreter lock:
// both join or wait for the transport's threads, one of which may be waiting for the lock to
// call a client's fault callback.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "interpreter_gate.h"

namespace vela::pybind {

// Deletes without the interpreter lock when the deleting thread holds it (the last Python
// reference went); any other thread (an asynchronous call's, which held the last share)
// deletes as it is.
struct delete_without_gil {
  template <class T>
  void operator()(T* object) const {
    if (PyGILState_Check() == 1) {
      const GilRelease released;
      delete object;
    } else {
      delete object;
    }
  }
};

// A new T held by a shared pointer that deletes it without the interpreter lock; built
// without the lock too (a client registers with its hub, which stops its polling thread).
template <class T, class... Args>
std::shared_ptr<T> make_shared_without_gil(Args&&... args) {
  const GilRelease released;
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), delete_without_gil{});
}

}  // namespace vela::pybind
