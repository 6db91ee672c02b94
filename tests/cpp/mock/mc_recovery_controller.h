// Test helper: a simulated controller reached as a host reaches it, alone on its USB link or
// behind a gateway, with its simulation's environment and motor at hand; the states its motor
// can be in before a test changes the environment, and the speed command that shows it turns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "app_utils/serial_buffer.h"
#include "gateway_group_device.h"
#include "mc_simulation_device.h"
#include "mock/vela/sim_thread_task.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {

using milliseconds = std::chrono::milliseconds;
using Model = vela::VelaModel_wrapper_t::EnumType;

inline constexpr float kCommandedRpm = 300.0f;
// Clearly turning towards the command, and by it: a motor held at rest reads 0, a rotor that a
// load drove beyond what the model follows reads about 1e33 rpm.
inline constexpr float kTurningRpm = 0.1f * kCommandedRpm;
inline constexpr float kRunawayRpm = 1.5f * kCommandedRpm;

inline bool turns_by_the_command(float rpm) { return rpm > kTurningRpm && rpm < kRunawayRpm; }
inline constexpr milliseconds kTurnBound{1000};
inline constexpr milliseconds kSlice{20};
// The configuration's default fault_stop_time.
inline constexpr milliseconds kFaultStopTime{500};

// One controller as a host reaches it.
class Controller {
 public:
  using Work = std::function<void(vela::MCSimulation&)>;
  virtual ~Controller() = default;
  // Sends a packet and runs until the controller has given its answers (as many as expected).
  virtual Packets exchange(const Packet& request, std::size_t expected) = 0;
  // Sends a packet without running: the firmware takes it as the controller runs on.
  virtual void send(const Packet& request) = 0;
  virtual void run(milliseconds duration) = 0;
  // Runs work between two steps of the model.
  virtual void between_steps(const Work& work) = 0;
  // Runs work on the firmware's own thread.
  virtual void on_firmware(const Work& work) = 0;
  virtual std::size_t num_reboots() const = 0;

  void change_environment(const std::function<void(vela::env_state_t&)>& change) {
    between_steps([change](vela::MCSimulation& sim) {
      vela::env_state_t environment = sim.get_env_input();
      change(environment);
      sim.set_env_input(environment);
    });
  }
  // The averaged power stage, or a switching cycle per model step.
  void set_averaged(bool averaged) {
    between_steps([averaged](vela::MCSimulation& sim) { sim.get_motor_model()->averaged = averaged; });
  }
  float output_rpm() {
    return read_between_steps<float>(
        [](vela::MCSimulation& sim) { return sim.get_motor_model()->get_output_shaft_speed().value(); });
  }
  vela::FaultType fault() {
    auto fault = std::make_shared<vela::FaultType>(vela::FaultType_wrapper_t::NoFault);
    on_firmware([fault](vela::MCSimulation&) { *fault = vela::vela_mc.get_fault(); });
    return *fault;
  }
  float winding_celsius() {
    return read_between_steps<float>([](vela::MCSimulation& sim) { return sim.get_motor_model()->motor_temp.value(); });
  }
  std::uint64_t model_steps() {
    return read_between_steps<std::uint64_t>([](vela::MCSimulation& sim) { return sim.get_num_model_steps(); });
  }
  // The current limits the firmware has in force.
  vela::current_limits_t current_limits() {
    auto limits = std::make_shared<vela::current_limits_t>();
    on_firmware([limits](vela::MCSimulation&) { *limits = vela::vela_mc.current_limits(); });
    return *limits;
  }

 protected:
  // The value lives in the task, so a task run after the caller gave up writes no dead frame.
  template <class Value>
  Value read_between_steps(std::function<Value(vela::MCSimulation&)> read) {
    auto value = std::make_shared<Value>();
    between_steps([value, read](vela::MCSimulation& sim) { *value = read(sim); });
    return *value;
  }
};

// A controller of the model (a VELA_K_330 unless told) on its own USB link, its motor starting as
// given.
class LoneController : public Controller {
 public:
  explicit LoneController(Model model = vela::VelaModel_wrapper_t::VELA_K_330, const vela::initial_state_t& motor = {})
      : sim{"m", model} {
    sim.initial_sim_state.physics = motor;
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
  }
  Packets exchange(const Packet& request, std::size_t /*expected*/) override { return request_replies(sim, request); }
  void send(const Packet& request) override { sim.send_to_vela_USB(request, false); }
  void run(milliseconds duration) override { sim.run(duration); }
  void between_steps(const Work& work) override { work(sim); }  // paused: the model does not step meanwhile
  void on_firmware(const Work& work) override {
    vela::run_on_sim_thread_and_wait(sim, [work, simulation = &sim] { work(*simulation); });
  }
  std::size_t num_reboots() const override { return sim.num_reboots(); }

 private:
  vela::MCSimulation sim;
};

// Node 2 of a gateway group with two controllers of the model (VELA_K_110 unless told), their
// motors starting as given, reached through the gateway's USB link.
class GroupMember : public Controller {
 public:
  explicit GroupMember(Model model = vela::VelaModel_wrapper_t::VELA_K_110, const vela::initial_state_t& motor = {})
      : group{2, 0.0f, model, motor} {}
  Packets exchange(const Packet& request, std::size_t expected) override {
    Packets answers =
        group.exchange(gateway_sim_test::joined(vela_test::bytes({34, 2}), request), expected, kAnswerBound, false);
    for (Packet& answer : answers) answer.erase(answer.begin(), answer.begin() + 2);  // the wrap
    return answers;
  }
  void send(const Packet& request) override {
    group.gateway->send_to_vela_USB(gateway_sim_test::joined(vela_test::bytes({34, 2}), request), false);
  }
  void run(milliseconds duration) override { group.gateway->run(duration); }
  // A paused member only steps with the gateway, so both come to the member's own thread.
  void between_steps(const Work& work) override { on_member(work); }
  void on_firmware(const Work& work) override { on_member(work); }
  std::size_t num_reboots() const override { return group.mc(0).num_reboots(); }

 private:
  // Runs work on the member's own thread at its next step, the group running until it has: a
  // paused member would only take it once the gateway runs.
  void on_member(const Work& work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    vela::MCSimulation& member = group.mc(0);
    member.inject_firmware_task([&member, work, done] {
      work(member);
      done->store(true);
    });
    const auto deadline = group.gateway->simulated_time() + kTaskBound;
    group.gateway->run_while([&] { return !done->load() && group.gateway->simulated_time() < deadline; });
    ASSERT_TRUE(done->load()) << "the member took the task within " << kTaskBound.count() << " ms";
  }

  // A rebooting member takes tasks once its start-up is done.
  static constexpr milliseconds kTaskBound{1000};
  static constexpr milliseconds kAnswerBound{100};
  gateway_sim_test::GatewayGroup group;
};

enum class Placement { Lone, InGroup };

inline std::unique_ptr<Controller> controller_at(Placement placement) {
  if (placement == Placement::Lone) return std::make_unique<LoneController>();
  return std::make_unique<GroupMember>();
}

inline std::unique_ptr<Controller> controller_at(Placement placement, Model model, const vela::initial_state_t& motor) {
  if (placement == Placement::Lone) return std::make_unique<LoneController>(model, motor);
  return std::make_unique<GroupMember>(model, motor);
}

inline std::string name_of(Placement placement) { return placement == Placement::Lone ? "Lone" : "InGroup"; }
inline void PrintTo(Placement placement, std::ostream* out) { *out << name_of(placement); }

}  // namespace mc_sim_test
