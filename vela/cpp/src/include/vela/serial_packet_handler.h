// The asynchronous packet transport bound to one serial port, real or simulated: connection
// with a check of the device's version, scans of the listed ports, and console commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vela/serial_conn_interface.h"
#include "vela/serial_port_listing.h"
#include "vela_comm/async_packet_handler.h"

namespace vela {

// Derived classes (the serial hub) give the version prefixes of their devices and the version
// query; this class asks no version: its prefixes are empty, so any port that opens passes.
//
// Every error is app_utils::Exception unless said otherwise; serial library errors other than
// input/output errors during a check pass through unchanged. The port name, the connected
// version and the scan result are returned as copies: connections on the auto-connect thread
// rewrite them.
class SerialPacketHandler : public AsyncPacketHandler {
 public:
  // One port of a scan.
  struct port_info_t {
    std::string port;
    // The device's version text, "<skipped version check>" when no prefixes were asked, or
    // for a port without a device of the kind "unrecognized serial port" (something answered
    // the open) or "no Vela found".
    std::string version;
    bool recognized = false;

    bool operator==(const port_info_t&) const = default;
  };

  // How long a connection waits for the device's version text.
  static constexpr milliseconds version_query_timeout{200};
  // How long a console collection waits after each reply for a further one, on the transport's
  // clock.
  static constexpr milliseconds console_reply_pause{10};

  // wrap_packet_id heads console commands for a node behind a gateway. The port is opened
  // with a read time-out of 0 (the reader only takes what is there) and a write time-out of
  // 50 ms.
  SerialPacketHandler(std::uint8_t wrap_packet_id, receive_func_t on_receive);
  ~SerialPacketHandler() override;

  // The port is open and its device passed the version check.
  bool is_connected() const override;

  // "disconnect before changing port name" while connected.
  void set_port_name(std::string name);
  std::string get_port_name() const;
  // The text that a listed port's upper-cased hardware id must contain; empty keeps all.
  void set_usb_vendor_id(std::string_view filter);
  // Where the port listing looks (/dev and /sys unless a test points it elsewhere).
  void set_serial_port_roots(SerialPortRoots roots);

  // Connects to the port (an empty name tries the listed ports); see connect_impl.
  bool connect(std::string_view port);
  bool connect() { return AsyncPacketHandler::connect(); }

  // Opens the port, starts the background reader and checks that the device's version text
  // starts with one of the '|'-separated prefixes (empty: no check). False when no prefix
  // matches. A version query without an answer ("<port> has no <prefixes> (timed-out) - connect again once the device
  // answers: a busy one answers once its routine ended"), a simulated device that restarts
  // ("<port>: the device is restarting (its <link> link is down during its restart) - connect
  // again once the device has restarted") and an
  // input/output error of the port ("<port>: <last line of the error>") raise with
  // throw_on_failure and return false without. A simulated port that keeps its own time makes
  // the transport wait on the simulation's clock; opening any other port puts a wall clock in
  // place of a simulation clock adopted so (a clock installed with set_time_source stays).
  bool connect_with_version_check(std::string_view port, std::string_view version_prefixes, bool throw_on_failure);
  // The listed ports in order until one passes; false when none does.
  bool connect_with_version_check(std::string_view version_prefixes);

  // Tests every listed port (with rescan false, ports of the last scan keep their entry)
  // and reconnects afterwards to the port connected before; unconnected, the port name set
  // before the scan stays. Holds the connect lock.
  std::vector<port_info_t> scan_vela_serial(bool rescan);
  std::vector<port_info_t> get_latest_serial_scan() const;

  // The version text of the connected device; empty without a check.
  std::string get_connected_version() const;
  // The serial connection is open, checked or not.
  bool is_serial_connected() const;

  // The device's version text; this class asks none and returns an empty text.
  std::string pull_version() { return pull_version(default_reply_timeout); }
  virtual std::string pull_version(milliseconds timeout);
  // The version a connection checks: the device's answer to a version request, its own or a late
  // one to an earlier version request, and what the device owed before that request ends (see
  // AsyncPacketHandler::send_bytes_wait_any_answer). This class forgets what the
  // device on the port owed and returns pull_version's, which holds while no version answer is
  // owed: a device kind whose version answers may come late overrides it.
  virtual std::string check_version(milliseconds timeout);
  // The version prefixes of the device kind, separated by '|'; empty here.
  virtual std::string_view get_app_version_prefix() const;

