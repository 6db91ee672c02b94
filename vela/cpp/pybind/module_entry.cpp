// Entry point the interpreter calls on import: refuse a foreign interpreter, create
// the module and run its body; any failure becomes an ImportError.
#include <pybind11/pybind11.h>

#include "common/module_version.h"
#include "module_body.h"

extern "C" PYBIND11_EXPORT PyObject* PyInit__vela_pybind() {
  if (const auto mismatch = vela::interpreter_mismatch(Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  pybind11::detail::get_internals();
  static PyModuleDef definition{};
  auto module = pybind11::module_::create_extension_module("_vela_pybind", nullptr, &definition);
  try {
    vela::pybind11_init__vela_pybind(module);
    return module.release().ptr();
  } catch (pybind11::error_already_set& error) {
    pybind11::raise_from(error, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return nullptr;
  }
}
