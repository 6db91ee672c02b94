// The CAN controller under the firmware's CAN transport: bring it up and down, set its bit
// rate, send one extended frame or the self-test frame, report its faults. The transport
// calls it only through the layer installed here; in the simulation that is the layer over
// the simulated CAN bus. Using the transport's hardware half with no layer installed throws
// app_utils::Exception naming what is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_utils/record_enums.h"

class CANAdapter;

namespace comm::can {

class CANHardware {
 public:
  virtual ~CANHardware() = default;

  // CANAdapter::init_hw and deinit_hw.
  virtual void init_hw(CANAdapter& adapter, bool autoretry) = 0;
  virtual void deinit_hw(CANAdapter& adapter) = 0;
  // Called by CANAdapter::set_baudrate after the adapter stored the value.
  virtual void set_baudrate(CANAdapter& adapter, CAN_Baudrate_wrapper_t::EnumType baudrate) = 0;
  virtual bool has_fault(const CANAdapter& adapter) const = 0;
  virtual std::string_view get_can_fault(const CANAdapter& adapter) const = 0;
  // One extended frame: 29-bit id, up to 8 data bytes (the layer checks both).
  virtual void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) = 0;
  // The self-test frame of the transport.
  virtual void transmit_basic_frame() = 0;
};

// Installs the layer for the whole process (its own state may be per device); null removes
// it. Returns the layer it replaces.
CANHardware* install_hardware(CANHardware* layer);
// The installed layer; throws app_utils::Exception when there is none.
CANHardware& hardware();

// The layer's frame sends, as the transport calls them.
void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length);
void transmit_basic_frame();

}  // namespace comm::can
