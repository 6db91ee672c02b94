// VelaClientCpp: every method converts, calls one operation of the client, and converts back.
// Every call that reaches the client runs without the interpreter lock, for the reason given
// in bind_serial_hub.cpp; results become Python objects after the lock is taken again. Calls
// that take a text view, a record or a unit value own a copy of it first (owned_arguments.h).
#include "bind_client.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app_utils/exception.h"
#include "app_utils/pybind_instances.h"
#include "async_calls.h"
#include "common/module_version.h"
#include "console_timeout.h"
#include "duration_caster.h"
#include "exit_hook.h"
#include "file_name_caster.h"
#include "gil_free_holder.h"
#include "interpreter_gate.h"
#include "owned_arguments.h"
#include "python_callback.h"
#include "record_binding.h"
#include "vela/vela_client.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;
using milliseconds = VelaClient::milliseconds;
using hub_ptr = std::shared_ptr<VelaSerialHub>;

// The collected samples as a list: refused once the ring has wrapped around.
std::vector<mc_sample_t> collected(const circular_vector_t<mc_sample_t>& ring) { return ring.as_vector(); }

// Splits the pull from the publishing: this function waits for the device without the interpreter
// lock and hands back a plain C++ view, which the pull_state binding turns into a Python object
// once the lock is held again.
reflexio::reflexio_fat_view<feed_state_t> pull_state_view(VelaClient& client) {
  // Lives to the end of the function, so the lock is taken again only after the result has been
  // built, also when pull_state throws.
  const GilRelease unlocked_pull;
  return client.pull_state(nullptr);
}

// The tasks hold a share of the client: dropping the client before get() is safe.
samples_call collect_samples_async(std::shared_ptr<VelaClient> client, int num_samples, int step) {
  // The task runs collected() itself, so the refusal of a wrapped ring is kept in the future and
  // raised by get(), not by this call. With the default launch policy the task may be deferred and
  // then runs inside get(). Client is copied both into the lambda and into the call: the order in
  // which the two arguments are evaluated is unspecified, so moving it in one could leave the
  // other with a null pointer.
  return samples_call(
      std::async([client, num_samples, step] { return collected(client->collect_samples(num_samples, step)); }),
      client);
}

// Starts a pull whose view stays a C++ object until get() of the state future publishes it.
// Nothing here waits, so the binding keeps the interpreter lock.
state_call pull_state_async(std::shared_ptr<VelaClient> client) {
  // The lambda needs no GilRelease: on a thread of its own it never held the lock, and a deferred
  // run happens inside AsyncCall::get(), which has released it by then.
  return state_call(std::async([client] { return client->pull_state(nullptr); }), client);
}

// A client made from Python, whose hub (a hub of its own among them) the exit hook stops.
template <class... Args>
std::shared_ptr<VelaClient> made_client(Args&&... args) {
  // The arguments are forwarded as they came, so a hub pointer the caller moved in is given up
  // here and must not be read afterwards.
  auto client = make_shared_without_gil<VelaClient>(std::forward<Args>(args)...);
  // The hub is asked of the finished client and not taken from the arguments, which may hold a
  // null hub or only an id. This way a hub the client made for itself is stopped at exit as well.
  stop_at_exit(client->get_serial_hub());
  return client;
}

// Defines the five Python constructors, all through made_client so that each client's hub reaches
// the exit hook. The order matters for ids: with a hub and 7 the std::uint8_t form matches, while
// 300 does not fit it, falls through to the int form and becomes 44 (300 - 256). In the same way
// -1 becomes 255.
void bind_construction(py::class_<VelaClient, std::shared_ptr<VelaClient>>& cls) {
  // Tried in this order; a null hub (None) makes the client a hub of its own.
  cls.def(py::init([] { return made_client(nullptr, SerialHubClient::unassigned_node_id); }))
      .def(py::init([](hub_ptr hub) { return made_client(std::move(hub), SerialHubClient::unassigned_node_id); }))
      .def(py::init([](hub_ptr hub, std::uint8_t id) { return made_client(std::move(hub), id); }))
      // Int ids keep their low 8 bits.
      .def(py::init([](int id) { return made_client(static_cast<std::uint8_t>(id)); }))
      .def(py::init([](hub_ptr hub, int id) { return made_client(std::move(hub), static_cast<std::uint8_t>(id)); }));
  app_utils::python::init_new_instances_only(cls);
}

