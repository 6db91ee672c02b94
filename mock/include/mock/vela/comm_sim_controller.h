// The simulated board around a device simulation: its USB and UART links as byte pipes into
// the firmware's readers, and the firmware's CAN adapter on a simulated bus shared with other
// boards, all plugged and unplugged from any thread and re-plugged after every simulated reset;
// the payloads the firmware sends, decoded per link; payloads framed and sent to the firmware;
// a CAN endpoint of the board's own on the bus; the link counters; and the count of simulated
// resets. The motor-controller and gateway simulations derive from it and supply the firmware.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/link_enums.h"
#include "mock/mcu_reset.h"
#include "mock/simulation_controller.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela/sim_can_adapter.h"
#include "vela_mc/can_frame.h"
#include "vela_comm/packet_handler.h"
#include "vela_comm/packet_interfaces.h"

class CANAdapter;
class HybridThread;
class UARTAdapter;

namespace comm::can {
class CANBus;
}  // namespace comm::can

namespace vela {

// Plug, unplug and byte access per connection type, as the simulated serial connection and
// the Python layer reach a board.
class MockCommInterface {
 public:
  using connection_t = ConnectionType_wrapper_t::EnumType;

  // Bytes from the host for the firmware; false (nothing stored) while the link is unplugged.
  virtual bool receive_bytes(connection_t type, std::span<const std::byte> bytes) = 0;
  // Bytes the firmware sent on the link and the host has not taken; false while unplugged.
  virtual bool available_bytes(connection_t type, std::size_t& count) const = 0;
  // Moves the oldest bytes into `bytes` and shrinks it to their number; false while unplugged.
  virtual bool pop_bytes(connection_t type, std::span<std::byte>& bytes) = 0;
  virtual bool has_serial(connection_t type) const = 0;
  virtual bool is_plugged(connection_t type) const = 0;
  virtual void plug(connection_t type) = 0;
  virtual void unplug(connection_t type) = 0;

