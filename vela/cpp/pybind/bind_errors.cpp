// The module's own error types: the reply time-out of the transport and the serial-port
// library's three errors, which simulated ports raise too; and how the system's other errors
// reach Python.
#include "bind_errors.h"

#include <serial.h>

#include <exception>

#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "vela_comm/timeout_exception.h"

namespace vela::pybind {

void bind_errors(pybind11::module_& module) {
  namespace py = pybind11;
  // The system's errors may quote a caller's bytes (a file name, a line of a file): their text
  // reaches Python whole, bytes that are no UTF-8 escaped, where pybind11's own translation
  // would raise UnicodeDecodeError in its place.
  // A file name no file can have is a bad argument, as Python's own open() tells it.
  py::register_exception_translator([](std::exception_ptr error) {
    const auto raise = [](PyObject* type, const app_utils::Exception& system_error) {
      if (const py::object text = reflexio::python::escaped_text(system_error.what())) {
        PyErr_SetObject(type, text.ptr());
      }
    };
    try {
      if (error) {
        std::rethrow_exception(error);
      }
    } catch (const app_utils::InvalidPathError& path_error) {
      raise(PyExc_ValueError, path_error);
    } catch (const app_utils::Exception& system_error) {
      raise(PyExc_RuntimeError, system_error);
    }
  });
  // Translators are tried newest first: TimeoutException, an app_utils::Exception, comes after
  // the one above. The four native classes are unrelated to each other, so the order among
  // them does not matter.
  py::register_exception<vela::TimeoutException>(module, "TimeoutException",
                                                  PyExc_TimeoutError);
  py::register_exception<serial::SerialException>(module, "SerialException");
  py::register_exception<serial::IOException>(module, "IOException");
  py::register_exception<serial::PortNotOpenedException>(module, "PortNotOpenedException");
}

}  // namespace vela::pybind