  // Sends a console command line (wrapped for `node` when it is 0 or above, zero-terminated)
  // and returns the reply lines: every reply of the command, each without its packet id,
  // until no further one comes within console_reply_pause after the last. A time-out of 0 sends
  // without waiting and returns no line; a positive one raises vela::TimeoutException when
  // no first reply comes; a negative one then returns no line.
  std::vector<std::string> send_ascii_command(std::string_view command, milliseconds timeout,
                                              std::uint8_t packet_id, int node);
  // Takes every queued message of the reply id as a line without its first byte.
  std::vector<std::string> pop_ascii_command_replies(int reply_id);

  // Drops the reader's stored serial input/output error: a port that failed shows itself again
  // at the next read, and sending must not report the reader's old error. Leaves the stored error
  // while an exception is in flight, for the next send to raise.
  void process_background_thread_exception() override;
  // Writes one piece of a framed packet: "Client is not connected - please connect first"
  // with the port closed, "not all bytes written: <n> vs <size> for: <bytes>" after a short
  // write.
  void send_impl(const std::byte* data, std::size_t size) override;
  // One write per frame: each write is a system call, and a terminal passes each on by
  // itself, so a frame in three parts would reach the far end (and its answer come) in
  // three steps.
  void send_frame_impl(std::span<const std::byte> header, std::span<const std::byte> payload,
                       std::span<const std::byte> trailer) override;

 protected:
  // Over another byte-stream connection than the serial one, such as a test's.
  SerialPacketHandler(std::uint8_t wrap_packet_id, receive_func_t on_receive,
                      std::unique_ptr<SerialConnInterface> connection);

  // Connects to the port name, raising "No <prefixes> device found on <port> at <time>" (and
  // clearing the name) when its device fails the check, or, without a name, to the first
  // listed port that passes. Disconnects first when connected.
  bool connect_impl() override;
  void disconnect_impl() override;
  bool read_once_impl(std::vector<std::byte>& bytes) override;
  // The count of the port's opens and closes, which every change of the link's connection makes
  // (a connect, a disconnect, a loss the reader finds, a port scan's checks): a count taken
  // earlier and unchanged since means the same connection. On the reader, the count of the link
  // its last bytes came from.
  std::uint64_t link_changes_now() const;
  std::uint64_t link_changes_read() const { return read_link; }
  bool do_read() const override;
  // What the connection offers (see SerialConnInterface): its descriptor, or its notices.
  bool notifies_input() const override;
  int input_descriptor() const override;

 private:
  // Opens the port set last; adopts or gives back the simulation's clock.
  void open_port();
  // Asks the open connection to tell the reader of its bytes, then wakes the reader to look.
  void listen_for_input();
  void close_port();
  // The scan entry of one listed port.
  port_info_t scan_port(const std::string& port, bool rescan, const std::vector<port_info_t>& earlier);
  void set_port_name_unchecked(std::string name);
  std::vector<PortInfo> list_ports() const;

  const std::uint8_t wrap_packet_id;
  std::atomic<bool> connected{false};
  // Guards the texts and the scan result, which connections on other threads rewrite.
  mutable std::mutex state_mutex;
  std::string port_name;
  std::string connected_version;
  std::vector<port_info_t> latest_serial_scan;
  // Reads and writes share the connection; opening and closing it wait for them.
  // The frame being written, kept to be reused: grows to the largest frame once. Only the
  // transport's sends use it, under its send lock.
  std::vector<std::byte> frame_buffer;
  mutable std::shared_mutex serial_conn_mutex;
  std::unique_ptr<SerialConnInterface> serial_conn;
  // Opens and closes of the port (serial_conn_mutex held exclusively), and their count at the
  // reader's last read (its shared hold): a difference means the decoder's bytes are stale.
  std::uint64_t link_changes = 0;
  std::uint64_t read_link = 0;
  // The open connection calls notify_input (serial_conn_mutex).
  bool input_notified = false;
  std::string usb_vendor_id;       // state_mutex
  SerialPortRoots serial_port_roots;  // state_mutex
  // The simulation clock this transport installed, to be replaced by the wall clock when a
  // port that runs in real time is opened.
  std::weak_ptr<const TimeSourceInterface> adopted_clock;
};

}  // namespace vela
