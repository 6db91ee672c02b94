// Firmware updater of one device: checks an update package against the device, erases the
// device's update area, sends the package in acknowledged chunks, asks the device to install
// it and checks the version it reports afterwards. Also sends the reboot and boot-mode
// requests. The serial hub and every client own one, bound to their own send paths.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootlink/boot_flag.h"

namespace vela {

class VelaAppUpdater {
 public:
  using milliseconds = std::chrono::milliseconds;
  // Sends a payload without awaiting a reply.
  using send_fn = std::function<void(std::span<const std::byte> payload)>;
  // Sends a payload and waits for the reply whose id the payload's first byte gives. A
  // positive time-out raises vela::TimeoutException when no reply comes; a negative one waits
  // for its magnitude and then returns an empty reply.
  using send_wait_reply_fn =
      std::function<std::vector<std::byte>(std::span<const std::byte> payload, milliseconds timeout)>;
  // Takes one reply; true ends the collection.
  using reply_collector_fn = std::function<bool(std::vector<std::byte> reply)>;
  // Drops the replies already queued under the reply id of the payload's first byte, sends the
  // payload and hands each reply with that id to the collector, in arrival order, until it
  // returns true. Each reply is waited for with the time-out: a positive one raises
  // vela::TimeoutException when none comes in time.
  using send_collect_replies_fn = std::function<void(std::span<const std::byte> payload,
                                                     const reply_collector_fn& collector, milliseconds timeout)>;
  // Waits in real time; the version check gives the device this long to restart.
  using pause_fn = std::function<void(milliseconds duration)>;
  // The reply wait of a payload that was sent already, with the time-out of send_wait_reply.
  using await_reply_fn = std::function<std::vector<std::byte>(milliseconds timeout)>;
  // send_wait_reply in two halves: sends the payload now, and returns the wait for its reply.
  using send_then_await_fn = std::function<await_reply_fn(std::span<const std::byte> payload)>;
  // A request after which the device may restart (a reboot, a jump to its bootloader, a combined
  // install): `send` writes it and awaits nothing, so that its owner may hold a short lock around
  // it; `restarts`, run after it, tells whether the device restarts (an install awaits the
  // device's refusal there). Both own what they need: the owner may keep a copy and run it later,
  // on another thread, while the updater lives.
  // `call` names the updater's call that asked it ("reboot()"), for messages that ask the user
  // to call it again.
  struct restart_request_t {
    std::function<void()> send;
    std::function<bool()> restarts;
    std::string call;
  };
  // Runs the request: the owner takes what follows the device's id to the id the device restarts
  // on, around it.
  using restart_fn = std::function<void(const restart_request_t& request)>;
  // Called once the device restarted on an install, before the version check: returns the
  // check's version request, a send_wait_reply of the version payload. Its owner may let it take
  // the answer of an earlier check's request that came late, since each tells the firmware the
  // device restarted on, but never one of a request asked before the restart.
  using version_after_restart_fn = std::function<send_wait_reply_fn()>;

  // The three send functions are required (app_utils::Exception otherwise). pause defaults to
  // sleeping the calling thread; tests pass their own. restart defaults to running the request
  // alone; send_then_await to send_wait_reply whole in its wait (nothing is sent before it);
  // version_after_restart to send_wait_reply.
  VelaAppUpdater(send_fn send, send_wait_reply_fn send_wait_reply, send_collect_replies_fn send_collect_replies,
                 pause_fn pause = {}, restart_fn restart = {}, send_then_await_fn send_then_await = {},
                 version_after_restart_fn version_after_restart = {});

  // The whole update. With a path, or with check_version, the device's version is asked first
  // (200 ms; vela::TimeoutException when it does not answer). With a path the package is
  // uploaded (upload_firmware); then with_bootloader installs the carried bootloader image
  // (and the application too when install_app is set), otherwise install_app has the staged
  // application installed. check_version makes a successful install also require that the
  // device reports a different version afterwards. True when every step asked for succeeded.
  // A path with a NUL byte raises app_utils::InvalidPathError before the device is asked.
  bool update_firmware(std::string_view path, bool install_app, bool with_bootloader, bool check_version);

  // Tests the package named by path (its name and version against current_version unless
  // the path holds "#force"; always its header, CRC-32 and target), erases the update area and
  // sends the package. Everything from the path's first '#' is dropped before the file is
  // opened; a file that cannot be opened raises app_utils::Exception, and a path with a NUL
  // byte anywhere app_utils::InvalidPathError.
  bool upload_firmware(std::string_view path, std::string_view current_version);

  // Asks the device to erase its update area (15 s for the answer). An answer left from an
  // earlier erase does not count: the device answers in order, so once this erase's answer is
  // in, so is every acknowledgement of chunks written before it.
  bool erase_old_update();

  // Sends the package in chunks of at most 128 bytes, each acknowledged; a chunk is tried six
  // times before the transfer gives up. An empty package sends nothing and succeeds.
  bool transmit_app_in_chunks(std::span<const std::byte> package);

  // Sends one WriteNewAppData payload and waits for the device's acknowledgement of this
  // index. Acknowledgements queued before the send are dropped; one of another index that
  // comes meanwhile (an earlier attempt's, late) is written as a wrong index and the wait goes
  // on. Failures are written to the standard error stream.
  bool send_and_process_app_chunk(std::uint16_t index, std::span<const std::byte> payload);

  // Asks the device to install the bootloader image carried in the staged package; combined
  // also installs the application (the device then resets without answering). Its restart names
  // `call`, the user's call that asks it again.
  bool install_bootloader(bool combined, std::string_view previous_version, const std::string& call);

  // Resets the device into update mode, so that its bootloader installs the staged package; the
  // restart names `call`, as install_bootloader's does.
  bool install_bundled_app(std::string_view previous_version, const std::string& call);

  // Waits a second for the device to restart, then asks for its version up to seven times
  // (version_after_restart's request).
  // True when the firmware part of the version text it reports (identity, compiler, time
  // stamp, revision: not the device name and unique id) differs from previous_version's.
  bool waitAndCheckVersion(std::string_view previous_version);

  void jump_to_bootloader(bootlink::BootKey key);
  // jump_to_bootloader(system_bootloader), named as the user asked it.
  void reboot_in_dfu();

  // The device's version text; empty when the reply holds no text.
  std::string pull_version(milliseconds timeout);

  void reboot();

 private:
  // Sends the jump as a restart request that names `call`, the user's call that asks it again.
  void jump_to_bootloader(bootlink::BootKey key, std::string call);

  send_fn m_send;
  send_wait_reply_fn m_send_wait_reply;
  send_collect_replies_fn m_send_collect_replies;
  pause_fn m_pause;
  restart_fn m_restart;
  send_then_await_fn m_send_then_await;
  version_after_restart_fn m_version_after_restart;
};

}  // namespace vela
