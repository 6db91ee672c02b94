// The console's dispatch and its general words: diagnosis, timing, faults and readings.
#include "mc_console.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>

#include "app_utils/enumatic.h"
#include "app_utils/exception.h"
#include "vela_mc/chrono_timer.h"
#include "vela_mc/hw_timer.h"
#include "vela_mc/thread_profile.h"
#include "vela_mc/unique_id.h"

namespace vela {
namespace {

using Word = void (McConsole::*)();

// Words the console answers, in the order they are tried.
struct word_entry_t {
  // Compared as a whole word, so "fault" does not catch "faults" and their order in a table does
  // not matter.
  std::string_view word;
  Word run;
};

// The longest chrono sleep: a link thread is never held for longer than an hour.
constexpr float kMaxChronoSeconds = 3600.0f;
// Millisecond counts are kept far below where a double loses whole milliseconds.
constexpr double kMaxUptimeMs = 1e15;

// This text is independent of the tables in run(): a line added here does not make a word work,
// and a new word needs its own line to be listed. The array size has to follow the entries, since
// a spare element would print as an empty line.
constexpr std::array<std::string_view, 49> kHelpLines{
    "Valid commands are:",
    "help",
    "  Show this help",
    "echo",
    "  Print choe here to see if the reply works",
    "stop",
    "  Stop the motor",
    "isr_profile",
    "  Show timing for the interrupt-based control logic",
    "ram_profile",
    "  Show memory usage",
    "cpu_profile",
    "  Show threads usage",
    "fault",
    "  Prints the current fault code",
    "faults",
    "  Prints all stored fault codes and conditions when they arrived",
    "e_speed",
    "  Prints the current electrical speed",
    "tim",
    "  Prints pwm and sample timers settings",
    "vbus",
    "  Prints the bus voltage",
    "encoder_detect [current]",
    "  Run the motor at 1Hz on open loop and compute encoder settings",
    "measure_res [current]",
    "  Lock the motor with a current and calculate its resistance",
    "measure_ind [duty]",
    "  Send short voltage pulses, measure the current and calculate the motor inductance",
    "measure_res_ind",
    "  Measure the motor resistance and inductance with an incremental adaptive algorithm.",
    "measure_flux_linkage [duty]",
    "  Run the motor with FOC and measure the flux linkage.",
    "foc_state",
    "  Print some FOC state variables.",
    "hw_status",
    "  Print some hardware status information.",
    "openloop [current] [erpm]",
    "  Create an open loop rotating current vector.",
    "encoder_reinit",
    "  Reinitialize encoder",
    "encoder_status",
    "encoder_init_status",
    "encoder_error_status",
    "encoder_reset_errors",
    "encoder_accumulated_mode [0|1]",
    "ignore_enc_fault [0|1]",
    "encoder_nonius_check [0|1]",
    "encoder_relative_check [0|1]"};

// Console lines of the firmware's status printers, through the application's printer.
void console_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The timer code gets only a plain function pointer, which carries no console object, so the
  // text goes through the global controller's printer.
  vela_mc.printer().printf(format, arguments);
  va_end(arguments);
}

}  // namespace

McConsole::McConsole(CommandsHandler& handler)
    : h(handler), mc(handler.mc), p(handler.console_parser) {}

