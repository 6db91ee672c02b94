// Value-class instances for the tests, a clock that records its sleeps instead of sleeping, and
// the load-time tables.
#include "value_test_hooks.h"

#include <Python.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_utils/circular_vector.h"
#include "bootlink/name_from_code.h"
#include "vela/mock_port_registry.h"
#include "vela/port_info.h"
#include "vela_comm/packet_handler.h"
#include "vela_comm/time_source.h"
#include "vela_mc/mc_sample.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;

// The last sleep a probe clock was asked for: its count of microseconds, and whether the
// asking thread held the interpreter lock meanwhile.
struct probe_sleep {
  // Until a probe clock has slept, last_probe_sleep() gives (0, False).
  std::int64_t microseconds = 0;
  bool lock_held = false;
};
// One record shared by all probe clocks: each sleep overwrites the one before, whichever clock it
// came from. Nothing here synchronises access to it, so read it once the call that sleeps has
// returned.
probe_sleep last_probe_sleep;

// A wall clock whose sleep_for returns at once, recording what it was asked.
class ProbeClock : public TimeSource {
 public:
  void sleep_for(std::chrono::microseconds d) const override {
    // A caller's duration arrives converted to microseconds, so a sleep of 2 ms is stored as 2000.
    // PyGILState_Check looks at the calling thread, so False shows that a bound call released the
    // interpreter lock before it slept.
    last_probe_sleep = {d.count(), PyGILState_Check() == 1};
  }
};

PacketHandler::rx_tx_stats_t link_stats(std::size_t rx_max_write_pos, std::size_t num_resets_on_timeout,
                                        std::size_t num_out_of_space, std::size_t num_tx_packets,
                                        std::size_t num_rx_packets, std::size_t invalid_count) {
  // The values are matched by position and share one type, so the compiler would not notice two of
  // them swapped; keep this order in step with the struct.
  return {rx_max_write_pos, num_resets_on_timeout, num_out_of_space, num_tx_packets, num_rx_packets, invalid_count};
}

// Pushes every sample even when there are more than capacity; which ones remain is then up to
// circular_vector_t.
circular_vector_t<mc_sample_t> sample_ring(std::size_t capacity, const std::vector<mc_sample_t>& samples) {
  circular_vector_t<mc_sample_t> ring(capacity);
  for (const mc_sample_t& sample : samples) {
    ring.push_back(sample);
  }
  return ring;
}

std::vector<PortInfo> mock_ports() {
  // Starts empty, so the result holds only what inject_mock_ports adds.
  std::vector<PortInfo> ports;
  inject_mock_ports(ports);
  return ports;
}

// An unknown code gives None in Python, not an empty list. A Python int that does not fit 32
// unsigned bits is refused by pybind11 before this runs.
std::optional<std::vector<std::string>> part_names(std::uint32_t code) {
  const auto names = bootlink::find_part_names(code);
  if (!names) {
    return std::nullopt;
  }
  // Copied into strings because pybind11/stl.h turns a vector of them into a Python list.
  return std::vector<std::string>(names->begin(), names->end());
}

}  // namespace

void bind_value_test_hooks(py::module_& module) {
  auto hooks = py::reinterpret_borrow<py::module_>(module.attr("_testing"));
  hooks.def("port_info", [](std::string name, std::string description, std::string hardware_id) {
    return std::make_shared<PortInfo>(PortInfo{std::move(name), std::move(description), std::move(hardware_id)});
  }, "A listed port with the three texts.");
  hooks.def("link_stats", &link_stats, "Link counters holding the six values, in declaration order.");
  hooks.def("sample_ring", &sample_ring, "A ring of the capacity after pushing the samples in order.");
  hooks.def("mock_ports", &mock_ports, "The listing of the registered mock ports.");
  hooks.def("part_names", &part_names, "The part names of a microcontroller device-id code, or None.");
  hooks.def("wall_clock", [] { return std::make_shared<TimeSource>(); }, "A new wall clock.");
  // The return type is spelled out as the base: ProbeClock gets no Python class here, so pybind11
  // hands it over as a TimeSource, and sleep_for still reaches the override.
  hooks.def("probe_clock", []() -> std::shared_ptr<TimeSource> { return std::make_shared<ProbeClock>(); },
            "A clock that records each sleep instead of sleeping; see last_probe_sleep.");
  hooks.def("last_probe_sleep", [] { return std::make_pair(last_probe_sleep.microseconds, last_probe_sleep.lock_held); },
            "(microseconds, whether the interpreter lock was held) of the last sleep of a probe clock.");
}

}  // namespace vela::pybind