// Binds identity, connection, console and version calls. The two ways to set a node id treat a bad
// one differently: set_node_id keeps the low 8 bits, so 256 becomes 0, while push_node_id raises.
// Entries that carry neither unlocked nor unlocked_method, such as get_node_id, run with the
// interpreter lock held.
void bind_identity_and_connection(py::class_<VelaClient, std::shared_ptr<VelaClient>>& cls) {
  cls.def("get_vela_hub", &VelaClient::get_serial_hub)
      .def("connect", &VelaClient::connect, unlocked)
      .def("is_connected", &VelaClient::is_connected, unlocked)
      .def("disconnect", &VelaClient::disconnect, unlocked)
      .def("set_verbose", &VelaClient::set_verbose, unlocked)
      .def("get_verbose", &VelaClient::get_verbose, unlocked)
      .def(
          "set_node_id", [](VelaClient& client, int id) { client.set_node_id(static_cast<std::uint8_t>(id)); }, unlocked)
      .def("get_node_id", &VelaClient::get_node_id)
      .def(
          "push_node_id",
          [](VelaClient& client, int id) {
            // One unsigned comparison covers both ends of the range: -1 turns into 4294967295 and
            // is refused like 256, while 0 and 255 pass. The check comes before the client is
            // called, so a refused id changes nothing.
            if (static_cast<std::uint32_t>(id) > 255U) {
              THROW_APP_EXCEPTION("node id must be in [0, 255]");
            }
            // The narrowing loses nothing here, as the value is known to lie in 0 to 255.
            return client.push_node_id(static_cast<std::uint8_t>(id));
          },
          unlocked)
      .def("is_vela_id_assigned", &VelaClient::is_vela_id_assigned)
      .def(
          "send_ascii_command",
          [](VelaClient& client, const std::string& text, double timeout_sec) {
            // The text is a std::string that the argument conversion already made, a copy
            // independent of the Python object, so the plain unlocked guard is enough. The
            // seconds, -1 when the script gives none, pass through console_timeout first.
            return client.send_ascii_command(text, console_timeout(timeout_sec));
          },
          py::arg("text"), py::arg("timeout_sec") = -1, "", unlocked)
      .def("get_connected_version", &VelaClient::get_connected_version, unlocked)
      .def("get_connected_app_info", &VelaClient::get_connected_app_info, unlocked)
      .def_property_readonly_static("default_reply_timeout",
                                    [](const py::object& /*owner*/) { return VelaClient::default_reply_timeout; })
      .def_static("get_client_version", &module_version_text, ":return: vela client version")
      .def("push_name", unlocked_method(&VelaClient::push_name), py::arg("name"), py::arg("persistent") = true,
           ":param: name: new name for the actuator:param: persistent: whether the change should be persistent "
           "across a reboot")
      .def("pull_name", &VelaClient::pull_name, py::arg("from_persistent_memory") = false,
           ":param: from_persistent_memory: pulls name from persistent memory (e.g. Flash as opposed to RAM):return: "
           "the pulled actuator name",
           unlocked)
      .def("get_name", &VelaClient::get_name, unlocked)
      .def(
          "pull_vela_version",
          [](VelaClient& client) { return client.pull_version(VelaClient::default_reply_timeout); },
          ":return: vela firmware version information (i.e. what's running on the actuator)", unlocked);
}

// Binds reading, writing and clearing the motor configuration. push_configuration goes through
// unlocked_method because its record belongs to a Python object that another thread could change
// while the lock is free; the other calls take only plain values or nothing. Note the defaults: a
// pull reads the volatile configuration, a push stores persistently.
void bind_configuration(py::class_<VelaClient, std::shared_ptr<VelaClient>>& cls) {
  // All-clear exclusion masks: every parameter is transferred.
  cls.def(
         "pull_configuration",
         [](VelaClient& client, bool stored) { return client.pull_configuration(stored, VelaClient::config_mask_t{}); },
         py::arg("stored") = false,
         "pulls configuration from board\n:param store_it: read flash-persisted configuration else, volatile RAM "
         "version",
         unlocked)
      // The device's refusal does not show: the result is dropped.
      .def("push_configuration",
           unlocked_method([](VelaClient& client, const vela_mc_conf_t& configuration, bool store_it) {
             // Only the return value is lost, and the script gets None; an exception from the
             // client still reaches Python.
             client.push_configuration(configuration, store_it, VelaClient::config_mask_t{});
           }),
           py::arg("configuration"), py::arg("store_it") = true,
           ":param configuration: configuration to push to vela\n:param store_it: default True, make this "
           "configuration persistent across reboots (this will write on the flash)")
      .def("persist_vela_local_configuration", &VelaClient::persist_vela_local_configuration, unlocked)
      .def("clear_configuration", &VelaClient::clear_configuration, unlocked)
      .def("vela_has_volatile_changes", &VelaClient::vela_has_volatile_changes, unlocked)
      .def("run_encoder_offset_detection", &VelaClient::run_encoder_offset_detection,
           py::arg("timeout") = milliseconds(200), unlocked);
}