// Tries the first table, then the encoder_detect prefix, then the second table, and runs the first
// match. True means that a word matched, even if its method then only printed a complaint about
// its arguments; false leaves the reply to the caller. The command must hold at least one word,
// because words[0] is read unchecked.
bool McConsole::run() {
  // The size must equal the number of entries: a spare one would have an empty word and a null
  // method pointer.
  static constexpr std::array<word_entry_t, 19> kBeforeDetect{{
      {"echo", &McConsole::echo},
      {"multi_turn", &McConsole::multi_turn},
      {"limits", &McConsole::limits},
      {"stop", &McConsole::stop},
      {"isr_profile", &McConsole::isr_profile},
      {"ram_profile", &McConsole::ram_profile},
      {"cpu_profile", &McConsole::cpu_profile},
      {"beep", &McConsole::beep},
      {"bip", &McConsole::beep},
      {"chrono", &McConsole::chrono},
      {"fault", &McConsole::fault},
      {"faults", &McConsole::faults},
      {"uptime", &McConsole::uptime},
      {"comm", &McConsole::comm},
      {"adc", &McConsole::adc},
      {"temp", &McConsole::temp},
      {"e_speed", &McConsole::e_speed},
      {"tim", &McConsole::tim},
      {"vbus", &McConsole::vbus},
  }};
  static constexpr std::array<word_entry_t, 29> kAfterDetect{{
      {"calibrate_icmu_encoder", &McConsole::calibrate_icmu_encoder},
      {"encoder_reinit", &McConsole::encoder_reinit},
      {"encoder_status", &McConsole::encoder_status},
      {"encoder_init_status", &McConsole::encoder_init_status},
      {"encoder_error_status", &McConsole::encoder_error_status},
      {"encoder_reset_errors", &McConsole::encoder_reset_errors},
      {"track_hfi", &McConsole::track_hfi},
      {"plot_hfi", &McConsole::plot_hfi},
      {"encoder_accumulated_mode", &McConsole::encoder_accumulated_mode},
      {"ignore_enc_fault", &McConsole::ignore_enc_fault},
      {"encoder_nonius_check", &McConsole::encoder_nonius_check},
      {"encoder_relative_check", &McConsole::encoder_relative_check},
      {"measure_res", &McConsole::measure_res},
      {"measure_ind", &McConsole::measure_ind},
      {"measure_res_ind", &McConsole::measure_res_ind},
      {"measure_flux_linkage", &McConsole::measure_flux_linkage},
      {"measure_flux_linkage_openloop", &McConsole::measure_flux_linkage_openloop},
      {"control_state", &McConsole::control_state},
      {"hw_status", &McConsole::hw_status},
      {"openloop", &McConsole::openloop},
      {"openloop_duty", &McConsole::openloop_duty},
      {"rotor_lock_openloop", &McConsole::rotor_lock_openloop},
      {"adc_offsets", &McConsole::adc_offsets},
      {"can_init", &McConsole::can_init},
      {"can_basic_frame", &McConsole::can_basic_frame},
      {"can_autoretransmission_mode", &McConsole::can_autoretransmission_mode},
      {"activate_motor_model", &McConsole::activate_motor_model},
      {"deactivate_motor_model", &McConsole::deactivate_motor_model},
      {"help", &McConsole::help},
  }};
  const std::string_view word = p.words[0];
  for (const word_entry_t& entry : kBeforeDetect) {
    if (word == entry.word) {
      (this->*entry.run)();
      return true;
    }
  }
  // This is a prefix test, unlike the table lookups, so any longer word that begins this way also
  // starts the detection. A word with this prefix added to the second table would never be
  // reached.
  if (word.starts_with("encoder_detect")) {
    encoder_detect();
    return true;
  }
  for (const word_entry_t& entry : kAfterDetect) {
    if (word == entry.word) {
      (this->*entry.run)();
      return true;
    }
  }
  return false;
}

void CommandsHandler::process_ascii_command(std::string_view command) {
  console_parser.parse(command);
  // run() reads the first word without a check, so an empty command has to end here.
  if (console_parser.word_count == 0) {
    printf("No command received\n");
    return;
  }
  McConsole console(*this);
  // A routine that refuses what it was asked raises its reason: that is the answer, and the
  // link goes on serving.
  try {
    if (!console.run()) mc.printer().print(console_parser.words[0], INVALID_COMMAND_TEXT);
  } catch (const app_utils::Exception& refused) {
    // Only app_utils::Exception becomes a reply; any other type passes on to the caller. Lines the
    // word printed before it was refused have already gone out.
    console.answer_refusal(refused);
  }
}

void McConsole::answer_refusal(const app_utils::Exception& refused) {
  // The loop below only narrows the view and does not touch the exception's text. It ends on an
  // empty view, so a reason made up of blanks and newlines is answered with just the line end.
  std::string_view reason = app_utils::stripTrace(refused.what());
  while (reason.starts_with('\n') || reason.starts_with(' ')) reason.remove_prefix(1);
  h.print(reason, "\n");
}

