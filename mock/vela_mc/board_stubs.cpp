// The board functions that have no effect in the simulation: GPIO, gate driver, power stage;
// the status LEDs only record their state.
#include "mock/vela_mc/board_stubs.h"

#include "vela_mc/board_gpio.h"
#include "vela_mc/power_stage.h"
#include "vela_mc/status_led_pins.h"

namespace hw {

namespace mock {
constinit thread_local led_output_t run_led;
constinit thread_local led_output_t fault_led;
}  // namespace mock

namespace {
void write_led(mock::led_output_t& led, bool on) {
  led.on = on;
  ++led.writes;
}
}  // namespace

void turn_on_run_led() { write_led(mock::run_led, true); }
void turn_off_run_led() { write_led(mock::run_led, false); }
void turn_on_fault_led() { write_led(mock::fault_led, true); }
void turn_off_fault_led() { write_led(mock::fault_led, false); }

void init_gpio() {}
void init_gates_driver_enable_pins() {}
void enable_bridge() {}
void disable_all_gates() {}
bool has_gates_driver_fault() { return false; }

}  // namespace hw

namespace power_stage {

void init() {}
void calibrate_drv() {}
void set_up_drv_config() {}
std::uint32_t read_fault_register() { return 0; }
bool is_kelda_configuration() { return true; }
bool is_drv_initialized() { return true; }

void fill_fault_details_async(std::uint16_t& first, std::uint16_t& second) {
  first = 0;
  second = 0;
}

}  // namespace power_stage
