// The firmware's serial links entered for the communication-status printout. One pair for the
// whole process, not one per device: with several simulated devices the entries name the links
// of the device that registered last.
#pragma once

#include <atomic>

class UARTAdapter;
class USBAdapter;

namespace comm {

struct registered_handlers_t {
  // Entered by USBAdapter::init, kept by its stop.
  std::atomic<USBAdapter*> usb{nullptr};
  // Entered by a UARTAdapter::init that started the UART, cleared by its stop.
  std::atomic<UARTAdapter*> uart{nullptr};
};

// Written by the simulation threads of every device, hence atomic. A link clears its own entry
// when it is destroyed, so the pair never names a link that no longer exists.
extern registered_handlers_t registered_handlers;

}  // namespace comm