// Argument numbers start at 1 because word 0 is the command itself. Only the first argument is
// echoed.
void McConsole::echo() {
  if (argc() < 1) {
    h.printf("choe\n");
  } else {
    h.print(arg(1));
  }
}

void McConsole::multi_turn() {
  if (argc() < 1) {
    h.printf("multi_turn: %d\n", mc.conf.use_multi_turn_position ? 1 : 0);
    return;
  }
  // The right side of an assignment is evaluated first, so the argument is parsed before the
  // change begins, and a parse that throws leaves none half made. 0 switches the setting off, any
  // other number on. The edit and the apply call below belong together.
  h.begin_configuration_change().use_multi_turn_position = parsef<int>(1) != 0;
  h.apply_configuration_change();
}

void McConsole::limits() {
  // The currents come from the controller's present limits, while the two temperatures are read
  // straight from the configuration.
  const current_limits_t& present = mc.current_limits();
  h.printf(
      "motor temperature: %.2f C\nboard temperature: %.2f C\nmin/max phase current: %.2f/%.2f A\n"
      "min/max bus current: %.2f/%.2f A\n",
      static_cast<double>(mc.conf.motor_temp_limit_hard.value()),
      static_cast<double>(mc.conf.board_temp_limit_hard.value()),
      static_cast<double>(present.phase_min.value()), static_cast<double>(present.phase_max.value()),
      static_cast<double>(present.supply_min.value()), static_cast<double>(present.supply_max.value()));
}

void McConsole::stop() {
  mc.release_motor();
  h.printf("Motor stopped\n");
}

void McConsole::isr_profile() {
  h.printf(
      "ADC sampling duration     : %.3f us\nPWM update duration       : %.3f us\n"
      "Control ISR total duration: %.3f us\n",
      static_cast<double>(mc.get_last_adc_meas_duration().value()),
      static_cast<double>(mc.get_last_tim_update_duration().value()),
      static_cast<double>(mc.get_last_adc_isr_duration().value()));
}

void McConsole::ram_profile() {
  h.printf("core free memory : %u bytes\nheap fragments   : %u\nheap free total  : %u bytes\n", 0u, 0u, 0u);
}

void McConsole::cpu_profile() { commands::print_thread_profile(h); }

void McConsole::beep() {
  // Arguments left out fall back to 440 Hz, 300 ms and a volume of 0.1. They are positional, so
  // setting the volume means giving the other two as well.
  const float frequency = float_or(1, 440.0f);
  const float duration = float_or(2, 300.0f);
  const float volume = float_or(3, 0.1f);
  // Written as a negated range so that a volume that is not a number is refused too: both
  // comparisons are false for it. 0 and 1 themselves are accepted.
  if (!(volume >= 0.0f && volume <= 1.0f)) {
    h.printf("invalid volume arg - must be in [0-1]\n");
    return;
  }
  mc.say_bip(units::frequency::hertz_t(frequency), units::time::millisecond_t(duration), volume);
}

void McConsole::chrono() {
  // A missing argument becomes -1, which the range check below turns away with the same message as
  // a bad one.
  const float seconds = argc() >= 1 ? parsef<float>(1) : -1.0f;
  // Negative, not a number or beyond the longest sleep: nothing to time.
  if (!(seconds >= 0.0f && seconds <= kMaxChronoSeconds)) {
    h.printf("missing argument (seconds)\n");
    return;
  }
  // The watch runs from its construction, so it has to be created right before the sleep.
  const chrono_timer::StopWatch watch;
  // The cast drops the fraction: "chrono 2.9" sleeps 2 seconds and "chrono 0.5" sleeps 0. The
  // limit checked above also keeps the value within the integer's range.
  chThdSleepSeconds(static_cast<std::int64_t>(seconds));
  h.printf("internal time elapsed: %.3fs\n", static_cast<double>(watch.time_elapsed().value()) / 1e6);
}

