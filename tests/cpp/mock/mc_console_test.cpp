// The motor controller's text console on a running simulation: console input over USB, the
// exact text packets it answers, and what the words change on the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mc_console_exchange.h"
#include "mock/vela/can_bus.h"
#include "vela_mc/unique_id.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using namespace std::chrono_literals;

// Boots a simulated motor controller, sends console commands to it and compares the returned text
// packets word for word. Input takes one of two paths: console() and texts() send it over the
// simulated USB link and wait for the answer to end, while direct() runs the command on the
// simulation thread right after a prepare step. Device state is read or changed on that same
// thread through read() and on_thread(). The simulation is a fixture member, so commands within
// one test act on the same device and their order matters. SetUp must come first, since it boots
// the device and makes USB the reply link.
class McConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    // The boot has to come before the configuration is fetched. What is fetched is copied into
    // conf, so the changed timeout reaches the device only through set_configuration.
    boot(sim);
    // No host sends heartbeats here: the measurements must not stop on a heartbeat fault.
    vela::vela_mc_conf_t conf = *sim.get_mc_configuration();
    conf.heartbeat_timeout = units::time::millisecond_t(0.0f);
    sim.set_configuration(conf, false);
    // USB becomes the link replies go to, also for commands run directly on the device.
    console("echo");
  }

  // The console's answer to the input over USB (a failure when it does not end in time).
  ConsoleAnswer console(std::string_view input, std::chrono::microseconds limit = 120s) {
    ConsoleAnswer answer = console_exchange(sim, input, limit);
    // A cut-off answer is recorded as a non-fatal failure and the partial answer is still
    // returned. Callers therefore go on running and must check the size before they index into the
    // texts or call back().
    if (!answer.complete) ADD_FAILURE() << "no end of the answer to " << input;
    return answer;
  }
  // Drops every packet that is not text. A test that needs the binary packets, or a shorter time
  // limit, calls console() itself.
  Texts texts(std::string_view input) { return console(input).texts; }

  // Runs f on the simulation thread (the simulation holds afterwards).
  void on_thread(std::function<void()> f) { sim.run_custom_task("test", std::move(f), true, true); }
  // The console command run directly on the simulation thread after prepare, with nothing in
  // between; its texts.
  Texts direct(std::string_view command, std::function<void()> prepare = [] {}) {
    // Empties the USB queue first, because packets left from an earlier command would otherwise be
    // counted as part of this answer.
    take_usb_payloads(sim);
    // The lambda captures prepare and command by reference, and the answer is collected straight
    // afterwards, so this relies on on_thread returning only once the task has finished.
    on_thread([&] {
      prepare();
      vela::vela_mc.commandsHandler().process_ascii_command(command);
    });
    Texts answer;
    for (const Packet& packet : take_usb_payloads(sim)) {
      // A first byte of 21 marks a text packet. Other packets sent in the meantime are left out,
      // and at(0) throws on an empty packet instead of reading past its end.
      if (packet.at(0) == std::byte{21}) answer.push_back(text_of(packet));
    }
    return answer;
  }
  // Evaluates f on the simulation thread, so a value is not read while the control code is
  // changing it. The result is first value-initialized and then assigned, so f has to return by
  // value a type that can be default-constructed.
  template <class F>
  auto read(F f) {
    decltype(f()) value{};
    on_thread([&] { value = f(); });
    return value;
  }

  vela::MCSimulation sim{"console", vela::VelaModel_wrapper_t::VELA_K_110};
};

// Builds expected texts with the printf rules. The six doubles are always passed and printf
// ignores the surplus ones, so a format may use fewer, but each conversion in it must be a
// floating-point one. Output beyond 511 characters is cut.
std::string format(const char* format, double a, double b = 0, double c = 0, double d = 0, double e = 0,
                   double f = 0) {
  char text[512];
  std::snprintf(text, sizeof text, format, a, b, c, d, e, f);
  return text;
}

// Reads the one number that the scanf format describes. If the text does not match, the result
// stays NaN, and since comparisons such as greater-than or a range check are false for NaN, the
// caller's expectation fails without a separate check.
float number_after(const std::string& text, const char* format) {
  float value = std::nanf("");
  std::sscanf(text.c_str(), format, &value);
  return value;
}

// ---- Words with fixed answers, valid and refused arguments ------------------------------------------

struct Case {
  // Holds one or more commands separated by semicolons; their answers arrive in order in a single
  // list. It is only a view, so it must refer to text that outlives the case, such as a literal.
  std::string_view input;
  // An empty list is a real expectation: the input must produce no text at all.
  Texts answer;
};

