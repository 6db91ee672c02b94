// The CAN transport: splitting packets into frames, the receive ring, reassembly per sender
// with its checks, and the "can::process" thread.
#include "vela_mc/can_adapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "link_threads.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"
#include "vela_comm/crc16.h"
#include "vela_mc/can_hardware.h"

namespace comm::can {

void cancom_process_thread_t::run_inside_loop() {
  if (CANAdapter::instance != nullptr) CANAdapter::instance->process_received();
}

cancom_process_thread_t& cancom_process_thread() {
  static thread_local cancom_process_thread_t thread;
  return thread;
}

bool are_buffer_same(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

}  // namespace comm::can

namespace {

using comm::can::multi_frame_rx_buffer_t;
using comm::can::rx_can_frame_t;
using Type = CANPacketId_wrapper_t;

// Frame data sizes of the pieces.
constexpr std::size_t kFrameSize = 8;
constexpr std::size_t kSingleFramePacketHeader = 2;  // sender, 0
constexpr std::size_t kPieceHeader = 1;              // u8 offset
constexpr std::size_t kXlPieceHeader = 2;            // u16 offset
constexpr std::size_t kEndFrameSize = 6;             // sender, packet id, u16 length, u16 CRC
// Old-style pieces carry a one-byte offset up to here, then switch to XL pieces.
constexpr std::size_t kLastShortOffset = 255;

// The part of the id each field takes.
constexpr std::uint8_t id_sender(std::uint32_t id) { return static_cast<std::uint8_t>(id >> 16); }
constexpr std::uint8_t id_type(std::uint32_t id) { return static_cast<std::uint8_t>(id >> 8); }
constexpr std::uint8_t id_destination(std::uint32_t id) { return static_cast<std::uint8_t>(id); }

constexpr bool is_new_style(std::uint8_t type) { return type <= Type::SINGLE_FRAME; }

// Data bytes in front of the packet bytes a frame of this type carries; the whole frame for
// the end frame. Frames shorter than this are malformed.
constexpr std::size_t header_size(std::uint8_t type) {
  switch (type) {
    case Type::SINGLE_FRAME_PACKET: return kSingleFramePacketHeader;
    case Type::MULTI_FRAME_PACKET: return kPieceHeader;
    case Type::MULTI_FRAME_XL:
    case Type::MULTI_FRAME_PACKET_XL: return kXlPieceHeader;
    case Type::MULTI_FRAME_END:
    case Type::MULTI_FRAME_PACKET_END: return kEndFrameSize;
    default: return 0;
  }
}

std::uint16_t big_endian_u16(const std::uint8_t* data) {
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

// Keeps the buffer's run of pieces (see multi_frame_rx_buffer_t::run_start) up to date for a
// piece of `size` packet bytes about to be appended. A piece with an offset says that its packet
// starts `offset` bytes before it; that start is the run's when every earlier piece with an
// offset that reaches past it says the same. A piece without one fits any run: a sender may
// turn to the other style between two pieces of a packet. A compare or two per piece, so a
// whole packet costs no pass over its bytes.
void follow_offset(multi_frame_rx_buffer_t& buffer, const std::uint8_t* data, std::size_t header, std::size_t size) {
  std::size_t offset;
  switch (header) {
    case kPieceHeader: offset = data[0]; break;
    case kXlPieceHeader: offset = big_endian_u16(data); break;
    default: return;
  }
  const std::size_t place = buffer.length;
  if (offset > place) {
    buffer.run_start = multi_frame_rx_buffer_t::kNoRun;  // its packet began before what the buffer holds
  } else if (const std::size_t start = place - offset; start != buffer.run_start) {
    buffer.run_start = buffer.offsets_end > start ? multi_frame_rx_buffer_t::kNoRun : static_cast<std::uint16_t>(start);
  }
  buffer.offsets_end = static_cast<std::uint16_t>(place + size);
}

// True when the `length` bytes from `start` can be the packet `end` describes: they start with
// its first byte, the pieces with an offset among them ran from offset 0 in order, and they
// match its CRC-16. The same rule for a packet that filled its buffer and one found after a cut.
bool can_be_packet(const multi_frame_rx_buffer_t& buffer, const rx_can_frame_t& end, std::size_t start,
                   std::size_t length, std::uint16_t crc) {
  const std::byte* const packet = buffer.data.data() + start;
  return length != 0 && packet[0] == std::byte{end.data[1]} &&
         (start == buffer.run_start || start >= buffer.offsets_end) && vela::crc16(packet, length) == crc;
}

// Empties the buffer for `sender`. Inlined where a new sender takes a buffer: a call there
// would cost every frame the saving of registers.
void empty(multi_frame_rx_buffer_t& buffer, std::uint8_t sender) {
  buffer.length = 0;
  buffer.front_dropped = false;
  buffer.run_start = multi_frame_rx_buffer_t::kNoRun;
  buffer.offsets_end = 0;
  buffer.sender = sender;
}

void put_big_endian_u16(std::byte* out, std::size_t value) {
  out[0] = static_cast<std::byte>(value >> 8);
  out[1] = static_cast<std::byte>(value);
}

template <typename... Parts>
void log_line(const Parts&... parts) {
  const app_utils::BlockIndent line(app_utils::make_string(parts...));
}

// The send mutex, held for the frames of one multi-frame packet; while the caller waits for it,
// it counts among the waiting senders.
class send_turn_t {
 public:
  send_turn_t(mutex_t& mutex, std::uint32_t& waiting) : mutex(mutex) {
    ++waiting;
    try {
      mutex.lock();
    } catch (...) {
      --waiting;
      throw;
    }
    --waiting;
  }
  ~send_turn_t() { mutex.unlock(); }
  send_turn_t(const send_turn_t&) = delete;
  send_turn_t& operator=(const send_turn_t&) = delete;

 private:
  mutex_t& mutex;
};

std::chrono::microseconds simulated_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

}  // namespace

constinit thread_local CANAdapter* CANAdapter::instance = nullptr;

CANAdapter::CANAdapter(vela::PacketProcessor& processor, std::span<rx_can_frame_t> frames,
                       std::span<multi_frame_rx_buffer_t> buffers)
    : frames(frames), buffers(buffers), processor(processor) {
  if (frames.empty() || buffers.empty()) {
    THROW_APP_EXCEPTION("a CAN adapter needs at least one frame slot and one reassembly buffer, got",
                        frames.size(), "and", buffers.size());
  }
  for (multi_frame_rx_buffer_t& buffer : buffers) {
    reset(buffer);
    buffer.age = 0;
  }
  send_mutex.init();
}

CANAdapter::~CANAdapter() {
  if (instance == this) instance = nullptr;
}

// ---- Life cycle -------------------------------------------------------------------------------

void CANAdapter::init(std::uint8_t id, bool retry) {
  init_base(id, retry);
  init_hw(retry);
  init_threads();
  send_mutex.init();
  configured = true;
}

void CANAdapter::init_base(std::uint8_t id, bool retry) {
  node_id = id;
  autoretry = retry;
  instance = this;
}

void CANAdapter::init_threads() {
  process_thread = &comm::can::cancom_process_thread();
  if (!process_thread->running) comm::detail::keep_running(*process_thread);
  // Frames that arrived while the thread was stopped are handled at once, not with the next.
  if (rx_queue_size() != 0) comm::detail::wake(*process_thread);
}

void CANAdapter::deinit() {
  deinit_threads();
  deinit_hw();
  configured = false;
}

void CANAdapter::deinit_threads() {
  if (process_thread == nullptr) return;
  comm::detail::stop_link_thread(*process_thread);
  process_thread = nullptr;
}

void CANAdapter::init_hw(bool retry) { comm::can::hardware().init_hw(*this, retry); }

void CANAdapter::deinit_hw() { comm::can::hardware().deinit_hw(*this); }

void CANAdapter::set_baudrate(baudrate_t rate) {
  baudrate = rate;
  comm::can::hardware().set_baudrate(*this, rate);
}

bool CANAdapter::has_fault() const { return comm::can::hardware().has_fault(*this); }

std::string_view CANAdapter::get_can_fault() const { return comm::can::hardware().get_can_fault(*this); }

std::uint64_t CANAdapter::rx_queue_size() const {
  return (write_index + frames.size() - read_index) % frames.size();
}

// ---- Sending ----------------------------------------------------------------------------------

void CANAdapter::send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                                std::uint8_t length) {
  const std::uint32_t id = std::uint32_t{node_id} << 16 | static_cast<std::uint32_t>(type) << 8 | destination;
  comm::can::transmit_eid(id, data, length);
}

bool CANAdapter::send_packet(const std::byte* data, std::size_t size) {
  send_buffer(last_sender_id, std::span<const std::byte>(data, size));
  return true;
}

void CANAdapter::send_buffer(std::uint8_t destination, std::span<const std::byte> packet) {
  const std::size_t n = packet.size();
  const std::size_t header = new_packet_style ? 0 : kSingleFramePacketHeader;
  if (n <= kFrameSize - header) {
    // Copied before the send, which may wait for a mailbox: the frame carries the bytes as they
    // were handed over, whatever the caller's buffer holds by then.
    std::array<std::byte, kFrameSize> frame{static_cast<std::byte>(node_id), std::byte{0}};
    std::copy(packet.begin(), packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(header));
    send_one_frame(destination, new_packet_style ? Type::SINGLE_FRAME : Type::SINGLE_FRAME_PACKET, frame.data(),
                   static_cast<std::uint8_t>(n + header));
    return;
  }
  {
    const send_turn_t turn(send_mutex, senders_waiting);
    send_pieces(destination, packet);
  }
  let_waiting_sender_in();
}

void CANAdapter::let_waiting_sender_in() {
  // A waiter polls once per yield (one interrupt interval). When it wakes at the same time as
  // this sender, the lower fiber id runs first, so this may take more than one yield; it ends
  // as soon as another sender holds the mutex.
  while (senders_waiting != 0 && !send_mutex.locked) chThdYield();
}

void CANAdapter::send_pieces(std::uint8_t destination, std::span<const std::byte> packet) {
  const std::size_t n = packet.size();
  std::array<std::byte, kFrameSize> frame{};
  // Once the pieces need a two-byte offset they keep it, whatever the style turns to.
  bool extra_large = false;
  std::size_t offset = 0;
  while (offset < n) {
    // The receive path may change the style between two pieces.
    const bool new_style = new_packet_style;
    frame_type_t type;
    std::size_t header;
    std::size_t room;
    if (!extra_large && new_style) {
      type = Type::MULTI_FRAME;
      header = 0;
      room = kFrameSize;
    } else if (!extra_large && offset <= kLastShortOffset) {
      type = Type::MULTI_FRAME_PACKET;
      header = kPieceHeader;
      room = kFrameSize - kPieceHeader;
      frame[0] = static_cast<std::byte>(offset);
    } else {
      extra_large = true;
      type = new_style ? Type::MULTI_FRAME_XL : Type::MULTI_FRAME_PACKET_XL;
      header = kXlPieceHeader;
      room = kFrameSize - kXlPieceHeader;
      put_big_endian_u16(frame.data(), offset);
    }
    const std::size_t piece = std::min(room, n - offset);
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(offset), piece, frame.begin() + static_cast<std::ptrdiff_t>(header));
    send_one_frame(destination, type, frame.data(), static_cast<std::uint8_t>(header + piece));
    offset += room;
  }
  std::array<std::byte, kEndFrameSize> end{static_cast<std::byte>(node_id), packet[0]};
  put_big_endian_u16(end.data() + 2, n);
  put_big_endian_u16(end.data() + 4, vela::crc16(packet.data(), n));
  send_one_frame(destination, new_packet_style ? Type::MULTI_FRAME_END : Type::MULTI_FRAME_PACKET_END,
                 end.data(), static_cast<std::uint8_t>(end.size()));
}

