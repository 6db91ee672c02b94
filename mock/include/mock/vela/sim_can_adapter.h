// The simulated board's own CAN endpoint: a CAN transport without hardware or process thread
// that puts its frames straight onto the board's simulated bus, and that receives only the
// frames the board hands it (CommSimController::process_can).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vela_mc/can_adapter.h"

namespace comm::can {
class CANBus;
}  // namespace comm::can

namespace vela {

class SimCANAdapter : public CANAdapter {
 public:
  using CANAdapter::CANAdapter;

  // The bus the frames go to; null drops them. Not owned: the board's bus outlives it.
  void set_bus(comm::can::CANBus* target) { bus.store(target); }
  comm::can::CANBus* get_bus() const { return bus.load(); }

  // Makes the frame (its errors, such as "max CAN payload exceeded:", are raised with or
  // without a bus) and publishes it from this endpoint at its bit rate; without a bus it
  // writes "vela::SimCANAdapter::send_one_frame CAN is not plugged" and drops it.
  void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                      std::uint8_t length) override;

 private:
  // Set from the plugging thread, read by the sending one.
  std::atomic<comm::can::CANBus*> bus{nullptr};
};

}  // namespace vela
