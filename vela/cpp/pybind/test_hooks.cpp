// Internal hooks for the module's own tests.
#include "test_hooks.h"

#include <serial.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app_utils/exception.h"
#include "duration_caster.h"
#include "vela_comm/timeout_exception.h"

namespace vela::pybind {
namespace {

// Throws the native error named by kind with message, so a test sees what a bound call that
// fails with it raises in Python.
void raise_native_error(const std::string& kind, const std::string& message) {
  if (kind == "TimeoutException") {
    throw vela::TimeoutException(APP_UTILS_STACK_INFO(), message);
  }
  if (kind == "app_utils::Exception") {
    THROW_APP_EXCEPTION(message);
  }
  if (kind == "SerialException") {
    throw serial::SerialException(message.c_str());
  }
  if (kind == "IOException") {
    throw serial::IOException("serial.cc", 1, message.c_str());
  }
  if (kind == "PortNotOpenedException") {
    throw serial::PortNotOpenedException(message.c_str());
  }
  throw std::invalid_argument("no native error of kind " + kind);
}

std::int64_t count_milliseconds(std::chrono::milliseconds duration) { return duration.count(); }

std::int64_t count_microseconds(std::chrono::microseconds duration) { return duration.count(); }

std::chrono::milliseconds milliseconds_of(std::int64_t count) {
  return std::chrono::milliseconds(count);
}

}  // namespace

void bind_test_hooks(pybind11::module_& module) {
  auto hooks = module.def_submodule("_testing", "Internal hooks of the module's own tests.");
  hooks.def("raise_native_error", &raise_native_error,
            "Throw the native error of the given kind (TimeoutException, "
            "app_utils::Exception, SerialException, IOException, PortNotOpenedException) "
            "with the message.");
  // The bound functions of the client and the simulations take and return durations in
  // these two units.
  hooks.def("count_milliseconds", &count_milliseconds,
            "The whole milliseconds of a timedelta or a float of seconds.");
  hooks.def("count_microseconds", &count_microseconds,
            "The whole microseconds of a timedelta or a float of seconds.");
  hooks.def("milliseconds_of", &milliseconds_of, "A count of milliseconds as a timedelta.");
}

}  // namespace vela::pybind
