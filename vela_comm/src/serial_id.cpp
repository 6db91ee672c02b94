// Hardware-id texts of the system's USB serial ports.
#include "vela_comm/serial_id.h"

#include <fmt/format.h>

namespace vela {

std::string make_serial_id(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t /*extra*/) {
  return fmt::format("USB VID:PID={:0X}:{:0X}", vendor_id, product_id);
}

std::string make_vendor_id_prefix(std::uint16_t vendor_id) { return fmt::format("USB VID:PID={:0X}", vendor_id); }

}  // namespace vela
