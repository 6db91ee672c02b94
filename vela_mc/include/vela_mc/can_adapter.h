// The firmware's CAN transport: carries whole packets of the device protocol between the nodes
// of one CAN bus. Splits each outgoing packet into frames with 29-bit extended ids, collects
// received frames in a ring that the device's "can::process" thread drains, reassembles
// multi-frame packets per sender, checks them against their end frame (length, first byte,
// piece offsets, CRC-16), and hands every complete packet to the device's packet processor with
// this adapter as its reply sender. No frame marks a packet's start: a buffer keeps its last 512
// bytes, and a packet appended to the pieces of one its sender never finished (cut off by a
// restart) is found at its end (deliver_packet_after_cut).
//
// Frame id: sender node id in bits 23..16, frame type (CANPacketId) in bits 15..8,
// destination node id in bits 7..0 (255 addresses every node). Frame types 0 to 3 are the new
// packet style, 5 to 8 the old one; replies go out in the style of the last frame received.
// Multi-byte fields of the frame data are big-endian:
//   SINGLE_FRAME (3)            the whole packet, 0 to 8 bytes
//   MULTI_FRAME (0)             the next 8 bytes of the packet (fewer in the last one)
//   MULTI_FRAME_XL (1)          offset (u16), then up to 6 packet bytes
//   SINGLE_FRAME_PACKET (8)     sender node id, 0, the whole packet (0 to 6 bytes)
//   MULTI_FRAME_PACKET (5)      offset (u8), then up to 7 packet bytes
//   MULTI_FRAME_PACKET_XL (6)   offset (u16), then up to 6 packet bytes
//   MULTI_FRAME_END (2) and MULTI_FRAME_PACKET_END (7), closing every multi-frame packet:
//                               sender node id, first packet byte, length (u16), CRC-16 (u16)
//
// The frame ring and the reassembly buffers are storage of the device, handed to the
// constructor. The hardware half (init_hw, deinit_hw, set_baudrate, has_fault, get_can_fault,
// and the frame sends) goes to the installed CAN hardware layer (vela_mc/can_hardware.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app_utils/link_enums.h"
#include "app_utils/record_enums.h"
#include "mock/ChibiOS/ch.h"
#include "vela_comm/packet_interfaces.h"
#include "vela_mc/can_frame.h"
#include "vela_mc/thread_bases.h"

namespace comm::can {

// Handles the received frames of the calling device's adapter each time a frame arrives.
class cancom_process_thread_t : public EventDrivenThread {
 public:
  cancom_process_thread_t() : EventDrivenThread("can::process") {}
  // process_received on CANAdapter::instance.
  void run_inside_loop() override;
};

// The calling device's "can::process" thread (one per simulation thread).
cancom_process_thread_t& cancom_process_thread();

// True when the first n bytes are equal (true for n = 0).
bool are_buffer_same(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t n);

}  // namespace comm::can

class CANAdapter : public vela::PacketSender {
 public:
  using frame_type_t = CANPacketId_wrapper_t::EnumType;
  using baudrate_t = CAN_Baudrate_wrapper_t::EnumType;

  // Largest packet a receiver reassembles.
  static constexpr std::size_t RX_BUFFER_SIZE = comm::can::multi_frame_rx_buffer_t::kCapacity;
  static constexpr std::uint8_t kBroadcastId = 255;
  // The self-test frame: standard id 0x555 with this pattern.
  static constexpr std::uint32_t kTestFrameId = 0x555;
  static constexpr std::array<std::uint8_t, 8> test_data_fame{0x55, 0xAA, 0x0F, 0xF0,
                                                              0x33, 0xCC, 0x5A, 0xA5};

  // The calling device's adapter, set by init_base.
  static thread_local CANAdapter* instance;

  // Not configured, node id 1, old packet style; every buffer empty. Throws
  // app_utils::Exception when either span is empty.
  CANAdapter(vela::PacketProcessor& processor, std::span<comm::can::rx_can_frame_t> frames,
             std::span<comm::can::multi_frame_rx_buffer_t> buffers);
  ~CANAdapter() override;
  CANAdapter(const CANAdapter&) = delete;
  CANAdapter& operator=(const CANAdapter&) = delete;

  // init_base, init_hw, init_threads, then configured.
  void init(std::uint8_t node_id, bool autoretry);
  // Sets node id and retry flag and makes this adapter CANAdapter::instance.
  void init_base(std::uint8_t node_id, bool autoretry);
  // Points the adapter at the device's "can::process" thread and starts it unless it runs;
  // frames already waiting in the ring are then handled without waiting for the next one.
  void init_threads();
  // deinit_threads, deinit_hw, then not configured.
  void deinit();
  // Stops "can::process" and forgets it: waits until it has ended, unless called from that
  // thread, which then ends after its current pass.
  void deinit_threads();

  // The hardware half, through the installed CAN hardware layer.
  void init_hw(bool autoretry);
  void deinit_hw();
  // Stores the bit rate (any value), then tells the layer.
  void set_baudrate(baudrate_t baudrate);
  bool has_fault() const;
  std::string_view get_can_fault() const;

