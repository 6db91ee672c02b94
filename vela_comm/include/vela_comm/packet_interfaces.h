// The byte and packet interfaces that links, command handlers and simulations implement.
// A byte stream enters through DataReceiver and leaves through DataSender; whole payloads
// are sent through PacketSender and handed on through PacketReceiver or PacketProcessor.
#pragma once

#include <cstddef>
#include <span>

namespace vela {

class DataReceiver {
 public:
  virtual ~DataReceiver() = default;
  // One byte received from the link.
  virtual void process_byte(std::byte b) = 0;
};

class DataSender {
 public:
  virtual ~DataSender() = default;
  // Writes raw bytes to the link. A link whose writes fail reports it by throwing.
  virtual void send_impl(const std::byte* data, std::size_t size) = 0;
};

// Both ends of one byte stream.
class DataHandler : public DataReceiver, public DataSender {};

class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Sends one payload as a packet; false when the payload cannot be sent.
  virtual bool send_packet(const std::byte* data, std::size_t size) = 0;
};

class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  // One decoded payload; the bytes are valid only during the call.
  virtual void process_impl(const std::byte* data, std::size_t size) = 0;
};

class PacketProcessor {
 public:
  virtual ~PacketProcessor() = default;
  // Consumes one payload and answers, when it has to, through `reply_to`.
  virtual void process_packet(std::span<const std::byte> packet, PacketSender* reply_to) = 0;
};

}  // namespace vela
