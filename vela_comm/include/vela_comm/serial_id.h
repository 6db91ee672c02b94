// USB hardware-id texts by which the serial ports of the system's devices are recognised.
#pragma once

#include <cstdint>
#include <string>

namespace vela {

// Vendor id of every device of the system, and the product ids of the simulated devices.
inline constexpr std::uint16_t kVelaUsbVendorId = 0xF055;
inline constexpr std::uint16_t kSimulatedControllerProductId = 0xF033;
inline constexpr std::uint16_t kSimulatedGatewayProductId = 0xF044;

// "USB VID:PID=<vendor>:<product>", upper-case hexadecimal without leading zeros.
// `extra` (the simulations pass 0x200) does not appear in the text.
std::string make_serial_id(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t extra);

// "USB VID:PID=<vendor>": the prefix that selects a vendor's ports in a port listing.
std::string make_vendor_id_prefix(std::uint16_t vendor_id);

}  // namespace vela