  bool is_configured() const { return configured; }
  bool in_loopback_mode() const { return loopback_mode; }
  bool autoretry_on_error() const { return autoretry; }
  std::uint8_t get_node_id() const { return node_id; }
  void set_node_id(std::uint8_t id) { node_id = id; }
  baudrate_t get_baudrate() const { return baudrate; }
  std::uint8_t get_last_sender_id() const { return last_sender_id; }
  bool has_new_packet_style() const { return new_packet_style; }
  void set_new_packet_style(bool new_style) { new_packet_style = new_style; }
  std::uint64_t rx_frame_drop_count() const { return frame_drop_count; }
  std::uint64_t rx_multi_frame_drop_count() const { return multi_frame_drop_count; }
  std::uint64_t rx_invalid_crc_count() const { return invalid_crc_count; }
  // Frames waiting for the process thread.
  std::uint64_t rx_queue_size() const;

  // Sends one packet as frames to `destination` (255: every node). A packet of one frame is
  // copied at once; one of several frames is read piece by piece until the call returns, so its
  // bytes must not change before then. Packets of several frames hold the send mutex for all of
  // them, and a sender that releases it while another multi-frame sender waits yields until
  // that one has taken it (below). The length is not limited here.
  void send_buffer(std::uint8_t destination, std::span<const std::byte> packet);
  // send_buffer to the last sender: how replies reach the node that sent the request. True.
  bool send_packet(const std::byte* data, std::size_t size) override;
  // Every frame of send_buffer: by default through comm::can::transmit_eid with id
  // node id * 65536 + type * 256 + destination.
  virtual void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                              std::uint8_t length);

  // Receive side, from the bus driver in interrupt context: the slot to fill next, then its
  // commit, which signals "can::process". A full ring drops its oldest frame with a warning.
  comm::can::rx_can_frame_t& get_next_blank_frame() { return frames[write_index]; }
  void can_msg_signals();
  // Handles every waiting frame, oldest first.
  void process_received();
  // Handles one frame: the destination filter, the packet style, single frames at once,
  // multi-frame pieces into their reassembly buffer, the end frame's checks and delivery.
  // Frames whose data is shorter than their type's header are ignored.
  void process_frame(const comm::can::rx_can_frame_t& frame);

 protected:
  void advance_rx_write_index();
  void advance_rx_read_index();

 private:
  comm::can::multi_frame_rx_buffer_t& buffer_for(std::uint8_t id_sender, const comm::can::rx_can_frame_t& frame);
  void append(comm::can::multi_frame_rx_buffer_t& buffer, const std::uint8_t* data,
              std::size_t size);
  // Makes room for a piece past the capacity: the oldest `count` bytes go.
  void drop_oldest(comm::can::multi_frame_rx_buffer_t& buffer, std::size_t count);
  void finish_packet(comm::can::multi_frame_rx_buffer_t& buffer,
                     const comm::can::rx_can_frame_t& frame);
  // No frame marks a packet's start: a sender cut off mid-packet (a restart) leaves pieces that
  // its next packet is appended to. That packet is then the last `length` bytes, delivered only
  // when they can be the packet the end frame describes, by the rule of a packet that filled its
  // buffer: they start with its first byte, the pieces with an offset among them ran from offset
  // 0 in order (whatever style each piece had), and they match its CRC. Duplicated, lost or
  // swapped pieces leave a shifted mix of pieces that a 16-bit CRC alone would take once in
  // 65,536. Called only after a failed length check, so a packet that arrives whole costs nothing
  // more here.
  void deliver_packet_after_cut(const comm::can::multi_frame_rx_buffer_t& buffer,
                                const comm::can::rx_can_frame_t& end, std::size_t length, std::uint16_t crc);
  void reset(comm::can::multi_frame_rx_buffer_t& buffer) const;
  void deliver(std::span<const std::byte> packet);
  void send_pieces(std::uint8_t destination, std::span<const std::byte> packet);
  // Yields while a multi-frame sender waits for the send mutex and it is still free.
  void let_waiting_sender_in();

  std::span<comm::can::rx_can_frame_t> frames;
  std::uint64_t read_index = 0;
  std::uint64_t write_index = 0;
  std::uint64_t frame_drop_count = 0;
  std::uint64_t invalid_crc_count = 0;
  std::uint64_t multi_frame_drop_count = 0;
  std::span<comm::can::multi_frame_rx_buffer_t> buffers;
  bool configured = false;
  std::uint8_t node_id = 1;
  baudrate_t baudrate = CAN_Baudrate_wrapper_t::_1M;
  bool loopback_mode = false;
  bool autoretry = false;
  // Usable from construction: the simulated board's endpoint sends without ever being
  // initialised.
  mutex_t send_mutex;
  // Multi-frame senders waiting for the send mutex. The RTOS mutex keeps no queue (whoever
  // polls it free first takes it) and a sender sleeps while holding it, waiting for transmit
  // mailboxes while the bus carries its frames; so a thread sending packet after packet (a
  // sample stream) would take it again straight away every time, and a reply waiting behind it
  // would never go out while the device's "can::process" thread, blocked in that reply,
  // stopped draining the ring.
  std::uint32_t senders_waiting = 0;
  vela::PacketProcessor& processor;
  std::uint8_t last_sender_id = 0;
  comm::can::cancom_process_thread_t* process_thread = nullptr;
  bool new_packet_style = false;
};
