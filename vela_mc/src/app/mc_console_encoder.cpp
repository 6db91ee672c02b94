// The console's position-sensor words: offset and ratio detection, iC-MU calibration, status
// and error reports and the fault-reporting flags.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app_utils/reflexio.h"
#include "mc_console.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/mc_calib.h"

namespace vela {
namespace {

using units::angle::degree_t;

// Raw-signal samples per turn of the iC-MU calibration run.
constexpr float kCalibrationSamplesPerTurn = 64.0f * 130.0f;
// Reverse-offset detections run the alignment this many steps when the host gives no count.
constexpr unsigned long kDefaultOffsetSteps = 400;

// One reported initialisation step: index selects an entry of the encoder's
// configuration_statuses, and format must hold exactly one %s, which encoder_init_status fills
// with OK or NOK.
struct status_line_t {
  std::size_t index;
  const char* format;
};
// The indices jump from 5 to 30, so a line's place in this table says nothing about which status
// entry it shows. The array size is written out, so an added line needs the 9 raised as well.
constexpr std::array<status_line_t, 9> kInitStatusLines{{
    {0, "Encoder revision: ......................... %s"},
    {1, "Bias current step: ........................ %s"},
    {2, "Rotative target type configured: .......... %s"},
    {3, "Target poles number set: .................. %s"},
    {4, "Encder output as absolute position mode: .. %s"},
    {5, "Automatic allowed: ........................ %s"},
    {30, "Errors accumulated status set: ............ %s"},
    {31, "CRC calculated with calibration parameters: %s"},
    {32, "Absolute interface reset: ................. %s"},
}};

// One bit of the iC-MU error word, counted from the least significant bit, with the text printed
// when that bit is set.
struct error_line_t {
  unsigned bit;
  std::string_view text;
};
// Table order is print order: bits 7 down to 0, then 12 down to 8. An error word of 0x0081 prints
// the CRC_ERROR line and then the CMD_EXE line. Bits 13 to 15 have no line, so a word with only
// those set prints just the heading.
constexpr std::array<error_line_t, 13> kErrorLines{{
    {7, "CRC_ERROR: Invalid check sum internal RAM"},
    {6, "EPR_ERROR: No EEPROM detected"},
    {5, "MT_ERROR: Multiturn communication error"},
    {4, "MT_CTR: Multiturn consistency error"},
    {3, "NON_CTR: Period consistency error"},
    {2, "FRQ_ABZ: Excessive signal frequency for ABZ-converter"},
    {1, "FRQ_CNV: Excessive signal frequency for internal 12 bit converter"},
    {0, "CMD_EXE: Command execution in progress"},
    {12, "STUP: Error occur during iC-MU start up"},
    {11, "AN_MAX: Nonius signal error (clipping)"},
    {10, "AN_MIN: Nonius signal error (poor level)"},
    {9, "AM_MAX: Master signal error (clipping)"},
    {8, "AM_MIN: Master signal error (poor level)"},
}};

}  // namespace

// Word 0 selects the steps: encoder_detect and the words starting with encoder_detect_set run the
// ratio and then the offset detection, encoder_detect_ratio runs only the first and
// encoder_detect_offset only the second. Only the set words write the result to the configuration.
void McConsole::encoder_detect() {
  const std::string_view word = p.words[0];
  // NaN stands for "not measured": after encoder_detect_ratio the offset is still NaN and is
  // printed that way.
  float ratio = std::numeric_limits<float>::quiet_NaN();
  degree_t offset(std::numeric_limits<float>::quiet_NaN());
  // No detection measures the reverse offset; it stays unknown, and so does the midpoint.
  const degree_t reverse_offset(std::numeric_limits<float>::quiet_NaN());
  if (!mc.encoder().is_configured()) h.printf("Encoder not enabled.\n");
  if (argc() < 1) {
    h.printf("This command requires one argument.\n");
    return;
  }
  const auto current = parsef<units::current::ampere_t>(1);
  // The range is tested in negated form so that a NaN current, for which both comparisons are
  // false, is refused too.
  if (!(current.value() > 0.0f && current <= mc.conf.phase_current_max)) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  foc_controller_t& foc = mc.foc_instance();
  const bool set = word.starts_with("encoder_detect_set");
  // The detections and the offset they set are one locked routine: no motion command between
  // them and one heartbeat window for all. A failure writes nothing: the configuration found
  // here is applied again, also over what a detection that succeeded left, and whether it
  // was stored stays as it was.
  const vela_mc_t::InputLock lock(mc);
  // This is a copy, taken under the lock and before the first detection, because the detections
  // may alter the live configuration that the failure path has to bring back.
  const vela_mc_conf_t found = mc.get_configuration();
  const bool found_dirty = mc.conf_dirty;
  bool ok = false;
  if (word == "encoder_detect" || word == "encoder_detect_ratio" || set) {
    ok = foc.encoder_detect_ratio(current, true, ratio);
  }
  if (word == "encoder_detect" || word == "encoder_detect_offset" || set) {
    // The default applies only when the current is the sole argument: "encoder_detect 5" gives
    // first = 400 and second = 0, while "encoder_detect 5 200 100" gives 200 and 100.
    unsigned long first = argc() == 1 ? kDefaultOffsetSteps : 0;
    unsigned long second = 0;
    if (argc() >= 2) utils::sscanf(arg(2), first);
    if (argc() >= 3) utils::sscanf(arg(3), second);
    // The offset word reports its own result: its ratio is the configured one.
    if (word == "encoder_detect_offset") {
      ratio = mc.encoder_e_ratio();
      ok = true;
    }
    // The offset search needs a valid ratio, so a failed ratio detection skips it through the
    // short circuit and ok stays false.
    ok = ok && foc.encoder_detect_offset(current, true, offset, ratio, first, second);
  }
  if (!ok) {
    // The old configuration is applied again only if something differs. The dirty flag is put back
    // after that call, so whatever the call does to the flag is overwritten.
    if (!reflexio::equal_values(mc.get_configuration(), found)) {
      mc.set_configuration(reflexio::reflexio_view<const vela_mc_conf_t>{{}, &found});
    }
    // What the detections changed and undid leaves nothing to store.
    mc.conf_dirty = found_dirty;
    return;
  }
  degree_t middle = reverse_offset;
  ::utils::normalize_sum(middle, offset, reverse_offset);
  middle = middle / 2.0f;
  // Only a complete success gets here, so a set word cannot store an offset that belongs to a
  // failed run.
  if (set) {
    vela_mc_conf_t& next = h.begin_configuration_change();
    next.encoder_e_offset = offset;
    // An unknown reverse offset leaves the configured one.
    if (std::isfinite(reverse_offset.value())) next.encoder_offset_reverse = reverse_offset;
    h.apply_configuration_change();
  }
  h.printf("Ratio     : %.2f", static_cast<double>(ratio));
  h.printf("Offset    : %.2f", static_cast<double>(offset.value()));
  h.printf("Offset rev: %.2f", static_cast<double>(reverse_offset.value()));
  h.printf("Offset mid: %.2f\n", static_cast<double>(middle.value()));
}

void McConsole::calibrate_icmu_encoder() {
  // Without an argument the run covers 3 turns, which is 3 * 8320 = 24960 samples; half a turn
  // gives 4160.
  const float turns = float_or(1, 3.0f);
  // The sample count must be a count the run can send: no negative, huge or unknown turns.
  const float count = std::trunc(turns * kCalibrationSamplesPerTurn);
  // This has to come before the cast, since converting a NaN or out-of-range float to an unsigned
  // integer is undefined in C++.
  if (!(count >= 0.0f && count <= static_cast<float>(mc_calib::kMaxRawSamples))) {
    h.printf("Invalid argument(s).\n");
    return;
  }
  const auto n = static_cast<std::uint32_t>(count);
  // Manual mode needs the exact word "manual" in second place, so the turns must be given as well;
  // anything else runs the automatic calibration.
  if (argc() < 2 || arg(2) != "manual") {
    h.print("Starting calibration in automatic mode");
    mc_calib::calibrate_encoder(n);
    return;
  }
  EncoderAdapter& encoder = mc.encoder();
  h.print("Entering in manual calibration mode");
  h.print("Raw data record will start in 3 seconds...");
  chThdSleepSeconds(1);
  h.print("2 seconds...");
  chThdSleepSeconds(1);
  h.print("1 seconds...");
  // The switch is made one second before sampling starts, so the encoder spends the last second of
  // the countdown in calibration mode.
  encoder.switch_to_calibration_mode();
  chThdSleepSeconds(1);
  h.print("Starting sampling");
  for (std::uint32_t i = 0; i < n; ++i) {
    // The pause sets the pace: 24960 samples take about 2.5 seconds at the least, plus the time
    // spent sending.
    chThdSleepMicroseconds(100);
    h.send_icmu_raw_data();
  }
  encoder.switch_to_normal_mode();
  h.print("End of sampling");
}

// Restarts the sensor from the configuration in use, so changed sensor settings can be taken up
// without a reboot.
void McConsole::encoder_reinit() {
  EncoderAdapter& encoder = mc.encoder();
  encoder.deinit();
  encoder.init(mc.conf.position_sensor, mc.conf.icmu_config);
}

void McConsole::encoder_status() {
  const EncoderAdapter& encoder = mc.encoder();
  h.printf("latest acquisition took: %.2f us", static_cast<double>(encoder.last_read_duration.value()));
  // The 64-bit counter is capped before it is narrowed for %d: 3000000000 errors print as
  // 2147483647 instead of a wrapped number.
  h.printf("SPI error counter: %d", static_cast<int>(std::min<std::uint64_t>(encoder.read_errors, INT32_MAX)));
  h.printf("Effective offset: %.2f deg", static_cast<double>(mc.foc_instance().sensor_e_offset.value()));
}

void McConsole::encoder_init_status() {
  h.print("IcHaus initialization status:");
  for (const status_line_t& line : kInitStatusLines) {
    // A status value of zero means the step succeeded; every other value is shown as NOK.
    const bool ok = static_cast<int>(mc.encoder().configuration_statuses[line.index]) == 0;
    h.printf(line.format, ok ? "OK" : "NOK");
  }
}

void McConsole::encoder_error_status() {
  h.print("iC-MU status:");
  // The word is read once, so the zero test and the printed lines describe the same value.
  const std::uint16_t errors = mc.encoder().icmu_error_word;
  if (errors == 0) {
    h.print("No icmu error");
    return;
  }
  for (const error_line_t& line : kErrorLines) {
    if ((errors >> line.bit) & 1u) h.print(line.text);
  }
}

void McConsole::encoder_reset_errors() {
  mc.encoder().reset_errors();
  h.print("Encoder_errors reset");
}

void McConsole::encoder_accumulated_mode() {
  EncoderAdapter& encoder = mc.encoder();
  if (argc() < 1) {
    h.printf("Accumulated mode is %s", encoder.accumulate_errors ? "set" : "cleared");
    return;
  }
  encoder.accumulate_errors = parsef<unsigned char>(1) != 0;
}

// Without an argument this only reports. With one it changes fault_reporting_off alone, so a
// selected nonius or relative check stays selected.
void McConsole::ignore_enc_fault() {
  EncoderAdapter& encoder = mc.encoder();
  if (argc() < 1) {
    h.printf("ENCODER mc_fault is %sraised upon encoder error.", encoder.fault_reporting_off ? "NOT " : "");
    return;
  }
  encoder.fault_reporting_off = parsef<unsigned char>(1) != 0;
}

// Switching this check on also turns fault reporting on and drops the relative check, as the two
// exclude each other. Switching it off silences reporting altogether; "ignore_enc_fault 0"
// afterwards turns reporting back on with neither check selected.
void McConsole::encoder_nonius_check() {
  EncoderAdapter& encoder = mc.encoder();
  if (argc() < 1) {
    h.print(encoder.nonius_check ? "NON_CTR error only raises an mc_fault" : "All iC-MU error raise an mc_fault");
    return;
  }
  const bool on = parsef<unsigned char>(1) != 0;
  encoder.fault_reporting_off = !on;
  encoder.nonius_check = on;
  encoder.relative_check = false;
  if (!on) h.print("mc_fault no longer raised upon icmu errors");
}

// Mirror of encoder_nonius_check for the signal-level errors: all three flags are written
// together, so an earlier nonius selection does not survive, even when the argument is 0.
void McConsole::encoder_relative_check() {
  EncoderAdapter& encoder = mc.encoder();
  if (argc() < 1) {
    h.print(encoder.relative_check ? "A[N|M]_[MIN|MAX] only raises an mc_fault" : "All iC-MU error raise an mc_fault");
    return;
  }
  const bool on = parsef<unsigned char>(1) != 0;
  encoder.fault_reporting_off = !on;
  encoder.nonius_check = false;
  encoder.relative_check = on;
  if (!on) h.print("mc_fault no longer raised upon icmu errors");
}

}  // namespace vela
