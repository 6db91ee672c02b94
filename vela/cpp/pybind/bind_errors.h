// The module's own error types and the translation of native errors into them.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Adds TimeoutException (a TimeoutError), then SerialException, IOException and
// PortNotOpenedException (plain Exceptions) to module, each with a translator that raises it
// with the native error's text. app_utils::Exception becomes RuntimeError with its whole
// text, any bytes in it that are no UTF-8 escaped as \xNN. Every other native error keeps
// pybind11's default translation; fmt's format errors become RuntimeError with their whole
// text.
void bind_errors(pybind11::module_& module);

}  // namespace vela::pybind