TEST_F(McConsoleTest, AnswersEveryWordWithItsTexts) {
  // The rows share one device, so a row may depend on those before it. For instance,
  // ignore_enc_fault 1 leaves encoder faults ignored, then encoder_nonius_check 1 turns them on
  // again, encoder_relative_check 1 replaces the nonius choice, and encoder_nonius_check 0 brings
  // back the ignored state. A bare plot_hfi also depends on the value before it: it gives -1, then
  // 0, and 0 again after 5. Insert or move rows with that in mind.
  const std::vector<Case> cases{
      {"   ", {"No command received\n"}},
      {"echo", {"choe\n"}},
      {"echo hello world", {"hello"}},
      {"foc_state", {"foc_state: invalid command.\nType help for a command list\n"}},
      {"Echo", {"Echo: invalid command.\nType help for a command list\n"}},
      {"stop", {"Motor stopped\n"}},
      {"ram_profile", {"core free memory : 0 bytes\nheap fragments   : 0\nheap free total  : 0 bytes\n"}},
      {"beep 1000 50 2", {"invalid volume arg - must be in [0-1]\n"}},
      {"bip 440 300 -0.5", {"invalid volume arg - must be in [0-1]\n"}},
      {"bip 440 300 nan", {"invalid volume arg - must be in [0-1]\n"}},
      {"beep", {}},
      {"bip 880 10 abc", {}},
      {"chrono", {"missing argument (seconds)\n"}},
      {"chrono abc", {"internal time elapsed: 0.000s\n"}},
      {"fault", {"NoFault\n"}},
      {"faults", {"No faults since startup\n"}},
      {"faults 3", {"No faults since startup\n"}},
      {"encoder_reset_errors", {"Encoder_errors reset"}},
      {"encoder_accumulated_mode", {"Accumulated mode is cleared"}},
      {"encoder_accumulated_mode 1;encoder_accumulated_mode", {"Accumulated mode is set"}},
      {"encoder_accumulated_mode 0;encoder_accumulated_mode", {"Accumulated mode is cleared"}},
      {"ignore_enc_fault", {"ENCODER mc_fault is NOT raised upon encoder error."}},
      {"ignore_enc_fault 0;ignore_enc_fault", {"ENCODER mc_fault is raised upon encoder error."}},
      {"ignore_enc_fault 1;ignore_enc_fault", {"ENCODER mc_fault is NOT raised upon encoder error."}},
      {"encoder_nonius_check", {"All iC-MU error raise an mc_fault"}},
      {"encoder_nonius_check 1;encoder_nonius_check;ignore_enc_fault;encoder_relative_check",
       {"NON_CTR error only raises an mc_fault", "ENCODER mc_fault is raised upon encoder error.",
        "All iC-MU error raise an mc_fault"}},
      {"encoder_relative_check 1;encoder_relative_check;encoder_nonius_check;ignore_enc_fault",
       {"A[N|M]_[MIN|MAX] only raises an mc_fault", "All iC-MU error raise an mc_fault",
        "ENCODER mc_fault is raised upon encoder error."}},
      {"encoder_nonius_check 0;ignore_enc_fault;encoder_nonius_check",
       {"mc_fault no longer raised upon icmu errors", "ENCODER mc_fault is NOT raised upon encoder error.",
        "All iC-MU error raise an mc_fault"}},
      {"encoder_relative_check 0;encoder_relative_check",
       {"mc_fault no longer raised upon icmu errors", "All iC-MU error raise an mc_fault"}},
      {"plot_hfi;plot_hfi;plot_hfi 5;plot_hfi;plot_hfi x", {"plot hfi -1", "plot hfi 0", "plot hfi 5", "plot hfi 0", "plot hfi 0"}},
      {"multi_turn 1;multi_turn", {"multi_turn: 1\n"}},
      {"multi_turn abc;multi_turn", {"multi_turn: 0\n"}},
      {"measure_res", {"This command requires one argument.\n"}},
      {"measure_res 0", {"Invalid current argument\n"}},
      {"measure_res 1000", {"Invalid current argument\n"}},
      {"measure_res nan", {"Invalid current argument\n"}},
      {"measure_ind", {"This command requires one argument.\n"}},
      {"measure_ind 0.95", {"Invalid argument(s).\n"}},
      {"measure_ind abc", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage", {"This command requires one argument.\n"}},
      {"measure_flux_linkage 0.1 2", {"This command requires one argument.\n"}},
      {"measure_flux_linkage 0", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage_openloop 1 0.1 100 50", {"This command requires five arguments: curr, duty, erpm/s, R, L.\n"}},
      {"measure_flux_linkage_openloop 1 0.02 100 50 20", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage_openloop 0 0.1 100 50 20", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage_openloop 1000 0.1 100 50 20", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage_openloop 1 0.1 0 50 20", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage_openloop 1 0.1 100 -1 20", {"Invalid argument(s).\n"}},
      {"measure_flux_linkage_openloop 1 0.1 100 50 -1", {"Invalid argument(s).\n"}},
      {"openloop 1", {"This command requires two arguments.\n"}},
      {"openloop 1 2 3", {"This command requires two arguments.\n"}},
      {"openloop_duty 0.1", {"This command requires two arguments.\n"}},
      {"rotor_lock_openloop 1 90", {"This command requires two arguments.\n"}},
      {"can_init", {"missing controller_id arg"}},
      {"can_init 7", {"CAN periph initialized"}},
      {"encoder_detect", {"This command requires one argument.\n"}},
      {"encoder_detect 0", {"Invalid argument(s).\n"}},
      {"encoder_detect_ratio 1000", {"Invalid argument(s).\n"}},
      {"encoder_detect_whatever 1", {}},
      {"encoder_reinit", {}},
      {"track_hfi 5000000", {"sample count 5000000 out of range"}},
      {"adc_offsets", {"current offsets: 2047 2047 2047\n", "voltage offsets: 0 0 0\n"}},
      {"deactivate_motor_model", {"virtual motor disconnected\n"}},
      {"deactivate_motor_model;deactivate_motor_model;vbus",
       {"virtual motor disconnected\n", "virtual motor disconnected\n", "Input voltage: 48.01V\n"}},
  };
  for (const Case& c : cases) {
    // All rows go through the same assertion, so the trace is what names the failing input.
    SCOPED_TRACE(c.input);
    // The comparison covers the number of packets, their order and their trailing newlines. Some
    // answers end in a newline and others do not, and both forms are fixed here.
    EXPECT_EQ(texts(c.input), c.answer);
  }
}

// Arguments that would hang the link thread or convert out of range are refused with the
// word's usage or error text, and nothing runs.
TEST_F(McConsoleTest, RefusesUnboundedArguments) {
  // NaN has its own rows because every ordered comparison with it is false, so a check that only
  // looks for too small or too large lets it through. The id 256 is the first that no longer fits
  // in eight bits, where it would turn into 0. The long adc_offsets count saturates at
  // 18446744073709551615, the largest 64-bit value, and it is this value that the refusal prints.
  const std::vector<Case> cases{
      {"chrono -5", {"missing argument (seconds)\n"}},
      {"chrono nan", {"missing argument (seconds)\n"}},
      {"chrono inf", {"missing argument (seconds)\n"}},
      {"chrono 1e30", {"missing argument (seconds)\n"}},
      {"chrono 3601", {"missing argument (seconds)\n"}},
      {"calibrate_icmu_encoder -1", {"Invalid argument(s).\n"}},
      {"calibrate_icmu_encoder nan manual", {"Invalid argument(s).\n"}},
      {"calibrate_icmu_encoder 1e9 manual", {"Invalid argument(s).\n"}},
      {"can_init -1", {"missing controller_id arg"}},
      {"can_init 256", {"missing controller_id arg"}},
      {"can_init 99999999999999999999", {"missing controller_id arg"}},
      {"openloop nan 100", {"Invalid argument(s).\n"}},
      {"openloop_duty 0.1 inf", {"Invalid argument(s).\n"}},
      {"rotor_lock_openloop nan 90 0", {"Invalid argument(s).\n"}},
      {"activate_motor_model 0 0 24", {"Invalid argument(s).\n"}},
      {"activate_motor_model nan", {"Invalid argument(s).\n"}},
      {"activate_motor_model 0 0.0001 -24", {"Invalid argument(s).\n"}},
      {"adc_offsets 99999999999999999999999",
       {"current offsets: 2047 2047 2047\n", "voltage offsets: 0 0 0\n",
        "offset calibration takes 1 to 500000 samples, not 18446744073709551615\n"}},
      // A negative count reads 0 rather than wrapping around to a huge one: no recalibration.
      {"adc_offsets -1", {"current offsets: 2047 2047 2047\n", "voltage offsets: 0 0 0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(texts(c.input), c.answer);
  }
  EXPECT_FALSE(read([] { return vela::vela_mc.motor_model_connected(); })) << "no model with a refused environment";
  // One of the refused rows carries a supply of -24, so an unchanged 48 shows that a refusal does
  // not leave part of its arguments behind.
  EXPECT_EQ(read([] { return vela::vela_mc.motor_model().env.v_supply.value(); }), 48.0f) << "nothing applied";
}

// The wording of the refusal is left open here. What counts is that some text comes, that the
// answer ends in time and that the controller is back in mode None, which means that no
// measurement is still driving the motor.
TEST_F(McConsoleTest, NegativeAndHugeSampleCountsAreRefusedByTheMeasurement) {
  for (const std::string_view input : {"measure_res 1 -5", "measure_res 1 99999999999999999999", "measure_ind 0.1 -1"}) {
    SCOPED_TRACE(input);
    // The limit is far below the usual 120 s, so a negative count taken as a huge one would run
    // into it and be reported by console().
    const ConsoleAnswer answer = console(input, 5s);
    ASSERT_FALSE(answer.texts.empty());
    EXPECT_EQ(read([] { return vela::vela_mc.get_controller().get_control_mode(); }),
              vela::ControlMode_wrapper_t::None);
  }
}

TEST_F(McConsoleTest, HelpListsItsLinesInOrder) {
  const Texts expected{"Valid commands are:",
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
  // Checks the expected list itself before it is used. Two adjacent string literals with a
  // forgotten comma are silently joined into one by C++, and this catches that apart from a change
  // on the device.
  ASSERT_EQ(expected.size(), 49u);
  EXPECT_EQ(texts("help"), expected);
}

// ---- Readings ---------------------------------------------------------------------------------------

TEST_F(McConsoleTest, ReadingsPrintTheApplicationsValues) {
  // Snapshot of what the device held while it printed. The eight floats are filled by position, so
  // their order must match the initializer in the task below; a swap would still compile.
  struct values_t {
    vela::vela_mc_conf_t conf;
    vela::current_limits_t limits;
    float adc_us, tim_us, isr_us, mcu, motor, board, e_speed, bus;
  };
  // Read and printed in one task, so the values cannot move in between.
  values_t v{};
  // The prepare step takes the snapshot and runs four commands itself, and direct() then adds
  // limits as the last one. The texts thus come as isr_profile, three for temp, e_speed, vbus and
  // limits, which is why answer.back() is the limits text.
  const Texts answer = direct("limits", [&] {
    auto& mc = vela::vela_mc;
    v = {mc.conf, mc.current_limits(), mc.get_last_adc_meas_duration().value(), mc.get_last_tim_update_duration().value(),
         mc.get_last_adc_isr_duration().value(), mc.temp_mcu_filtered().value(), mc.temp_motor_filtered().value(),
         mc.temp_fet_filtered().value(), mc.get_e_speed().value(), mc.get_bus_voltage().value()};
    mc.commandsHandler().process_ascii_command("isr_profile");
    mc.commandsHandler().process_ascii_command("temp");
    mc.commandsHandler().process_ascii_command("e_speed");
    mc.commandsHandler().process_ascii_command("vbus");
  });
  const Texts expected{
      "ADC sampling duration     : " + format("%.3f", v.adc_us) + " us\nPWM update duration       : " +
          format("%.3f", v.tim_us) + " us\nControl ISR total duration: " + format("%.3f", v.isr_us) + " us\n",
      format("MCU temperature  : %.2f C", v.mcu),
      format("Motor temperature: %.2f C", v.motor),
      format("Board temperature: %.2f C", v.board),
      format("Electrical speed: %.2f rpm\n", v.e_speed),
      format("Input voltage: %.2fV\n", v.bus),
      format("motor temperature: %.2f C\nboard temperature: %.2f C\nmin/max phase current: %.2f/%.2f A\n"
             "min/max bus current: %.2f/%.2f A\n",
             v.conf.motor_temp_limit_hard.value(), v.conf.board_temp_limit_hard.value(), v.limits.phase_min.value(),
             v.limits.phase_max.value(), v.limits.supply_min.value(), v.limits.supply_max.value())};
  EXPECT_EQ(answer, expected);
  EXPECT_NEAR(v.bus, 48.0f, 0.5f) << "the simulated supply";
  // The expected list above is built from the device's own values and would agree with wrong
  // limits too. These literals pin the actual numbers for this model.
  EXPECT_EQ(answer.back(), "motor temperature: 90.00 C\nboard temperature: 90.00 C\nmin/max phase current: -6.80/6.80 A\n"
                           "min/max bus current: -3.12/3.12 A\n");
}

TEST_F(McConsoleTest, AdcPrintsTheInputAndReferenceVoltages) {
  const Texts answer = texts("adc");
  ASSERT_EQ(answer.size(), 3u);
  float input = 0.0f;
  // The bus voltage is a measured value, so it is parsed and compared with a tolerance of half a
  // volt instead of as exact text.
  ASSERT_EQ(std::sscanf(answer[0].c_str(), "Input voltage: %f", &input), 1) << answer[0];
  EXPECT_NEAR(input, 48.0f, 0.5f);
  EXPECT_EQ(answer[1], "vrefint      : 3.3000");
  // The simulated board leaves the third ADC's third channel at 0.
  EXPECT_EQ(answer[2], "vrefext      : inf\n");
}

TEST_F(McConsoleTest, HardwareStatusNamesTheBuildAndTheUniqueId) {
  std::array<std::uint8_t, 12> id{};
  // The id is copied on the simulation thread into a local array, so the formatting below no
  // longer touches device memory. The unique id of an STM32 has 96 bits, hence 12 bytes.
  on_thread([&] { std::copy_n(hw::getSTM32_UUID(), 12, id.begin()); });
  char uuid[64];
  // Each byte gives two upper-case hex digits with leading zeros. The text needs 6 + 12 * 3 - 1 =
  // 41 characters, so it fits in the buffer.
  std::snprintf(uuid, sizeof uuid, "UUID: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11]);
  EXPECT_EQ(texts("hw_status"),
            (Texts{"Hardware: vela_mc-2023.3.0-h725-vela.v0.6_B_A1", "Compiler: GCC10.2.1", uuid, " "}));
}

TEST_F(McConsoleTest, CpuProfileListsEveryFirmwareThread) {
  const Texts answer = texts("cpu_profile");
  // Two heading lines and the empty closing text make three, so four is the smallest answer that
  // lists a thread.
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(answer[0], " address    stack prio refs     state               name     time");
  EXPECT_EQ(answer[1], std::string(65, '-'));
  EXPECT_EQ(answer.back(), "");
  std::vector<std::string> names;
  // Starts after the two heading lines and stops before the empty last text. Writing the bound as
  // i + 1 < size avoids a subtraction that would wrap around on an empty list.
  for (std::size_t i = 2; i + 1 < answer.size(); ++i) {
    char state[16] = {}, name[32] = {};
    unsigned address = 0, stack = 0, prio = 0, refs = 0;
    unsigned long time = 0;
    // The widths in the format keep the strings inside their buffers: at most 9 characters plus
    // the terminator go into state[16], and 18 plus the terminator into name[32]. All seven
    // columns must convert, so a name that contains a blank or is longer than its column breaks
    // the row and shows up here.
    ASSERT_EQ(std::sscanf(answer[i].c_str(), "%8x %8x %4u %4u %9s %18s %8lu", &address, &stack, &prio, &refs, state,
                          name, &time),
              7)
        << answer[i];
    EXPECT_STREQ(state, "READY");
    names.emplace_back(name);
  }
  // Only these names have to be present. Their order and further threads do not matter, so a new
  // firmware thread does not break the test.
  for (const char* thread : {"usb::process", "control::foc", "control::checks", "control::feed", "comm::leds"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), thread), names.end()) << thread;
  }
}

TEST_F(McConsoleTest, StatusPrintersAnswerThroughTheConsole) {
  const Texts comm = texts("comm");
  // Calling back() or front() on an empty vector is undefined, so each answer's size is asserted
  // before its ends are looked at.
  ASSERT_FALSE(comm.empty());
  EXPECT_EQ(comm.back(), "CAN rx_multi_frame_drop_count: 0");
  const Texts tim = texts("tim");
  ASSERT_FALSE(tim.empty());
  // Comparing rfind(prefix, 0) with 0 is a starts-with test: the search may only match at position
  // 0. The rest of the line holds timer settings that are not fixed here.
  EXPECT_EQ(tim[0].rfind("Top          :", 0), 0u) << tim[0];
  const Texts control = texts("control_state");
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control.front().rfind("mod d:", 0), 0u) << control.front();
  EXPECT_EQ(control.back(), " ");
}

// ---- Uptime and faults ------------------------------------------------------------------------------

TEST_F(McConsoleTest, UptimeIsTheSimulatedTimeSinceStart) {
  sim.run(3s);
  float uptime = 0.0f;
  // The uptime is read in the same task that prints it, so the clock cannot advance between the
  // two and the comparison can be exact to the millisecond.
  const Texts answer = direct("uptime", [&] { uptime = vela::vela_mc.get_uptime().value(); });
  ASSERT_EQ(answer.size(), 1u);
  int d = -1, h = -1, m = -1, s = -1, ms = -1;
  // The %d conversion skips leading blanks, so the padded fields parse as they stand.
  ASSERT_EQ(std::sscanf(answer[0].c_str(), "%dd%dh%dm%ds%d", &d, &h, &m, &s, &ms), 5) << answer[0];
  // Puts the fields back together as milliseconds: 0d 0h 0m 3s 5 gives 3 * 1000 + 5 = 3005. The
  // cast cuts off fractions of a millisecond, as the printed text is expected to do.
  EXPECT_EQ(((d * 24 + h) * 60 + m) * 60 * 1000 + s * 1000 + ms, static_cast<int>(uptime * 1000.0f));
  EXPECT_GE(uptime, 3.0f);
  // The ninth character is the blank in front of a one-digit second, so this holds only while the
  // uptime is below ten seconds.
  EXPECT_EQ(answer[0].substr(0, 9), "0d 0h 0m ") << "blank-padded fields";
}

// Builds a history entry in which only the type and time vary. The other values must stay in step
// with fault_texts, which spells out how they are printed. All of them are exact in binary, so
// their rounding does not depend on float error.
vela::fault_context_t fault_at(vela::FaultType type, float seconds) {
  vela::fault_context_t entry;
  entry.fault = type;
  entry.time = units::time::second_t(seconds);
  entry.current = units::current::ampere_t(1.25f);
  entry.current_filtered = units::current::ampere_t(-2.0f);
  entry.bus_voltage = units::voltage::volt_t(47.125f);
  entry.dutycycle = units::dutycycle_dim::dutycycle_t(0.5f);
  entry.e_speed = units::angular_velocity::rpm_t(1200.5f);
  entry.cycles_running = 42;
  entry.board_temp = units::temperature::celsius_t(30.5f);
  entry.drv8353_fault1 = 0x1A;
  entry.drv8353_fault2 = 0xBEEF;
  return entry;
}

// The nine texts that every entry made by fault_at prints. Halfway values round to the even digit,
// so 1.25 A shows as 1.2 and 47.125 V as 47.12. The blank text that closes an entry and the extra
// DRV line of a PowerStage fault are added by the caller.
Texts fault_texts(const std::string& time, const std::string& name) {
  return {time,
          "Fault            : " + name,
          "Motor Current    : 1.2 A",
          "Motor Curr filt. : -2.0 A",
          "Bus Voltage      : 47.12 V",
          "Dutycycle        : 50.000 %",
          "e_speed          : 1200.5 erpm",
          "Cycles running   : 42",
          "Board temp       : 30.50 C"};
}

TEST_F(McConsoleTest, FaultsListTheHeldEntriesOldestFirst) {
  // Returns a task that appends the entries to the device's history. It holds its own copy of
  // them, so it can run later on the simulation thread. next_entry() hands out the slot to fill,
  // so each call uses up one place in the ring.
  const auto record = [](std::vector<vela::fault_context_t> entries) {
    return [entries] {
      for (const auto& entry : entries) vela::vela_mc.fault_history.next_entry() = entry;
    };
  };
  using F = vela::FaultType_wrapper_t;
  Texts expected{"Faults since startup:\n"};
  // The times show the split into fields: 3661.25 s is 1 h, 1 min, 1 s and 250 ms, and 90061.5 s
  // is one day of 86400 s plus 3661.5 s.
  for (Texts part : {fault_texts("0d 1h 1m 1s250", "OverVoltage"), fault_texts("1d 1h 1m 1s500", "PowerStage")}) {
    expected.insert(expected.end(), part.begin(), part.end());
    // The driver's fault registers are listed for PowerStage only, and as four hex digits, so 0x1A
    // appears as 0x001A.
    if (part[1].ends_with("PowerStage")) expected.push_back("DRV faults 1: 0x001A 2: 0xBEEF");
    expected.push_back("");
  }
  EXPECT_EQ(direct("faults", record({fault_at(F::OverVoltage, 3661.25f), fault_at(F::PowerStage, 90061.5f)})),
            expected);

  // 30 recorded: the ring holds the last 25, and a limit lists the newest of those.
  std::vector<vela::fault_context_t> more;
  // Adds 28 entries to the two already recorded, which makes 30. The ring drops the oldest five,
  // namely the first two and those for 2, 3 and 4 s, so the oldest one left is at 5 s. Even
  // seconds are Encoder faults and odd ones Heartbeat.
  for (int i = 2; i < 30; ++i) more.push_back(fault_at(i % 2 == 0 ? F::Encoder : F::Heartbeat, static_cast<float>(i)));
  on_thread(record(more));
  Texts two{"Faults since startup:\n"};
  // A limit selects the newest entries but still prints them oldest first, so 28 s comes before 29
  // s.
  for (const auto& [time, name] : {std::pair{"0d 0h 0m28s  0", "Encoder"}, std::pair{"0d 0h 0m29s  0", "Heartbeat"}}) {
    const Texts part = fault_texts(time, name);
    two.insert(two.end(), part.begin(), part.end());
    two.push_back("");
  }
  EXPECT_EQ(texts("faults 2"), two);
  const Texts all = texts("faults");
  // Every entry takes ten texts, nine of data and a blank one, after the single heading. The
  // PowerStage entry with its additional line has already left the ring.
  ASSERT_EQ(all.size(), 1u + 25u * 10u) << "25 entries, none a PowerStage";
  EXPECT_EQ(all[1], "0d 0h 0m 5s  0") << "the oldest held entry";
  // With faults on record, a limit of 0 prints only the heading. The text "No faults since
  // startup" belongs to an empty history.
  EXPECT_EQ(texts("faults 0"), Texts{"Faults since startup:\n"});
  EXPECT_EQ(texts("faults x"), all) << "no number keeps the default";
}

TEST_F(McConsoleTest, FaultTimesOutOfRangeStayReadable) {
  using F = vela::FaultType_wrapper_t;
  const Texts answer = direct("faults", [] {
    // A negative time, NaN and a time far beyond any integer count are recorded in turn.
    // Converting the last two to an integer without a check would be undefined in C++, so the
    // printer has to limit them first.
    for (float t : {-1.0f, std::nanf(""), 1e30f}) vela::vela_mc.fault_history.next_entry() = fault_at(F::Watchdog, t);
  });
  // One heading plus three entries of ten texts gives 31, which puts the time lines at 1, 11 and
  // 21.
  ASSERT_EQ(answer.size(), 31u);
  EXPECT_EQ(answer[1], "0d 0h 0m 0s  0");
  EXPECT_EQ(answer[11], "0d 0h 0m 0s  0");
  // 11574074 days are 999999993600 s, and 1h46m40s adds 6400 s, so the time is held at exactly
  // 10^12 seconds.
  EXPECT_EQ(answer[21], "11574074d 1h46m40s  0") << "held at the largest count";
}

TEST_F(McConsoleTest, FaultNamesTheActiveFault) {
  sim.force_fault(vela::FaultType_wrapper_t::OverCurrent);
  // Gives the firmware simulated time to act on the forced fault before the console is asked about
  // it.
  sim.run(1ms);
  EXPECT_EQ(texts("fault"), Texts{"OverCurrent\n"});
  const Texts faults = texts("faults");
  ASSERT_GE(faults.size(), 3u);
  // Text 0 is the heading and text 1 the time, so the first entry's fault name is text 2.
  EXPECT_EQ(faults[2], "Fault            : OverCurrent");
}

// ---- Timing -------------------------------------------------------------------------------------

TEST_F(McConsoleTest, ChronoSleepsWholeSecondsOfSimulatedTime) {
  // The simulated clock is compared as well as the text. The upper bound of 1900 ms shows that the
  // fraction of 1.9 is really not slept, not merely left out of the printed number.
  const auto before = sim.simulated_time();
  EXPECT_EQ(texts("chrono 1.9"), Texts{"internal time elapsed: 1.000s\n"});
  EXPECT_GE(sim.simulated_time() - before, 1s);
  EXPECT_LT(sim.simulated_time() - before, 1900ms);
}

// The sleeping link holds only itself: CAN answers meanwhile, and the chrono's answer still
// goes back over USB, where it was asked.
TEST(McConsoleLinks, ALongCommandHoldsOnlyItsOwnLink) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  conf.can_bus_id = 5;  // the board's own endpoint is node 1
  // The CAN id has to be in the configuration the simulation is constructed with, so this test
  // builds its own simulation instead of using the fixture.
  vela::MCSimulation sim("m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), conf);
  boot(sim);
  sim.plug_can();
  sim.run(5ms);
  take_usb_payloads(sim);
  sim.send_to_vela_USB(text_packet("chrono 2"), false);
  // Lets the chrono command start and block its link before anything is sent over CAN.
  sim.run(100ms);
  sim.get_can_bus()->clear_history(0);
  sim.run_custom_task("endpoint", [&] { sim.get_can_endpoint().send_buffer(5, text_packet("echo over_can")); }, true,
                      true);
  // Only about 200 ms of the two seconds have passed after this run, so a text that has arrived
  // over CAN by now cannot have waited for the chrono.
  sim.run(100ms);
  sim.process_can();
  std::vector<std::string> over_can;
  for (const Packet& packet : sim.received_can_packets()) {
    if (packet.at(0) == std::byte{21}) over_can.push_back(text_of(packet));
  }
  EXPECT_EQ(over_can, std::vector<std::string>{"over_can"}) << "answered before the chrono ends";
  // Together with the 200 ms before, this takes the clock past the end of the chrono.
  sim.run(2s);
  std::vector<std::string> usb;
  for (const Packet& packet : take_usb_payloads(sim)) {
    if (packet.at(0) == std::byte{21}) usb.push_back(text_of(packet));
  }
  EXPECT_EQ(usb, std::vector<std::string>{"internal time elapsed: 2.000s\n"}) << "back on the asking link";
  sim.process_can();
  std::size_t texts_over_can = 0;
  for (const Packet& packet : sim.received_can_packets()) texts_over_can += packet.at(0) == std::byte{21} ? 1 : 0;
  // The earlier echo answer is still among the received packets. A count of one therefore means
  // that the chrono's text was not sent to CAN as well, although CAN was the last link to ask
  // something.
  EXPECT_EQ(texts_over_can, 1u);
}

// ---- Position sensor -----------------------------------------------------------------------------

TEST_F(McConsoleTest, EncoderStatusTexts) {
  const Texts status = texts("encoder_status");
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].rfind("latest acquisition took: ", 0), 0u);
  EXPECT_EQ(status[1], "SPI error counter: 0");
  EXPECT_EQ(status[2], "Effective offset: 0.00 deg");

  const Texts init = texts("encoder_init_status");
  ASSERT_EQ(init.size(), 10u);
  EXPECT_EQ(init[0], "IcHaus initialization status:");
  EXPECT_EQ(init[1], "Encoder revision: ......................... OK");
  EXPECT_EQ(init[9], "Absolute interface reset: ................. OK");

  // Marks two statuses as failed in the same task that prints them, so nothing can rewrite them in
  // between. Status 31 belongs to the CRC line at text 8, while status 6 has no line, so exactly
  // one NOK is expected.
  const Texts nok = direct("encoder_init_status", [] {
    vela::vela_mc.encoder().configuration_statuses[31] = icmu::fctStatus::Failed;
    vela::vela_mc.encoder().configuration_statuses[6] = icmu::fctStatus::Failed;
  });
  ASSERT_EQ(nok.size(), 10u);
  EXPECT_EQ(nok[8], "CRC calculated with calibration parameters: NOK");
  EXPECT_EQ(std::count_if(nok.begin(), nok.end(), [](const std::string& t) { return t.ends_with("NOK"); }), 1)
      << "status 6 is not listed";
}

TEST_F(McConsoleTest, EncoderErrorStatusNamesTheSetBitsInOrder) {
  // Makes a prepare step that puts the given word in place of the sensor's last one. The inner
  // lambda copies the word, as it runs after with_word has returned.
  const auto with_word = [](std::uint16_t word) { return [word] { vela::vela_mc.encoder().icmu_error_word = word; }; };
  EXPECT_EQ(direct("encoder_error_status", with_word(0)), (Texts{"iC-MU status:", "No icmu error"}));
  // 0x0180 has bits 7 and 8 set, which gives two texts after the heading.
  EXPECT_EQ(direct("encoder_error_status", with_word(0x0180)),
            (Texts{"iC-MU status:", "CRC_ERROR: Invalid check sum internal RAM", "AM_MIN: Master signal error (poor level)"}));
  const Texts all = direct("encoder_error_status", with_word(0xFFFF));
  // Thirteen reported bits, 0 to 12, plus the heading make 14 texts.
  ASSERT_EQ(all.size(), 14u) << "bits 13 to 15 are not reported";
  EXPECT_EQ(all[8], "CMD_EXE: Command execution in progress");
  EXPECT_EQ(all[9], "STUP: Error occur during iC-MU start up");
}

TEST_F(McConsoleTest, EncoderDetectReportsRatioAndOffset) {
  const Texts answer = texts("encoder_detect 1");
  ASSERT_GE(answer.size(), 4u);
  // The result is always the last four texts, so it is taken from the end, and whatever the
  // detection prints on its way does not matter.
  const Texts tail(answer.end() - 4, answer.end());
  EXPECT_EQ(tail[0], "Ratio     : 1.00") << "the simulated sensor turns with the field";
  const float offset = number_after(tail[1], "Offset    : %f");
  EXPECT_TRUE(offset >= 0.0f && offset < 360.0f) << tail[1];
  EXPECT_EQ(tail[2], "Offset rev: nan") << "no reverse offset is measured";
  EXPECT_EQ(tail[3], "Offset mid: nan\n");
  EXPECT_EQ(read([] { return vela::vela_mc.conf.encoder_e_offset.value(); }), 0.0f) << "not applied";
}

TEST_F(McConsoleTest, EncoderDetectSetAppliesTheOffsetWithoutStoringIt) {
  const Texts answer = texts("encoder_detect_set 1");
  ASSERT_GE(answer.size(), 4u);
  const float offset = number_after(answer[answer.size() - 3], "Offset    : %f");
  // The offset is printed with two decimals, so the parsed number can differ from the applied one
  // by up to half of the last digit, 0.005.
  EXPECT_NEAR(read([] { return vela::vela_mc.conf.encoder_e_offset.value(); }), offset, 0.005f);
  EXPECT_EQ(read([] { return vela::vela_mc.conf.encoder_offset_reverse.value(); }), 0.0f)
      << "no reverse offset measured";
  // read_configuration may report that there is nothing to read; the && then gives false without
  // looking at the struct. Both no stored configuration and a stored offset of 0 thus count as not
  // stored.
  EXPECT_FALSE(read([] {
    vela::vela_mc_conf_t stored;
    return vela::vela_mc.read_configuration(stored) && stored.encoder_e_offset.value() != 0.0f;
  }));
}

TEST_F(McConsoleTest, EncoderDetectOffsetReportsWithTheConfiguredRatio) {
  const float ratio = read([] { return vela::vela_mc.encoder_e_ratio(); });
  const Texts answer = texts("encoder_detect_offset 1");
  ASSERT_GE(answer.size(), 4u);
  // The ratio line must repeat the value read before the command, since this word measures only
  // the offset.
  EXPECT_EQ(answer[answer.size() - 4], format("Ratio     : %.2f", ratio));
  const float offset = number_after(answer[answer.size() - 3], "Offset    : %f");
  EXPECT_TRUE(offset >= 0.0f && offset < 360.0f) << answer[answer.size() - 3];
}

TEST_F(McConsoleTest, EncoderDetectWithoutSensorSaysSo) {
  vela::vela_mc_conf_t conf = *sim.get_mc_configuration();
  conf.position_sensor = vela::sensor_port_mode_wrapper_t::Sensorless;
  sim.set_configuration(conf, false);
  // A missing sensor does not end the command early: its message comes first and the argument is
  // still checked afterwards.
  EXPECT_EQ(texts("encoder_detect"), (Texts{"Encoder not enabled.\n", "This command requires one argument.\n"}));
  EXPECT_EQ(texts("encoder_reinit;encoder_detect 0"), (Texts{"Encoder not enabled.\n", "Invalid argument(s).\n"}));
}

TEST_F(McConsoleTest, ManualIcmuCalibrationStreamsRawSamples) {
  // Uses console() because the raw samples arrive as packets that are not text and that texts()
  // would drop.
  const ConsoleAnswer answer = console("calibrate_icmu_encoder 0.001 manual");
  EXPECT_EQ(answer.texts, (Texts{"Entering in manual calibration mode", "Raw data record will start in 3 seconds...",
                                 "2 seconds...", "1 seconds...", "Starting sampling", "End of sampling"}));
  ASSERT_EQ(answer.others.size(), 8u) << "0.001 turns: 8 samples";
  for (const Packet& packet : answer.others) {
    EXPECT_EQ(packet.at(0), std::byte{248});
    // One identifying byte followed by four bytes of data.
    EXPECT_EQ(packet.size(), 5u);
  }
}

TEST_F(McConsoleTest, AutomaticIcmuCalibrationAnnouncesItself) {
  const Texts answer = texts("calibrate_icmu_encoder 0.001");
  ASSERT_FALSE(answer.empty());
  // Only the announcement is fixed; how the calibration goes on and ends is left open.
  EXPECT_EQ(answer[0], "Starting calibration in automatic mode");
}

// ---- Measurements -------------------------------------------------------------------------------

TEST_F(McConsoleTest, MeasurementsReportTheirResults) {
  const Texts res = texts("measure_res 2");
  ASSERT_FALSE(res.empty());
  // The result is the last text, and any before it are progress. A text that does not match or
  // holds nan leaves NaN here, which fails the comparison.
  EXPECT_GT(number_after(res.back(), "Measured R: %f"), 0.0f) << res.back();

  const Texts ind = texts("measure_ind 0.2 20");
  ASSERT_FALSE(ind.empty());
  float l = 0, diff = 0, current = 0;
  // All three numbers must parse, but only the inductance and the current have to be positive. No
  // sign is required of the difference.
  ASSERT_EQ(std::sscanf(ind.back().c_str(), "Inductance: %f uH, lq_ld_diff: %f uH (%f A)\n", &l, &diff, &current), 3)
      << ind.back();
  EXPECT_GT(l, 0.0f);
  EXPECT_GT(current, 0.0f);

  // The combined search's fixed gains are too slow for this motor's winding: it fails, and
  // says so instead of printing NaN as a result.
  const Texts both = texts("measure_res_ind");
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.back(), "Measurement failed\n");
  for (const std::string& text : both) EXPECT_EQ(text.find("nan"), std::string::npos) << text;

  const Texts flux = texts("measure_flux_linkage 0.1");
  ASSERT_FALSE(flux.empty());
  EXPECT_GT(number_after(flux.back(), "Flux linkage: %f mWb\n"), 0.0f) << flux.back();
}

