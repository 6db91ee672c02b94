// The power stage's gate-driver chip: its set-up, calibration and fault registers. The
// simulated board provides these: a driver that is always initialised, in the Kelda
// configuration and free of faults (mock/vela_mc/board_stubs.cpp).
#pragma once

#include <cstdint>

namespace power_stage {

void init();
void calibrate_drv();
void set_up_drv_config();
std::uint32_t read_fault_register();
bool is_kelda_configuration();
bool is_drv_initialized();
// Reads the two fault-status words of the driver into first and second.
void fill_fault_details_async(std::uint16_t& first, std::uint16_t& second);

}  // namespace power_stage