 protected:
  ~MockCommInterface() = default;
};

// Payloads are seen from the firmware: "sent" payloads are those the firmware sent, "received"
// ones those the board sent to it.
//
// Threads: the hooks, the error filter and the firmware's output run on the simulation thread;
// the byte operations on the host transport's threads; plugging, unplugging and the payload and
// reboot operations on any thread. The link slots are guarded by one lock and the thread-local
// link pointers they lead to are atomic, so any thread may plug while the firmware runs. Lock
// order: the slot lock, then the bus's lock, then the simulation's task lock.
class CommSimController : public SimulationController,
                          public BufferedPacketHandler<512>,
                          public PacketProcessor,
                          public MockCommInterface {
 public:
  using payload_t = std::vector<std::byte>;

  // Stops the simulation before the pipes and queues go.
  ~CommSimController() override;

  // Start-up for a mock port: run_until_init_done(), plug(*connection) when given, real-time
  // tracking as asked, then lets the simulation run.
  void init_mock_sim(bool track_real_time, const connection_t* connection);
  // Runs the firmware until its start-up is done; nothing here.
  virtual void run_until_init_done();
  // The device's USB hardware-id text, as the port listing shows it.
  virtual std::string usb_vid_pid() const = 0;
  // Whether the firmware serves that link; false here.
  virtual bool has_can() const;
  virtual bool has_usb() const;
  virtual bool has_uart() const;

  // ---- Links --------------------------------------------------------------------------------
  // USB, UART; anything else is not served.
  bool has_serial(connection_t type) const override;
  // USB, UART, CAN; false for any other value. A serial link plugged when the device reset
  // stays plugged while it restarts.
  bool is_plugged(connection_t type) const override;
  // USB, UART, CAN; app_utils::Exception "unsupported" for any other value.
  void plug(connection_t type) override;
  void unplug(connection_t type) override;
  // Each raises "sim init not done" while no simulation thread runs the device; while the
  // device starts or restarts, they put in or pull the cable the started firmware finds.
  // Plugging USB wakes the firmware's USB reader, and plugging UART gives a UART the firmware
  // started unplugged its receiver, each through a task injected into the simulation; the
  // caller does not wait for it.
  void plug_usb();
  void unplug_usb();
  void plug_uart();
  void unplug_uart();
  bool is_usb_plugged() const;
  bool is_uart_plugged() const;

  // ---- CAN ----------------------------------------------------------------------------------
  // The board's bus, empty until set_can_bus, set_can_bus_from or the first plug_can; then
  // kept for the board's life.
  const std::shared_ptr<comm::can::CANBus>& get_can_bus() const { return can_bus; }
  // Makes `bus` (a new bus when empty) the board's bus, at the simulation's verbosity when that
  // is not 0; "can bus already set" when the board has one (the same one too). Does not plug.
  void set_can_bus(std::shared_ptr<comm::can::CANBus> bus);
  // set_can_bus with the other board's bus; "can bus not set on <name>" when it has none.
  void set_can_bus_from(const CommSimController& other);
  // Plugs the board into its bus (a new one when it has none): the firmware's CAN adapter joins
  // the bus now when the firmware has initialised it, else when it does; the endpoint sends
  // there from now on. Errors of the bus pass through ("node is already connected").
  void plug_can();
  // Takes the firmware's adapter off the bus; the board keeps its bus and the endpoint still
  // sends there.
  void unplug_can();
  bool is_can_plugged() const;
  // Takes the firmware's adapter off the bus it is connected to, if it is; the plug state stays.
  // Resets and stops call it on the simulation thread.
  void remove_from_can_bus();
  // While plugged: the bus's history so far, oldest first, through the board's endpoint (which
  // keeps what is for node 1 or everyone and hands completed packets to process_packet), leaving
  // the history empty. Call it while no simulation on the bus publishes.
  void process_can();
  // The board's CAN endpoint (node id 1 once the device started).
  SimCANAdapter& get_can_endpoint() { return can_endpoint; }

  // ---- Bytes --------------------------------------------------------------------------------
  // USB or UART: appends to the link's input pipe and wakes the firmware's reader; while the
  // device restarts after a reset the bytes are lost (true all the same). Raises "wrong
  // connection type: <name>" for another plugged type.
  bool receive_bytes(connection_t type, std::span<const std::byte> bytes) override;
  // receive_bytes on USB when plugged, else on UART when plugged, else "board not plugged-in".
  bool receive_bytes_serial(std::span<const std::byte> bytes);
  bool available_bytes(connection_t type, std::size_t& count) const override;
  bool pop_bytes(connection_t type, std::span<std::byte>& bytes) override;
  // Keeps `listener` (empty for none) for the link's output (USB for any type but UART) and
  // calls it, from the simulation thread or the caller's, after each byte the firmware sends
  // there, when the link is unplugged and when the board goes: each time the host's reader
  // must look again. Once this returns the previous listener is no longer called. The listener
  // must not block.
  void set_output_listener(connection_t type, std::function<void()> listener);

  // ---- Payloads -----------------------------------------------------------------------------
  // Records the payload, frames it into whichever serial link is plugged (USB first), and
  // with wait runs the simulation until the firmware has consumed it. An empty payload or one
  // above 65535 bytes is recorded but not sent.
  void send_to_vela_USB(std::span<const std::byte> payload, bool wait);
  void send_to_vela_UART(std::span<const std::byte> payload, bool wait);
  // Runs the simulation until the firmware has consumed everything sent to it.
  virtual void wait_messages_processed() = 0;
  // Each payload queue keeps the latest payloads up to this count, dropping the oldest: a board
  // read through its output pipe (behind a mock port) has queues nobody pops.
  static constexpr std::size_t kPayloadQueueCapacity = 4096;
  // The oldest payload of the queue; an empty queue raises app_utils::Exception.
  payload_t pop_sent_usb_payloads();
  payload_t pop_sent_uart_payloads();
  payload_t pop_received_usb_payloads();
  payload_t pop_received_uart_payloads();
  std::size_t num_sent_usb_payloads() const;
  std::size_t num_sent_uart_payloads() const;
  std::size_t num_received_usb_payloads() const;
  std::size_t num_received_uart_payloads() const;
  void clear_sent_usb_payloads();
  void clear_received_usb_payloads();

  // ---- Resets -------------------------------------------------------------------------------
  std::size_t num_reboots() const { return reboot_count.load(); }
  // Whether the device restarts: a reset was handled and the restarted firmware has not yet
  // finished its start-up (firmware_ready()), so its serial links are served again only then.
  // Set before the reset unplugs anything from the firmware; cleared by a fresh start too.
  bool is_restarting() const { return restarting.load(); }
  // Runs the simulation until n resets have been handled, then run_until_init_done().
  void wait_num_reboots(std::size_t n);
  // A simulated reset writes "------- <name> is rebooting -------", is counted and handed to
  // on_reboot_exception; the device then restarts. Any other error is not absorbed.
  bool filter_out_error(const std::exception_ptr& error) override;
  // Called once per handled reset.
  virtual void on_reboot_exception(const reboot_exception_t& reset);
  // The simulation's reset; the device no longer restarts.
  void reset() override;

  // ---- Firmware output (simulation thread) --------------------------------------------------
  // One byte the firmware sent on USB: into the USB output pipe and the board's decoder.
  void process_byte(std::byte b) override;
  // A payload the board's decoder completed: queued, and every thread waiting on the
  // simulation's clock is woken so a host reader looks again at once.
  void process_impl(const std::byte* data, std::size_t length) override;
  // The framing output of send_to_vela_*: receive_bytes_serial.
  void send_impl(const std::byte* data, std::size_t length) override;
  // A packet completed by the board's own CAN endpoint: kept in received_can_packets.
  void process_packet(std::span<const std::byte> packet, PacketSender* sender) override;
  // Oldest first; never cleared.
  const std::vector<payload_t>& received_can_packets() const { return can_packets; }

  // ---- Link counters ------------------------------------------------------------------------
  // The counters of the board's decoders of the firmware's USB and UART output taken together
  // (the highest write position of either), and the packets the board framed.
  rx_tx_stats_t link_stats() const;
  // The six counters of link_stats, one labelled line each.
  void print_comm_status();
  // app_utils::Exception for the first error counter that is not 0: "resets_on_timeout",
  // "num_out_of_space", "invalid_count", then, of the firmware's UART link when the device runs
  // and has started one, "<n> UART dropped bytes" (a UART cannot hold the host off, so its full
  // ring loses bytes), then, of the firmware's CAN adapter when the device runs and has
  // initialised one, "<n> CAN dropped frames", "<n> CAN invalid CRCs" and "<n> CAN multi-frame
  // drops" (packets refused for their length or a lost reassembly buffer).
  void validate_comm_stats() const;

  // Records this thread's link variables and plugs again what was plugged when the firmware
  // last stopped. Device simulations extend both hooks and call these.
  void sim_thread_local_init_hook() override;
  // Saves the plug states, unplugs and forgets this thread's link variables.
  void sim_thread_local_deinit_hook() override;

 protected:
  CommSimController(std::function<void()> main_function, std::string_view name);

  // True when the firmware has taken every byte sent to it on USB and UART (a momentary
  // answer, for the predicates of wait_messages_processed).
  bool inputs_drained() const;
  // Every payload the firmware sent on a serial link, USB or UART, once it has been queued;
  // the simulation thread calls it. Nothing here: a device simulation prints what it needs.
  virtual void on_firmware_payload(const std::byte* data, std::size_t length);

 private:
  // The firmware's output on one serial link: into that link's output pipe and decoder.
  class LinkOutput : public BufferedPacketHandler<512> {
   public:
    LinkOutput(CommSimController& board, mock::MockConnection& output, std::deque<payload_t>& sent)
        : board(board), output(output), sent(sent) {}
    void process_byte(std::byte b) override;
    void process_impl(const std::byte* data, std::size_t length) override;

   private:
    CommSimController& board;
    mock::MockConnection& output;
    std::deque<payload_t>& sent;
  };

  // The input pipe and, for the output, the pipe the host reads, by link (USB for any value
  // other than UART).
  mock::MockConnection& output_pipe(connection_t type);
  const mock::MockConnection& output_pipe(connection_t type) const;
  void record_sent_payload(std::deque<payload_t>& queue, const std::byte* data, std::size_t length);
  void send_to_vela(std::deque<payload_t>& received, std::span<const std::byte> payload, bool wait);
  // Under payload_mutex.
  static void push_payload(std::deque<payload_t>& queue, std::span<const std::byte> payload);
  payload_t pop_payload(std::deque<payload_t>& queue);
  std::size_t count_payloads(const std::deque<payload_t>& queue) const;
  void log_link_operation(std::string_view operation) const;

  std::atomic<std::uint64_t> reboot_count{0};
  std::atomic<bool> restarting{false};
  // Guarded by payload_mutex: filled on the simulation thread, read by callers.
  std::deque<payload_t> sent_usb_payloads;
  std::deque<payload_t> sent_uart_payloads;
  std::deque<payload_t> received_usb_payloads;
  std::deque<payload_t> received_uart_payloads;
  mutable std::mutex payload_mutex;
  // The UART link's output handler; the board itself handles the USB link's output.
  LinkOutput uart_output;
  mock::MockConnection usb_input;
  mock::MockConnection uart_input;
  mock::MockConnection usb_output;
  mock::MockConnection uart_output_pipe;
  // The current simulation thread's link variables; null while no simulation thread runs the
  // device. Guarded by slot_mutex, which plug, unplug and the hooks hold while they use them.
  mutable std::mutex slot_mutex;
  std::atomic<HybridThread*>* reader_slot = nullptr;
  std::atomic<mock::MockConnection*>* usb_slot = nullptr;
  std::atomic<mock::MockConnection*>* uart_slot = nullptr;
  std::atomic<comm::can::CANBus*>* bus_slot = nullptr;
  std::atomic<CANAdapter*>* adapter_slot = nullptr;
  std::atomic<const UARTAdapter*>* uart_link_slot = nullptr;
  // Set once, under slot_mutex; declared before the endpoint, which refers to it.
  std::shared_ptr<comm::can::CANBus> can_bus;
  // The endpoint's receive storage, the sizes of the simulated devices' own.
  std::array<comm::can::rx_can_frame_t, 512> can_frames{};
  std::array<comm::can::multi_frame_rx_buffer_t, 16> can_buffers{};
  SimCANAdapter can_endpoint;
  std::vector<payload_t> can_packets;
  // Links plugged when the firmware last stopped; written on the simulation thread. The serial
  // ones are also read by the hosts' threads while the device restarts.
  std::atomic<bool> saved_usb_plugged{false};
  std::atomic<bool> saved_uart_plugged{false};
  bool saved_can_plugged = false;

  // Whether the serial link is plugged: as its slot says while a simulation thread runs the
  // device, as it was at the reset while the device restarts, else not. With slot_mutex held.
  bool serial_link_plugged(const std::atomic<mock::MockConnection*>* slot,
                           const std::atomic<bool>& plugged_at_reset) const;
  // While the device restarts, puts the serial link's cable in or pulls it for the restarted
  // firmware; false (nothing done) when no simulation thread runs. With slot_mutex held.
  bool set_cable_while_restarting(std::atomic<bool>& plugged_at_reset, bool plugged);
  // Whether a simulation thread runs the firmware that reads the serial links (not before the
  // first start, nor between a reset and the restart).
  bool has_firmware_on_links() const;

  // Under slot_mutex.
  void set_can_bus_locked(std::shared_ptr<comm::can::CANBus> bus);
  void remove_from_can_bus_locked();
};

}  // namespace vela
