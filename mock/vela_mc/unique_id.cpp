// The unique ids of the simulated microcontrollers: a fixed pattern whose last byte counts the
// simulation threads of the process, so devices in one process (and a device restarted on a
// new thread after a reset) differ.
#include <array>
#include <atomic>

#include "vela_mc/unique_id.h"

namespace {

std::atomic<std::uint8_t> uid_counter{0};  // wraps after 255

constinit thread_local std::array<std::uint8_t, hw::kUniqueIdBytes> device_uid{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0};
constinit thread_local bool uid_assigned = false;

}  // namespace

namespace hw {

const std::uint8_t* getSTM32_UUID() {
  if (!uid_assigned) {
    device_uid[kUniqueIdBytes - 1] = uid_counter.fetch_add(1);
    uid_assigned = true;
  }
  return device_uid.data();
}

}  // namespace hw