// Binds fault queries, the fault callback and the two sets of controller gains. The gain pushes
// use unlocked_method so that their arguments are copied before the lock is released; the pulls
// take no arguments and need only the guard.
void bind_faults_and_gains(py::class_<VelaClient, std::shared_ptr<VelaClient>>& cls) {
  cls.def("is_in_fault_state", &VelaClient::is_in_fault_state, "whether actuator is in a fault state", unlocked)
      .def("get_latest_fault", &VelaClient::get_latest_fault, "most recent fault state or NoFault", unlocked)
      .def("get_current_fault", &VelaClient::get_current_fault, "current fault state or NoFault", unlocked)
      .def("reset_fault_history", &VelaClient::reset_fault_history, unlocked)
      // The callable is wrapped while the arguments are converted, with the interpreter lock;
      // the replacement runs without it, as it waits for a call of the replaced callback in
      // flight on the hub's reader. None removes it.
      .def(
          "set_on_fault_callback",
          [](VelaClient& client, CallbackArgument<VelaClient::fault_t> callback) {
            // With the lock held this could deadlock: a Python callback in flight needs the lock
            // to finish, and this call waits for it to finish.
            client.set_on_fault_callback(callback.callback);
          },
          unlocked)
      .def("push_speed_pid", unlocked_method(&VelaClient::push_speed_pid), py::arg("kp"), py::arg("ki"), py::arg("kd"))
      .def("pull_speed_pid", &VelaClient::pull_speed_pid, unlocked)
      .def("push_position_pid", unlocked_method(&VelaClient::push_position_pid), py::arg("kp"), py::arg("ki"),
           py::arg("kd"))
      .def("pull_position_pid", &VelaClient::pull_position_pid, unlocked);
}

// Binds sample collection and the motion commands. Both forms of collect_samples share one name: a
// sampling record selects the first, while numbers or an empty call fail to match it and reach the
// second, with 100 samples and step 1 as defaults. The asynchronous variant exists only for the
// numeric form.
void bind_samples_and_motion(py::class_<VelaClient, std::shared_ptr<VelaClient>>& cls) {
  cls.def("collect_samples", unlocked_method([](VelaClient& client, const mc_sample_spec_t& sampling) {
            // The ring is copied into a vector while the lock is still free; only building the
            // Python list from that vector needs the lock.
            return collected(client.collect_samples(sampling, true));
          }))
      .def(
          "collect_samples",
          [](VelaClient& client, int num_samples, int step) {
            // Has the same refusal as the record form: a ring that has wrapped around raises
            // instead of returning a partial list.
            return collected(client.collect_samples(num_samples, step));
          },
          py::arg("num_samples") = 100, py::arg("step") = 1, "collect samples", unlocked)
      .def("collect_samples_async", &collect_samples_async, py::arg("num_samples") = 100, py::arg("step") = 1,
           "collect samples")
      .def("command_dutycycle", unlocked_method(&VelaClient::command_dutycycle),
           ":param dutycycle: 0.10 for 10% - a negative will reverse the rotation direction")
      .def("command_speed", unlocked_method(&VelaClient::command_speed),
           ":param speed_rpm: speed in rpm. A negative number will reverse the rotation direction")
      .def("reset_position_zero", &VelaClient::reset_position_zero, py::arg("store_to_flash") = false,
           "resets the zero position to the current position", unlocked)
      .def("push_position_zero", unlocked_method(&VelaClient::push_position_zero), py::arg("zero_position"),
           py::arg("store_to_flash") = false, "resets the zero position to the given angle")
      .def("command_position", unlocked_method(&VelaClient::command_position),
           ":param position: angular position in degrees")
      .def("push_multi_turn_position", &VelaClient::push_multi_turn_position, py::arg("use_multi_turn"),
           py::arg("store_to_flash") = false, "use multi-turn position or limit position to [0-360[", unlocked)
      .def("stop", &VelaClient::stop, unlocked)
      .def("command_current", unlocked_method(&VelaClient::command_current),
           "Sets a target current and switch to current control mode. Sign affects rotation direction")
      .def("command_brake_current", unlocked_method(&VelaClient::command_brake_current),
           "Sets brake current value and switch to current control mode. Sign does not matter.")
      .def("push_max_current", unlocked_method(&VelaClient::push_max_current))
      .def("pull_max_current", &VelaClient::pull_max_current, unlocked)
      .def("set_torque", unlocked_method(&VelaClient::set_torque),
           "Sets a target torque in newton-meter. Sign affects rotation direction.")
      .def("release_motor", &VelaClient::release_motor, "release motor - let the motor spin freely (no brake)",
           unlocked);
}