// ---- Receive ring -----------------------------------------------------------------------------

void CANAdapter::can_msg_signals() {
  advance_rx_write_index();
  if (process_thread != nullptr) comm::detail::wake(*process_thread);
}

void CANAdapter::advance_rx_write_index() {
  write_index = (write_index + 1) % frames.size();
  if (write_index != read_index) return;
  // Full: the oldest waiting frame makes room for the newest.
  advance_rx_read_index();
  ++frame_drop_count;
  log_line("CANAdapter::advance_rx_write_index", "WARNING - node", node_id,
           "dropping CAN Frames - buffer capacity:", frames.size());
}

void CANAdapter::advance_rx_read_index() { read_index = (read_index + 1) % frames.size(); }

void CANAdapter::process_received() {
  while (read_index != write_index) {
    // Taken out of the ring first: handling it may yield (a reply's frames), and meanwhile the
    // bus driver may fill the ring up to this slot.
    const rx_can_frame_t frame = frames[read_index];
    advance_rx_read_index();
    process_frame(frame);
  }
}

// ---- Receiving --------------------------------------------------------------------------------

void CANAdapter::process_frame(const rx_can_frame_t& frame) {
  const std::atomic<std::int32_t>* const verbosity = mock::log::verbosity_level_ptr;
  if (verbosity != nullptr && verbosity->load() >= 3) {
    log_line("CANAdapter::process_frame", node_id, "@", simulated_now());
  }
  if (frame.id_kind != comm::can::kExtendedId) {
    if (frame.id == kTestFrameId && frame.length == test_data_fame.size() &&
        comm::can::are_buffer_same(frame.data.data(), test_data_fame.data(), test_data_fame.size())) {
      comm::can::transmit_basic_frame();
    }
    return;
  }
  const std::uint8_t destination = id_destination(frame.id);
  if (destination != kBroadcastId && destination != node_id) return;
  const std::uint8_t type = id_type(frame.id);
  if (frame.length > frame.data.size() || frame.length < header_size(type)) return;  // malformed

  new_packet_style = is_new_style(type);
  const std::uint8_t* const data = frame.data.data();
  switch (type) {
    case Type::SINGLE_FRAME:
      last_sender_id = id_sender(frame.id);
      deliver(std::as_bytes(std::span(data, frame.length)));
      return;
    case Type::SINGLE_FRAME_PACKET:
      last_sender_id = data[0];
      deliver(std::as_bytes(std::span(data, frame.length).subspan(kSingleFramePacketHeader)));
      return;
    case Type::MULTI_FRAME:
    case Type::MULTI_FRAME_XL:
    case Type::MULTI_FRAME_PACKET:
    case Type::MULTI_FRAME_PACKET_XL: {
      multi_frame_rx_buffer_t& buffer = buffer_for(id_sender(frame.id), frame);
      const std::size_t header = header_size(type);
      follow_offset(buffer, data, header, frame.length - header);
      append(buffer, data + header, frame.length - header);
      return;
    }
    case Type::MULTI_FRAME_END:
    case Type::MULTI_FRAME_PACKET_END:
      finish_packet(buffer_for(id_sender(frame.id), frame), frame);
      return;
    default:
      return;  // types 4 and 9 to 255 carry nothing
  }
}