void McConsole::fault() { h.print(Enumatic<FaultType>::to_string(mc.get_fault()), "\n"); }

// Lists the stored faults from oldest to newest; an optional argument limits the list to that many
// of the latest ones.
void McConsole::faults() {
  const fault_history_t& history = mc.get_fault_history();
  // The count keeps growing after the ring is full, so it tells both how many entries are held and
  // where the oldest one lies. It is read once, so that both are worked out from the same number.
  const std::uint64_t n = history.count;
  if (n == 0) {
    h.printf("No faults since startup\n");
    return;
  }
  constexpr std::uint64_t kHeld = fault_history_t::kEntries;
  const std::uint64_t held = std::min(n, kHeld);
  // Starts at the full number, which stands unless an argument replaces it.
  unsigned long listed = held;
  utils::sscanf(argc() >= 1 ? arg(1) : std::string_view(), listed);
  // Without this cap, asking for 10 when 3 are held would make the unsigned held - listed below
  // wrap to a huge start index, and the loop would list nothing.
  listed = std::min<unsigned long>(listed, held);
  h.printf("Faults since startup:\n");
  // Until the ring is full the oldest entry is in slot 0; afterwards it is in the slot that will
  // be overwritten next. With a ring of 8 and a count of 10, first is 2; listing 3 entries runs i
  // from 5 to 7 and reads slots 7, 0 and 1, the last being the newest fault.
  const std::uint64_t first = n >= kHeld ? n % kHeld : 0;
  for (std::uint64_t i = held - listed; i < held; ++i) {
    const fault_context_t& entry = history.entries[(first + i) % kHeld];
    print_uptime(entry.time);
    h.print("Fault            : ", Enumatic<FaultType>::to_string(entry.fault));
    h.printf("Motor Current    : %.1f A", static_cast<double>(entry.current.value()));
    h.printf("Motor Curr filt. : %.1f A", static_cast<double>(entry.current_filtered.value()));
    h.printf("Bus Voltage      : %.2f V", static_cast<double>(entry.bus_voltage.value()));
    // The duty cycle is stored as a ratio and shown in percent: 0.25 prints as 25.000 %.
    h.printf("Dutycycle        : %.3f %%", static_cast<double>(entry.dutycycle.value()) * 100.0);
    h.printf("e_speed          : %.1f erpm", static_cast<double>(entry.e_speed.value()));
    h.printf("Cycles running   : %d", static_cast<int>(entry.cycles_running));
    h.printf("Board temp       : %.2f C", static_cast<double>(entry.board_temp.value()));
    // The two driver fault words are printed only for a power stage fault; the other faults leave
    // the line out.
    if (entry.fault == FaultType_wrapper_t::PowerStage) {
      h.printf("DRV faults 1: 0x%04X 2: 0x%04X", static_cast<unsigned>(entry.drv8353_fault1),
               static_cast<unsigned>(entry.drv8353_fault2));
    }
    h.print("");
  }
}

