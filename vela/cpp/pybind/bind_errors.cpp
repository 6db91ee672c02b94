// The module's own error types: the reply time-out of the transport and the serial-port
// library's three errors, which simulated ports raise too.
#include "bind_errors.h"

#include <serial.h>

#include "vela_comm/timeout_exception.h"

namespace vela::pybind {

void bind_errors(pybind11::module_& module) {
  namespace py = pybind11;
  // Translators are tried newest first; the four native classes are unrelated to each other,
  // except that TimeoutException is an app_utils::Exception, which has no translator of its
  // own, so the order among them does not matter.
  py::register_exception<vela::TimeoutException>(module, "TimeoutException",
                                                  PyExc_TimeoutError);
  py::register_exception<serial::SerialException>(module, "SerialException");
  py::register_exception<serial::IOException>(module, "IOException");
  py::register_exception<serial::PortNotOpenedException>(module, "PortNotOpenedException");
}

}  // namespace vela::pybind
