// The motor controller's text console: one object per command, which reads the words the
// handler's parser found and answers with text packets through the handler.
#pragma once

#include <string_view>

#include "app_utils/exception.h"

#include "vela_mc/ascii_command_parser.h"
#include "vela_mc/console_args.h"
#include "vela_mc/mc_commands_handler.h"
#include "vela_mc/vela_mc.h"

namespace vela {

class McConsole {
 public:
  explicit McConsole(CommandsHandler& handler);

  // Dispatches the parsed command; false when word 0 names no command.
  bool run();
  // The reason a routine refused the command, as its answer.
  void answer_refusal(const app_utils::Exception& refused);

 private:
  int argc() const { return p.word_count - 1; }
  std::string_view arg(int i) const { return p.words[static_cast<std::size_t>(i)]; }
  template <class T>
  T parsef(int i) const {
    return utils::parsef<T>(arg(i));
  }
  // "%f" of word i, or the default when it is absent.
  float float_or(int i, float fallback) const { return argc() >= i ? parsef<float>(i) : fallback; }

  // General words (mc_console.cpp).
  void echo();
  void multi_turn();
  void limits();
  void stop();
  void isr_profile();
  void ram_profile();
  void cpu_profile();
  void beep();
  void chrono();
  void fault();
  void faults();
  void uptime();
  void comm();
  void tim();
  void adc();
  void temp();
  void e_speed();
  void vbus();
  void control_state();
  void hw_status();
  void adc_offsets();
  void help();

  // Position-sensor words (mc_console_encoder.cpp).
  void encoder_detect();
  void calibrate_icmu_encoder();
  void encoder_reinit();
  void encoder_status();
  void encoder_init_status();
  void encoder_error_status();
  void encoder_reset_errors();
  void encoder_accumulated_mode();
  void ignore_enc_fault();
  void encoder_nonius_check();
  void encoder_relative_check();

  // Motor, measurement, CAN and virtual-motor words (mc_console_motor.cpp).
  void track_hfi();
  void plot_hfi();
  void measure_res();
  void measure_ind();
  void measure_res_ind();
  void measure_flux_linkage();
  void measure_flux_linkage_openloop();
  void openloop();
  void openloop_duty();
  void rotor_lock_openloop();
  void can_init();
  void can_basic_frame();
  void can_autoretransmission_mode();
  void activate_motor_model();
  void deactivate_motor_model();

  void print_offsets();
  void print_can_initialized();
  void print_uptime(units::time::second_t time);

  CommandsHandler& h;
  vela_mc_t& mc;
  const commands::AsciiCommandParser& p;
};

}  // namespace vela
