// The device simulation's per-thread links into the hardware mocks.
#include "mock/vela_mc/device_links.h"

namespace vela::mock {

constinit thread_local std::atomic<MockConnection*> uart_connection{nullptr};
constinit thread_local std::atomic<MockConnection*> usb_connection{nullptr};
constinit thread_local env_state_t* external_environment = nullptr;

}  // namespace vela::mock
