// The gateway's console: its own text commands and the two power switches of its board.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "gateway/app_gateway.h"
#include "vela_mc/console_args.h"
#include "vela_mc/thread_profile.h"

namespace vela::gateway {
namespace {

// Runs the text commands the gateway understands itself and keeps the state of its two power
// switches. process_one_ascii_command splits the text into parser, a member the handlers then read
// for their arguments, so they rely on that parse having just run. Its result tells ascii_protocol
// whether the text was dealt with here or should go on to the target node. The switches are
// thread-local: each simulation thread has its own pair, both off at the start.
constinit thread_local bool main_power = false;
constinit thread_local bool auxiliary_power = false;

// The size must follow the list: one line too many does not compile, and one too few leaves an
// empty entry that help prints.
constexpr std::array<std::string_view, 16> kHelpLines{
    "Valid commands are:",
    "help",
    "  Show this help",
    "echo",
    "  Print choe here to see if the reply works",
    "ram_profile",
    "  Show memory usage",
    "cpu_profile",
    "  Show threads usage",
    "new_style_can_packet",
    "auxiliary_power [0|1]",
    "  If no argument, print auxiliary power status",
    "  Else enable or disable auxiliary power supply",
    "main_power [0|1]",
    "  If no argument, print main power status",
    "  Else enable or disable main power supply"};

}  // namespace

void set_main_power(bool on) { main_power = on; }
bool get_main_power() { return main_power; }
void set_auxiliary_power(bool on) { auxiliary_power = on; }
bool get_auxiliary_power() { return auxiliary_power; }

bool AppGateway::process_one_ascii_command(std::string_view text) {
  parser.parse(text);
  // Blank text counts as handled, so ascii_protocol does not pass it on to a node.
  if (parser.word_count == 0) return true;
  const std::string_view word = parser.words[0];
  if (word == "help") {
    help();
  } else if (word == "echo") {
    echo();
  } else if (word == "comm") {
    comm_counters();
  } else if (word == "ram_profile") {
    ram_profile();
  } else if (word == "cpu_profile") {
    cpu_profile();
  } else if (word == "main_power") {
    power_switch(true);
  } else if (word == "auxiliary_power") {
    power_switch(false);
  } else if (word == "new_style_can_packet") {
    new_style_can_packet();
  } else {
    print_invalid_command(word);
    return false;
  }
  return true;
}

void AppGateway::help() {
  for (const std::string_view line : kHelpLines) print(line);
}

void AppGateway::echo() {
  if (parser.word_count < 2) {
    print("choe\n");
  } else {
    print(parser.words[1]);
  }
}

void AppGateway::comm_counters() {
  printf("CAN rx_frame_drop_count:       %d", static_cast<int>(can_adapter.rx_frame_drop_count()));
  printf("CAN rx_invalid_crc_count:      %d", static_cast<int>(can_adapter.rx_invalid_crc_count()));
  printf("CAN rx_multi_frame_drop_count: %d", static_cast<int>(can_adapter.rx_multi_frame_drop_count()));
}

void AppGateway::ram_profile() {
  printf("core free memory : %u bytes\nheap fragments   : %u\nheap free total  : %u bytes\n", 0u, 0u, 0u);
}

void AppGateway::cpu_profile() { commands::print_thread_profile(*this); }

void AppGateway::power_switch(bool main) {
  if (parser.word_count >= 2) {
    // Any parsed value other than 0 switches on. The status below is read back and printed with or
    // without an argument.
    const bool on = utils::parsef<unsigned char>(parser.words[1]) != 0;
    if (main) {
      set_main_power(on);
    } else {
      set_auxiliary_power(on);
    }
    chThdSleepMilliseconds(1);
  }
  if (main) {
    print(get_main_power() ? "main power is activated" : "main power is NOT activated");
  } else {
    print(get_auxiliary_power() ? "auxiliary power is activated" : "auxiliary power is NOT activated");
  }
}

void AppGateway::new_style_can_packet() {
  if (parser.word_count < 2) {
    printf("has new can packet style: %d", can_adapter.has_new_packet_style() ? 1 : 0);
    return;
  }
  // This command can only turn the new style on. An argument of 0 changes nothing, and the line
  // below prints the state read back from the adapter, not the argument.
  if (utils::parsef<int>(parser.words[1]) != 0) can_adapter.set_new_packet_style(true);
  printf("set new can packet style to %d", can_adapter.has_new_packet_style() ? 1 : 0);
}

}  // namespace vela::gateway
