// TimeSource: the wall clock on which a transport waits, shared with the hub that hands it out.
#include <chrono>
#include <memory>

#include "app_utils/duration_count.h"
#include "bind_value_classes.h"
#include "interpreter_gate.h"
#include "vela_comm/time_source.h"

namespace vela::pybind {

namespace py = pybind11;

void bind_time_source(py::module_& module) {
  py::class_<TimeSource, std::shared_ptr<TimeSource>>(module, "TimeSource")
      // Seconds as a float (an int converts), in whole microseconds truncated toward zero,
      // checked as every duration from Python is: NaN raises ValueError, a count beyond 64 bits
      // OverflowError. Other Python threads run while the clock sleeps.
      .def("sleep_for", [](const TimeSource& clock, double seconds) {
        const auto duration = app_utils::durationFromSeconds<std::chrono::microseconds>(seconds);
        const GilRelease released;
        clock.sleep_for(duration);
      });
}

}  // namespace vela::pybind
