// The configuration store over the EEPROM emulation.
#include "vela_mc/conf_store.h"

#include <chrono>
#include <span>

#include "mock/vela_mc/watchdog.h"
#include "vela_mc/sys_lock_scope.h"

namespace conf_store {
namespace {

constexpr std::chrono::milliseconds write_timeout(10);

}  // namespace

bool init() { return eeprom::Init(configuration_keys) == eeprom::RetCode::Ok; }

bool read_configuration(vela::vela_mc_conf_t& conf) {
  const eeprom::RetCode code = eeprom::read_obj(conf, configuration_key);
  return code == eeprom::RetCode::Ok || code == eeprom::RetCode::VariableNotFound;
}

bool store_configuration(const vela::vela_mc_conf_t& conf) {
  // No firmware thread or interrupt of the device runs during the write, and the watchdog
  // bears with its length.
  const utils::sys_lock_scope_t critical;
  const watchdog::indulgent_context indulgent;
  return eeprom::write_bytes(std::as_bytes(std::span(&conf, 1)), configuration_key, configuration_keys,
                             write_timeout) == eeprom::RetCode::Ok;
}

bool clear_store() {
  const utils::sys_lock_scope_t critical;
  const watchdog::indulgent_context indulgent;
  return eeprom::formatPages() == eeprom::RetCode::Ok;
}

}  // namespace conf_store
