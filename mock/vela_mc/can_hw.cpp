// The firmware's CAN controller over the simulated CAN bus, installed as the CAN transport's
// hardware layer when this unit loads.
#include "mock/vela_mc/can_hw.h"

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
constinit thread_local std::chrono::microseconds tx_bytes_counter_start = kNoTxWindow;
constinit thread_local int tx_bytes_counter = 0;

namespace {

using std::chrono::microseconds;

constexpr std::uint32_t kDefaultThroughput = 1'000'000;
// Every frame counts as 8 bytes on the wire, whatever its length.
constexpr int kBytesPerFrame = 8;
constexpr microseconds kTxWindow{1000};
// A sender over its budget sleeps one window: 10 ticks of the 10 kHz RTOS tick.
constexpr sysinterval_t kThrottleTicks = CH_CFG_ST_FREQUENCY / 1000;

microseconds simulated_now() {
  return std::chrono::duration_cast<microseconds>(
      ::mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

// Counts one frame in the transmit window and sleeps the sender when the window is over budget.
void throttle() {
  const microseconds now = simulated_now();
  if (tx_bytes_counter_start == kNoTxWindow) {
    tx_bytes_counter_start = now;
    tx_bytes_counter += kBytesPerFrame;
  } else if (now > tx_bytes_counter_start + kTxWindow) {
    tx_bytes_counter_start = now;
    tx_bytes_counter = kBytesPerFrame;
  } else {
    tx_bytes_counter += kBytesPerFrame;
  }
  const auto budget_bits = static_cast<int>(can_throughput / 1000);
  if (tx_bytes_counter * 8 > budget_bits) {
    chThdSleep(kThrottleTicks);
    tx_bytes_counter = 0;
  }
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
    if (publish(id, data, length)) throttle();
  }

  void transmit_basic_frame() override {}

 private:
  // True when the frame went onto a bus. The frame is released on return, before the sender
  // may sleep in the throttle: a simulation that ends meanwhile leaves that fiber's stack as it
  // is, and anything it held would never be freed.
  static bool publish(std::uint32_t id, const std::byte* data, std::uint8_t length) {
    const can_frame_ptr frame = CANBus::make_frame(id, data, length);
    CANBus* const bus = vela::mock::plugged_can_bus.load();
    if (bus == nullptr) {
      const app_utils::BlockIndent line("comm::can::transmit_eid WARNING: CAN is not plugged");
      return false;
    }
    const CANAdapter* const sender = CANAdapter::instance;
    if (sender == nullptr) {
      THROW_APP_EXCEPTION("a CAN frame is sent before the device's adapter is set up");
    }
    bus->publish_frame(frame, sender->get_node_id(), sender, sender->get_baudrate());
    return true;
  }
};

// Never destroyed: simulation threads may still send while the process exits.
const bool installed_at_load = [] {
  install_hardware(new SimulatedCANHardware);
  return true;
}();

}  // namespace

std::uint32_t throughput_of(CAN_Baudrate_wrapper_t::EnumType baudrate) {
  switch (baudrate) {
    case CAN_Baudrate_wrapper_t::_125K: return 125'000;
    case CAN_Baudrate_wrapper_t::_250K: return 250'000;
    case CAN_Baudrate_wrapper_t::_500K: return 500'000;
    case CAN_Baudrate_wrapper_t::_1M: return 1'000'000;
    case CAN_Baudrate_wrapper_t::_2M: return 2'000'000;
    case CAN_Baudrate_wrapper_t::_3M: return 3'000'000;
    case CAN_Baudrate_wrapper_t::_5M: return 5'000'000;
    case CAN_Baudrate_wrapper_t::_8M: return 8'000'000;
  }
  return kDefaultThroughput;
}

int DLC_to_int(std::uint32_t /*dlc*/) { return 8; }

}  // namespace comm::can
