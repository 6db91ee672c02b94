// The controller's state dump on the device console.
#include "vela_mc/console_printf.h"
#include "vela_mc/foc_controller.h"

namespace vela {

// Takes no lock and reads the fields one after another, so a dump of a running loop can mix values
// of different control steps. It changes no state. measure_resistance calls it before stop_pwm,
// while the test current still flows.
void foc_controller_t::print_state() const {
  const auto line = [](const char* format, float value) {
    vela::comm::printf(format, static_cast<double>(value));
  };
  line("mod d:        %.2f", mod_d);
  line("mod q:        %.2f", mod_q);
  line("duty:         %.2f", output_dutycycle.value());
  line("vd:           %.2f", vd.value());
  line("vq:           %.2f", vq.value());
  line("e-angle:      %.2f", phase.value());
  line("v_alpha:      %.2f", v_alpha.value());
  line("v_beta:       %.2f", v_beta.value());
  line("id:           %.2f", id.value());
  line("iq:           %.2f", iq.value());
  line("id_filter:    %.2f", id_filter.value());
  line("iq_filter:    %.2f", iq_filter.value());
  line("id_target:    %.2f", id_target.value());
  line("iq_target:    %.2f", iq_target.value());
  line("i_abs:        %.2f", abs_motor_current.value());
  line("i_abs_filter: %.2f", abs_motor_current_filtered.value());
  line("obs_x1:       %.2f", obs_x1.value());
  line("obs_x2:       %.2f", obs_x2.value());
  line("vd_int:       %.2f", vd_int.value());
  // The one format with its own newline, which sets the dump apart from what is printed next.
  line("vq_int:       %.2f\n", vq_int.value());
}

}  // namespace vela
