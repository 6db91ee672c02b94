// The firmware's CAN controller over the simulated CAN bus, installed as the CAN transport's
// hardware layer when this unit loads.
#include "mock/vela_mc/can_hw.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"
#include "mock/simulation_controller.h"
#include "mock/thread_sim.h"
#include "mock/vela/can_bus.h"
#include "vela_mc/can_adapter.h"
#include "vela_mc/can_hardware.h"

namespace vela::mock {

constinit thread_local std::atomic<comm::can::CANBus*> plugged_can_bus{nullptr};
constinit thread_local std::atomic<CANAdapter*> initialized_can_adapter{nullptr};

}  // namespace vela::mock

namespace comm::can {

constinit thread_local std::uint32_t can_throughput = 1'000'000;

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A real controller has three; a sender that finds all of them holding frames waits.
constexpr std::size_t kTxMailboxes = 3;

// Per mailbox, the simulated time at which the bus has carried its frame (zero: never used).
// Frames of one sender leave in the order they were sent, so the next mailbox to use is always
// the one freed first.
constinit thread_local std::array<nanoseconds, kTxMailboxes> tx_mailbox_free_at{};
constinit thread_local std::size_t tx_next_mailbox = 0;

nanoseconds simulated_now() {
  return ::mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch();
}

// Sleeps the calling simulated thread until the next mailbox is free. Another of the device's
// threads may take it meanwhile, hence the loop.
void wait_for_free_mailbox() {
  for (nanoseconds now = simulated_now(); tx_mailbox_free_at[tx_next_mailbox] > now; now = simulated_now()) {
    chThdSleepMicroseconds(std::chrono::ceil<microseconds>(tx_mailbox_free_at[tx_next_mailbox] - now).count());
  }
}

// The next mailbox holds the frame just published until the bus has carried it.
void occupy_mailbox(nanoseconds carried_in) {
  tx_mailbox_free_at[tx_next_mailbox] = simulated_now() + carried_in;
  tx_next_mailbox = (tx_next_mailbox + 1) % kTxMailboxes;
}

class SimulatedCANHardware final : public CANHardware {
 public:
  void init_hw(CANAdapter& adapter, bool /*autoretry: a simulated bus has no errors*/) override {
    vela::mock::initialized_can_adapter.store(&adapter);
    CANBus* const bus = vela::mock::plugged_can_bus.load();
    if (bus == nullptr) return;
    if (bus->is_connected(adapter)) THROW_APP_EXCEPTION("already connected");
    vela::SimulationController* const simulation = vela::SimulationController::get_tls_instance();
    if (simulation == nullptr) {
      THROW_APP_EXCEPTION("the CAN hardware is brought up outside a simulation thread");
    }
    bus->connect_node(adapter, *simulation);
  }

  void deinit_hw(CANAdapter& adapter) override {
    CANBus* const bus = vela::mock::plugged_can_bus.load();
    if (bus == nullptr) return;
    if (bus->is_connected(adapter)) bus->disconnect_node(adapter);
    vela::mock::initialized_can_adapter.store(nullptr);
  }

  void set_baudrate(CANAdapter& /*adapter: stored it already*/,
                    CAN_Baudrate_wrapper_t::EnumType baudrate) override {
    can_throughput = throughput_of(baudrate);
  }

  bool has_fault(const CANAdapter& /*adapter*/) const override { return false; }

  std::string_view get_can_fault(const CANAdapter& /*adapter*/) const override {
    return "no CAN Fault";
  }

  void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) override {
    if (vela::mock::plugged_can_bus.load() != nullptr) wait_for_free_mailbox();
    if (const std::optional<nanoseconds> carried_in = publish(id, data, length)) occupy_mailbox(*carried_in);
  }

  void transmit_basic_frame() override {}

 private:
  // How long the bus takes to carry the frame, or nothing when it went onto no bus. The frame is
  // made here, after any wait for a mailbox, and released on return: a simulation that ends
  // while a sender sleeps leaves that fiber's stack as it is, and anything it held would never
  // be freed.
  static std::optional<nanoseconds> publish(std::uint32_t id, const std::byte* data, std::uint8_t length) {
    const can_frame_ptr frame = CANBus::make_frame(id, data, length);
    CANBus* const bus = vela::mock::plugged_can_bus.load();
    if (bus == nullptr) {
      const app_utils::BlockIndent line("comm::can::transmit_eid WARNING: CAN is not plugged");
      return std::nullopt;
    }
    const CANAdapter* const sender = CANAdapter::instance;
    if (sender == nullptr) {
      THROW_APP_EXCEPTION("a CAN frame is sent before the device's adapter is set up");
    }
    return bus->publish_frame(frame, sender->get_node_id(), sender, sender->get_baudrate());
  }
};

// Never destroyed: simulation threads may still send while the process exits.
const bool installed_at_load = [] {
  install_hardware(new SimulatedCANHardware);
  return true;
}();

}  // namespace

int DLC_to_int(std::uint32_t /*dlc*/) { return 8; }

}  // namespace comm::can
