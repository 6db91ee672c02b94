// One simulated gateway: the simulated board running its own copy of the gateway firmware
// (vela_gateway_main) on the simulation thread, with its own flash, and the motor-controller
// simulations attached behind it on one simulated CAN bus, each on its own simulation thread.
// Without real-time tracking the controllers' clocks are coupled with the gateway's.
//
// Threads: the hooks run on the simulation thread; the rest is called from other threads. The
// list of attached controllers is guarded by its own lock, so any thread may read it while
// another adds or removes a controller.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gw_configuration.h"
#include "mock/vela/comm_sim_controller.h"
#include "mock/vela_mc/flash_sim_interface.h"

namespace vela {

class MCSimulation;

namespace gateway {
class AppGateway;
}  // namespace gateway

class VelaGatewaySim : public CommSimController, public FlashSimInterface {
 public:
  // The board with the given main function and name and an empty flash; a configuration given
  // is written into the gateway's EEPROM emulation at a start of its firmware on a blank flash
  // (the first, and the first after a reset): later starts find what the firmware stored.
  VelaGatewaySim(const gw_configuration* configuration, const std::function<void()>& main_function,
                 std::string_view name);
  // The gateway firmware, with `count` new motor controllers named "[<name>]vela_mc_<k>"
  // (k from 1) attached and plugged into CAN.
  VelaGatewaySim(std::string_view name, std::size_t count, const gw_configuration* configuration);
  // Unplugs and stops every attached controller, then stops the gateway; a controller held
  // elsewhere outlives it, stopped.
  ~VelaGatewaySim() override;

  // ---- Attached motor controllers -----------------------------------------------------------
  // Attaches the controller: it shares the gateway's CAN bus (a new one when the gateway has
  // none), follows its real-time tracking (its clock coupled with the gateway's when that is
  // off) and is started, plugged into CAN when plug is set (the gateway too then).
  std::shared_ptr<MCSimulation> add_vela_mc_sim(std::shared_ptr<MCSimulation> simulation, bool plug);
  // Stops the first attached controller of that name and drops it, keeping the others' order;
  // "no vela_mc with name <name>" when none has it.
  void remove_vela_mc(std::string_view name);
  // The attached controllers in the order they were added (a copy).
  std::vector<std::shared_ptr<MCSimulation>> get_mock_mc_sims() const;

  // ---- The firmware -------------------------------------------------------------------------
  // The running application; "init is not done" while no firmware runs. Use it on the
  // simulation thread or while the simulation holds.
  gateway::AppGateway& get_app_gateway() const;
  // Multi-frame packets the application's CAN transport dropped (0 while no firmware runs).
  std::size_t rx_multi_frame_drop_count() const;
  // The configuration written at a start on a blank flash; null when there is none.
  const gw_configuration* get_stored_configuration() const { return stored_configuration.get(); }

  // ---- Simulation hooks ---------------------------------------------------------------------
  // The board's reset and an erased flash; the attached controllers go on.
  void reset() override;
  // "vela_gw: <name>", then " + " and the description of each attached controller.
  std::string description() const override;
  // The gateway's verbosity, then each attached controller's.
  void set_verbose(int level) override;
  void sim_thread_local_init_hook() override;
  void sim_thread_local_deinit_hook() override;
  void run_until_init_done() override;
  // On the simulation thread: the firmware runs and has finished its start-up.
  bool firmware_ready() const override;
  std::string usb_vid_pid() const override;
  bool has_can() const override;
  bool has_usb() const override;
  // The gateway has no UART link.
  bool has_uart() const override;
  // Runs the simulation until the gateway's firmware has taken and processed every byte sent
  // to it (not waiting for the controllers); "no serial connection found" when USB is not
  // plugged or not served.
  void wait_messages_processed() override;

 private:
  // read(application) on the simulation thread, waited for; Value{} while no firmware runs.
  template <class Value, class Read>
  Value read_on_sim_thread(Read read) const;
  void write_stored_configuration_to_blank_flash();

  mutable std::mutex mc_sims_mutex;
  std::vector<std::shared_ptr<MCSimulation>> mock_mc_sims;  // mc_sims_mutex
  std::unique_ptr<gw_configuration> stored_configuration;
  std::atomic<gateway::AppGateway*> app_gateway{nullptr};
};

}  // namespace vela