TEST_F(McConsoleTest, OpenLoopFluxLinkageReportsAllThreeResults) {
  const Texts answer = texts("measure_flux_linkage_openloop 2 0.3 2000 300 100");
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer[0], "Measuring flux linkage...");
  // Either outcome is accepted. The numbers are checked only if the detection reports success, so
  // a pass means that the answer is well formed, not that a flux linkage was found.
  if (answer.back() != "Detection failed\n") {
    float linkage = 0, undriven = 0;
    int samples = -1;
    ASSERT_EQ(std::sscanf(answer.back().c_str(),
                          "Flux linkage            : %f mWb\nFlux Linkage (undriven) : %f mWb\nUndriven samples        : %d\n",
                          &linkage, &undriven, &samples),
              3)
        << answer.back();
    EXPECT_GT(linkage, 0.0f);
  }
}

// ---- Motion words and the virtual motor ---------------------------------------------------------

TEST_F(McConsoleTest, VirtualMotorTurnsUnderAnOpenLoopCommand) {
  // A fourth argument brings a warning, yet the first three are still applied and the motor is
  // connected.
  EXPECT_EQ(texts("activate_motor_model 0.5 0.0001 24 1"),
            (Texts{"expects at most 3 arguments", "virtual motor connected"}));
  const auto env = read([] { return vela::vela_mc.motor_model().env; });
  EXPECT_FLOAT_EQ(env.external_load.value(), 0.5f);
  // The inertia field holds the argument times ten million: 0.0001 becomes 1000.
  EXPECT_FLOAT_EQ(env.inertia.value(), 1000.0f);
  EXPECT_FLOAT_EQ(env.v_supply.value(), 24.0f);
  EXPECT_TRUE(read([] { return vela::vela_mc.motor_model_connected(); }));

  // Activates the model again while it is connected, this time with a load of 0, so that the load
  // of 0.5 from above does not hold back the open-loop turn.
  EXPECT_EQ(texts("activate_motor_model 0"), Texts{"virtual motor connected"});
  const float start = read([] { return vela::vela_mc.motor_model().get_phase().value(); });
  EXPECT_EQ(texts("openloop 3 600"), Texts{});
  sim.run(200ms);
  EXPECT_EQ(read([] { return vela::vela_mc.get_controller().get_control_mode(); }),
            vela::ControlMode_wrapper_t::Openloop);
  // The bound is a sixth of the commanded 600, and the sign is ignored. The test asks whether the
  // rotor moves, not whether it has settled at the commanded speed.
  EXPECT_GT(std::fabs(read([] { return vela::vela_mc.motor_model().get_e_speed().value(); })), 100.0f)
      << "the virtual motor turns";
  EXPECT_NE(read([] { return vela::vela_mc.motor_model().get_phase().value(); }), start);
  EXPECT_EQ(texts("stop"), Texts{"Motor stopped\n"});
  EXPECT_EQ(texts("deactivate_motor_model"), Texts{"virtual motor disconnected\n"});
  EXPECT_FALSE(read([] { return vela::vela_mc.motor_model_connected(); }));
}