// Binds state reading, the state feed, reboots and firmware updates. pull_state deliberately has
// no unlocked guard: pull_state_view releases the lock for the wait alone, and a guard around the
// whole lambda would run publish_view without the lock.
void bind_states_and_device(py::class_<VelaClient, std::shared_ptr<VelaClient>>& cls) {
  static constexpr const char* pull_state_doc =
      ":return: internal state variables from the actuator like\n            temperature, current drawn, observed "
      "speed etc.";
  // The view is published with the interpreter lock, after the pull.
  cls.def(
         "pull_state", [](VelaClient& client) { return reflexio::python::publish_view(pull_state_view(client)); },
         pull_state_doc)
      .def("pull_state_async", &pull_state_async, pull_state_doc)
      .def("refresh_state", &VelaClient::refresh_state, unlocked)
      .def("get_latest_state", &VelaClient::get_latest_state,
           "the most recently state fetched from the actuator (stale if state feed if off)", unlocked)
      .def("is_state_feed_active", &VelaClient::is_state_feed_active, unlocked)
      .def("stop_state_feed", &VelaClient::stop_state_feed, unlocked)
      .def("get_state_feed_freq", &VelaClient::get_state_feed_freq, unlocked)
      // Without a mask the client keeps its feed mask. Without freq: the frequency a client
      // starts with.
      .def("configure_state_feed", unlocked_method([](VelaClient& client, units::frequency::hertz_t freq) {
             // The frequency is a unit value held by a Python object, hence unlocked_method, which
             // copies it before the lock is released.
             return client.configure_state_feed(freq, nullptr);
           }),
           py::arg("freq") = VelaClient::default_state_feed_freq, "configure state upload frequency")
      .def("reboot", &VelaClient::reboot, "reboots the Actuator", unlocked)
      .def("jump_to_bootloader", &VelaClient::jump_to_bootloader,
           "Make the actuator boot to bootloader in the selected mode", unlocked)
      .def("reboot_in_dfu", &VelaClient::reboot_in_dfu, "Reboot the actuator in DFU mode - USB must be accessible",
           unlocked)
      // The package's path as Python's os functions take it.
      .def(
          "update_firmware",
          [](VelaClient& client, const FileName& path, bool install_app, bool with_bootloader, bool check_version) {
            // No argument is named in this binding, so scripts must pass all four by position;
            // none has a default.
            return client.update_firmware(path.bytes, install_app, with_bootloader, check_version);
          },
          unlocked)
      // A bool for scripts; this build has no calibration and always raises.
      .def(
          "calibrate_icmu_encoder",
          [](VelaClient& client, float num_rotations, bool manual, bool debug) -> bool {
            client.calibrate_icmu_encoder(num_rotations, manual, debug);
          },
          py::arg("num_rotations") = 3, py::arg("manual") = false, py::arg("debug") = false,
          "Perform icmu encoder calibration", unlocked);
}

}  // namespace

// Registers the class and lets six helpers add its methods to the same class object. pybind11
// tries overloads of one name in the order they were defined, so reordering matters inside a
// helper (the constructors, collect_samples); no method name is spread over two helpers.
void bind_client(py::module_& module) {
  // The shared_ptr holder matches what made_client returns and lets Python objects and running
  // tasks own the client together. Scripts see the class as VelaClientCpp, not under its C++ name.
  py::class_<VelaClient, std::shared_ptr<VelaClient>> cls(module, "VelaClientCpp");
  bind_construction(cls);
  bind_identity_and_connection(cls);
  bind_configuration(cls);
  bind_faults_and_gains(cls);
  bind_samples_and_motion(cls);
  // The default of freq is converted to a Python object during this call, not when a script uses
  // it, so the class for hertz_t must be registered by now or the registration fails.
  bind_states_and_device(cls);
}

}  // namespace vela::pybind