multi_frame_rx_buffer_t& CANAdapter::buffer_for(std::uint8_t sender, const rx_can_frame_t& frame) {
  if (buffers.size() == 1) {
    multi_frame_rx_buffer_t& first = buffers.front();
    if (frame.length > 0) first.sender = frame.data[0];
    return first;
  }
  // One buffer per sender, in either style: several nodes answering a gateway at once each
  // keep their own pieces. A new sender takes the least recently used buffer.
  multi_frame_rx_buffer_t* chosen = nullptr;
  for (multi_frame_rx_buffer_t& buffer : buffers) {
    ++buffer.age;
    if (chosen == nullptr && buffer.sender == sender) chosen = &buffer;
  }
  if (chosen == nullptr) {
    chosen = &*std::max_element(buffers.begin(), buffers.end(),
                                [](const auto& a, const auto& b) { return a.age < b.age; });
    if (chosen->length != 0) ++multi_frame_drop_count;
    empty(*chosen, sender);
  }
  chosen->age = 0;
  return *chosen;
}

void CANAdapter::append(multi_frame_rx_buffer_t& buffer, const std::uint8_t* data, std::size_t size) {
  // Past the capacity the oldest bytes make room. They belong to a packet that is refused
  // anyway: one too long, whose end frame's length check fails, or one cut off by its sender's
  // restart, which must not cost the sender's next packet of up to 512 bytes any of its bytes.
  if (buffer.length + size > buffer.data.size()) [[unlikely]] drop_oldest(buffer, buffer.length + size - buffer.data.size());
  std::memcpy(buffer.data.data() + buffer.length, data, size);
  buffer.length += size;
}

