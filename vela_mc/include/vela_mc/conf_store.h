// The configuration store: the motor controller's configuration record kept in the EEPROM
// emulation as its 612-byte in-memory image under keys 1000 to 1020, so that it survives
// restarts. Failures are false results, which the application turns into faults.
#pragma once

#include "vela_mc/eeprom.h"
#include "vela_mc/vela_mc_conf.h"

namespace conf_store {

inline constexpr unsigned short configuration_key = 1000;
inline constexpr auto& configuration_keys = eeprom::EEPromFlashEmulator<vela::vela_mc_conf_t>::VirtAddVarTab;

// The emulation's start-up check and repair; runs before the first read or store of a start.
bool init();

// The stored record; true also when nothing was stored yet. On every result but a complete
// read the record holds its declared defaults (not the per-model ones).
bool read_configuration(vela::vela_mc_conf_t& conf);

// Stores the record inside the critical section; only the 30-byte records that changed are
// programmed, so storing an unchanged record programs nothing.
bool store_configuration(const vela::vela_mc_conf_t& conf);

// Formats both pages inside the critical section: the next read gives the declared defaults.
bool clear_store();

}  // namespace conf_store