// Whole milliseconds; a negative or not-a-number time reads 0 and one beyond the range of
// the count is held at its end, where the 32-bit count of the firmware would have wrapped.
void McConsole::print_uptime(units::time::second_t time) {
  // Rounds down, so a millisecond counts only once it is complete: 1.9996 s gives 1999.
  double ms = std::floor(static_cast<double>(time.value()) * 1000.0);
  // The negated test also catches not-a-number, which must be gone before the conversion to an
  // integer, where it would be undefined.
  if (!(ms >= 0.0)) ms = 0.0;
  // At this limit the day count is 11,574,074, so the casts to int below cannot overflow.
  ms = std::min(ms, kMaxUptimeMs);
  const auto total = static_cast<std::int64_t>(ms);
  // Each field divides the total down to its own unit, then takes the remainder by the next larger
  // one. 93784.5 s is 93,784,500 ms: 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes, 93784 % 60 =
  // 4 seconds and 500 ms, printed as "1d 2h 3m 4s500".
  h.printf("%dd%2dh%2dm%2ds%3d", static_cast<int>(total / 86'400'000), static_cast<int>(total / 3'600'000 % 24),
           static_cast<int>(total / 60'000 % 60), static_cast<int>(total / 1000 % 60), static_cast<int>(total % 1000));
}

void McConsole::uptime() { print_uptime(mc.get_uptime()); }

void McConsole::comm() { mc.print_comm_state(); }

void McConsole::tim() { hw::timer::print_state(&console_line); }

void McConsole::adc() {
  const float input = mc.get_bus_voltage().value();
  const float vrefint = mc.adcAdapter().read_calibrated_vrefint().value();
  // This is the raw count that the last line divides by. With vrefint at 1.2 and a count of 1489
  // that line gives 1.2 * 4095 / 1489 = 3.3002; a smaller count gives a higher result.
  const std::uint16_t raw = std::get<2>(mc.adcAdapter().groups).buffer[2];
  h.printf("Input voltage: %.4f", static_cast<double>(input));
  h.printf("vrefint      : %.4f", static_cast<double>(vrefint));
  // A zero reading gives inf, as the division does on the board.
  h.printf("vrefext      : %.4f\n", static_cast<double>(vrefint) * 4095.0 / static_cast<double>(raw));
}

void McConsole::temp() {
  h.printf("MCU temperature  : %.2f C", static_cast<double>(mc.temp_mcu_filtered().value()));
  h.printf("Motor temperature: %.2f C", static_cast<double>(mc.temp_motor_filtered().value()));
  // The line labelled as the board is filled from the FET temperature filter.
  h.printf("Board temperature: %.2f C", static_cast<double>(mc.temp_fet_filtered().value()));
}

void McConsole::e_speed() { h.printf("Electrical speed: %.2f rpm\n", static_cast<double>(mc.get_e_speed().value())); }

void McConsole::vbus() { h.printf("Input voltage: %.2fV\n", static_cast<double>(mc.get_bus_voltage().value())); }

void McConsole::control_state() {
  mc.print_control_state();
  h.print(" ");
}

void McConsole::hw_status() {
  // Both this line and the compiler line are fixed text, not taken from the build, so they change
  // only when edited here.
  h.printf("Hardware: %s", "vela_mc-2023.3.0-h725-vela.v0.6_B_A1");
  h.printf("Compiler: %s", "GCC10.2.1");
  // The pointer must lead to at least 12 bytes, the length of the STM32 unique id; each is printed
  // as two hex digits.
  const std::uint8_t* id = hw::getSTM32_UUID();
  h.printf("UUID: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", id[0], id[1], id[2], id[3], id[4],
           id[5], id[6], id[7], id[8], id[9], id[10], id[11]);
  h.print(" ");
}

// Reads the offsets afresh on each call, which lets adc_offsets() use it both before and after a
// calibration.
void McConsole::print_offsets() {
  const auto& current = mc.adcAdapter().phase_offsets.offsets;
  const auto& voltage = mc.adcAdapter().voltage_offsets;
  h.printf("current offsets: %d %d %d\n", current[0], current[1], current[2]);
  h.printf("voltage offsets: %d %d %d\n", voltage[0], voltage[1], voltage[2]);
}

// Without a sample count, or with 0, this only shows the present offsets. Otherwise the calling
// thread is held until that many samples have been taken, with the offset sampler in place of the
// normal ADC handlers. A refused count or a stopped timer throws before the offsets are touched,
// and the refusal is answered in process_ascii_command().
void McConsole::adc_offsets() {
  print_offsets();
  unsigned long samples = 0;
  if (argc() >= 1) utils::sscanf(arg(1), samples);
  if (samples == 0) return;
  // The measurement refuses counts beyond its range and a stopped PWM timer with its reason.
  mc.adcAdapter().calibrate_phase_adc_offsets(samples);
  // Reached only when the calibration has succeeded, so the offsets printed next are the new ones.
  h.printf("offset recalibration (%d samples):", static_cast<int>(samples));
  print_offsets();
}

void McConsole::help() {
  for (const std::string_view line : kHelpLines) h.print(line);
}

}  // namespace vela