TEST_F(McConsoleTest, OpenLoopWordsDriveTheController) {
  EXPECT_EQ(texts("openloop_duty 0.05 300"), Texts{});
  EXPECT_EQ(read([] { return vela::vela_mc.get_controller().get_control_mode(); }),
            vela::ControlMode_wrapper_t::OpenloopDuty);
  // Large finite values are taken, unlike the nan that RefusesUnboundedArguments sends to the same
  // word. Only the control mode is checked, not the current or angle that results.
  EXPECT_EQ(texts("rotor_lock_openloop 1000 450 0"), Texts{});
  EXPECT_EQ(read([] { return vela::vela_mc.get_controller().get_control_mode(); }),
            vela::ControlMode_wrapper_t::OpenloopAngle);
  // Ends the open-loop drive, which otherwise goes on after the command has been answered.
  texts("stop");
}

TEST_F(McConsoleTest, TrackHfiStartsTrackingOnce) {
  EXPECT_EQ(texts("track_hfi"), Texts{});
  EXPECT_EQ(read([] { return vela::vela_mc.get_controller().get_control_mode(); }),
            vela::ControlMode_wrapper_t::TrackHFI);
  EXPECT_EQ(texts("track_hfi"), Texts{}) << "ignored while tracking";
  EXPECT_EQ(read([] { return vela::vela_mc.get_controller().get_control_mode(); }),
            vela::ControlMode_wrapper_t::TrackHFI);
}