void CANAdapter::drop_oldest(multi_frame_rx_buffer_t& buffer, std::size_t count) {
  std::memmove(buffer.data.data(), buffer.data.data() + count, buffer.length - count);
  buffer.length -= count;
  buffer.front_dropped = true;
  if (buffer.run_start != multi_frame_rx_buffer_t::kNoRun) {
    buffer.run_start = buffer.run_start < count ? multi_frame_rx_buffer_t::kNoRun
                                                : static_cast<std::uint16_t>(buffer.run_start - count);
  }
  buffer.offsets_end = buffer.offsets_end < count ? 0 : static_cast<std::uint16_t>(buffer.offsets_end - count);
}

void CANAdapter::finish_packet(multi_frame_rx_buffer_t& buffer, const rx_can_frame_t& frame) {
  const std::uint8_t sender = frame.data[0];
  const std::size_t length = big_endian_u16(&frame.data[2]);
  const std::uint16_t crc = big_endian_u16(&frame.data[4]);
  last_sender_id = sender;
  // Whatever the outcome, even when the packet's processing throws, the buffer is free again.
  struct reset_on_exit {
    const CANAdapter& adapter;
    multi_frame_rx_buffer_t& buffer;
    ~reset_on_exit() { adapter.reset(buffer); }
  } const free_buffer{*this, buffer};

  if (buffers.size() > 1 && sender != buffer.sender) {
    log_line("ERROR - inconsistent message buffer", sender, "vs", buffer.sender);
    ++multi_frame_drop_count;
  } else if (length != buffer.length || buffer.front_dropped) [[unlikely]] {
    ++multi_frame_drop_count;
    log_line("ERROR - message size mismatch", sender, "seen by", node_id, static_cast<const void*>(this));
    deliver_packet_after_cut(buffer, frame, length, crc);
  } else if (length > RX_BUFFER_SIZE) {
    ++multi_frame_drop_count;
    log_line("ERROR - received message exceeds RX buffer size:", length, "vs", RX_BUFFER_SIZE);
  } else if (!can_be_packet(buffer, frame, 0, length, crc)) {
    // A first byte or an offset that does not fit is a damage the CRC-16 would have caught but
    // for chance: counted as one.
    ++invalid_crc_count;
    log_line("ERROR - invalid multi-can-frame packet CRC from", sender, "seen by", node_id);
  } else {
    deliver(std::span<const std::byte>(buffer.data.data(), length));
  }
}

void CANAdapter::deliver_packet_after_cut(const multi_frame_rx_buffer_t& buffer, const rx_can_frame_t& end,
                                          std::size_t length, std::uint16_t crc) {
  if (length > buffer.length) return;
  const std::size_t start = buffer.length - length;
  if (can_be_packet(buffer, end, start, length, crc)) deliver(std::span<const std::byte>(buffer.data.data() + start, length));
}

void CANAdapter::reset(multi_frame_rx_buffer_t& buffer) const { empty(buffer, node_id); }

void CANAdapter::deliver(std::span<const std::byte> packet) { processor.process_packet(packet, this); }
