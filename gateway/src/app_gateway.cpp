// The gateway application's life cycle: construction, start-up, its identity and uptime, the
// stored configuration, the USB receive time-out thread and the firmware's entry.
#include "gateway/app_gateway.h"

#include <chrono>
#include <cstdio>
#include <span>

#include "bootlink/boot_flag.h"
#include "gateway_log.h"
#include "vela_mc/eeprom.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/unique_id.h"

namespace vela::gateway {
namespace {

constexpr auto& kConfigurationKeys = eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab;
constexpr std::chrono::milliseconds kWriteTimeout(10);

}  // namespace

thread_local AppGateway appGateway;

void init_gpio() {}

comm_reset_thread_t::comm_reset_thread_t(USBAdapter& usb)
    : PeriodicThread("comm_reset_thread", std::chrono::microseconds(1000)), usb(usb) {}

void comm_reset_thread_t::run_inside_loop() { usb.rx_timeout_tick(); }

// The adapters and the thread keep ties to this object and its members, so the header's
// declaration order matters: the CAN buffers come before can_adapter, and usb_adapter before the
// thread that ticks it.
AppGateway::AppGateway()
    : CommandsHandler(std::byte{21}),
      usb_adapter(*this),
      can_adapter(*this, can_frames, can_buffers),
      comm_reset_thread(usb_adapter) {}

// The order matters: the EEPROM emulation must be ready before the configuration is read, and the
// configuration supplies the CAN bit rate and id. The tick thread starts once the USB link is up.
void AppGateway::init() {
  init_gpio();
  eeprom::Init(kConfigurationKeys);
  load_configuration();
  usb_adapter.init();
  can_adapter.set_baudrate(configuration.can_baudrate);
  can_adapter.init(configuration.can_bus_id, true);
  comm_reset_thread.start(NORMALPRIO);
  init_done = true;
}

void AppGateway::load_configuration() {
  if (eeprom::read_obj(configuration, kConfigurationKey) != eeprom::RetCode::Ok) {
    // Replaces whatever a failed read left behind with an empty name, id 1 and 1M.
    configuration = gw_configuration{};
  }
  // Written past the checks: the nodes' answers to a gateway on the broadcast id would reach
  // every node. It starts on the default id instead.
  if (configuration.can_bus_id == CANAdapter::kBroadcastId) {
    // Only the id in memory changes; the name, the bit rate and the stored copy stay as they were.
    gw_configuration::__can_bus_id_descr.set_to_default(&configuration);
  }
}

bool AppGateway::store_configuration() {
  // Held until the write has returned, so the configuration is stored as one unit.
  const utils::sys_lock_scope_t critical;
  // Stores the object's 40 bytes in memory, padding included, not the 34 of its serial form; a
  // changed member layout changes the stored format.
  return eeprom::write_bytes(std::as_bytes(std::span(&configuration, 1)), kConfigurationKey,
                             kConfigurationKeys, kWriteTimeout) == eeprom::RetCode::Ok;
}

// The packet needs at least its id byte, because the log line reads packet[0].
void AppGateway::send_to_CAN(std::uint8_t node, std::span<const std::byte> packet) {
  if (detail::tracing()) {
    detail::log_line("[GW]send_to_CAN", static_cast<int>(node), detail::packet_id(packet[0]), packet.size(),
                     "B");
  }
  can_adapter.send_buffer(node, packet);
}

// The unique id's 12 bytes as 24 upper-case hexadecimal digits, high digit first.
std::string unique_id_text() {
  const std::uint8_t* const id = hw::getSTM32_UUID();
  std::string text(2 * hw::kUniqueIdBytes, '0');
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < hw::kUniqueIdBytes; ++i) {
    // The high four bits go first: byte 0x4B at i = 1 puts '4' at position 2 and 'B' at position
    // 3.
    text[2 * i] = kDigits[id[i] >> 4];
    text[2 * i + 1] = kDigits[id[i] & 0xF];
  }
  return text;
}

std::string AppGateway::get_name() const {
  const auto& name = configuration.name;
  std::size_t length = 0;
  while (length < name.size() && name[length] != '\0') ++length;
  // The length is passed explicitly because a name that fills all 32 characters has no zero byte.
  if (length > 0) return std::string(name.data(), length);
  return "vela_gw-" + unique_id_text();
}

float AppGateway::get_uptime() const {
  systimestamp_t now = 0;
  {
    const utils::sys_lock_scope_t critical;
    now = chVTGetTimeStampI();
  }
  return static_cast<float>(now) / static_cast<float>(CH_CFG_ST_FREQUENCY);
}


}  // namespace vela::gateway

void vela_gateway_main() {
  // Comes first because later steps take this lock.
  utils::sys_lock_scope_t::init();
  bootlink::set_boot_arg(0);
  vela::gateway::appGateway.init();
  for (;;) {
    chThdSleepMilliseconds(100);
    const utils::sys_lock_scope_t critical;
    // The value is dropped on purpose: ChibiOS extends its wrapping tick counter to a long time
    // stamp only when asked, so regular calls keep get_uptime() from missing a wrap.
    static_cast<void>(chVTGetTimeStampI());
  }
}