// ---- Configuration and CAN ------------------------------------------------------------------------

TEST_F(McConsoleTest, MultiTurnIsAppliedButNotStored) {
  EXPECT_EQ(texts("multi_turn 1;multi_turn"), Texts{"multi_turn: 1\n"});
  // Reads the configuration in use, whereas the check below reads the stored one. The change must
  // show up in the first and not in the second.
  EXPECT_TRUE(read([] { return vela::vela_mc.conf.use_multi_turn_position; }));
  EXPECT_FALSE(read([] {
    vela::vela_mc_conf_t stored;
    return vela::vela_mc.read_configuration(stored) && stored.use_multi_turn_position;
  }));
}

TEST_F(McConsoleTest, CanWordsRestartTheTransport) {
  // Id 5 is set first because it differs from 1. Otherwise the later return to node 1 could not be
  // told from an id that was simply kept.
  EXPECT_EQ(texts("can_init 5"), Texts{"CAN periph initialized"});
  EXPECT_EQ(read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 5u);
  EXPECT_EQ(texts("can_init 255"), Texts{"missing controller_id arg"}) << "the broadcast id is no node's";
  EXPECT_EQ(read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 5u);
  EXPECT_EQ(texts("can_basic_frame"), Texts{});
  // Each call flips the mode and restarts the transport, so the first call reports 0 and the
  // second 1.
  EXPECT_EQ(texts("can_autoretransmission_mode"),
            (Texts{"CAN periph initialized", "autoretransmission mode is : 0"}));
  EXPECT_EQ(read([] { return vela::vela_mc.canAdapter().get_node_id(); }), 1u) << "not the configured id";
  EXPECT_EQ(texts("can_autoretransmission_mode"),
            (Texts{"CAN periph initialized", "autoretransmission mode is : 1"}));
}

TEST_F(McConsoleTest, AdcOffsetsRecalibrateOnRequest) {
  // The offsets are printed before and after the recalibration. In the simulation both pairs are
  // equal, so it is the sample-count line and the second pair that show the recalibration ran;
  // without a count only the first pair appears.
  EXPECT_EQ(texts("adc_offsets 100"),
            (Texts{"current offsets: 2047 2047 2047\n", "voltage offsets: 0 0 0\n", "offset recalibration (100 samples):",
                   "current offsets: 2047 2047 2047\n", "voltage offsets: 0 0 0\n"}));
}

}  // namespace
}  // namespace mc_sim_test
