// The installed CAN hardware layer of the process.
#include "vela_mc/can_hardware.h"

#include <atomic>

#include "app_utils/exception.h"

namespace comm::can {
namespace {

// Installed once by the simulation, read by the simulation threads of every device.
std::atomic<CANHardware*> installed_layer{nullptr};

}  // namespace

CANHardware* install_hardware(CANHardware* layer) { return installed_layer.exchange(layer); }

CANHardware& hardware() {
  CANHardware* const layer = installed_layer.load();
  if (layer == nullptr) {
    THROW_APP_EXCEPTION("no CAN hardware layer installed: the simulated CAN bus installs it with",
                        "comm::can::install_hardware");
  }
  return *layer;
}

void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) {
  hardware().transmit_eid(id, data, length);
}

void transmit_basic_frame() { hardware().transmit_basic_frame(); }

}  // namespace comm::can
