// The byte-stream connection beneath the serial packet transport, implemented for the
// machine's serial ports and for simulated devices reached through mock port names.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vela {

// Errors are those of the serial library (serial::IOException, serial::PortNotOpenedException,
// serial::SerialException), on real and simulated connections alike. One thread may write
// while another reads; every other operation belongs to the connection's owner.
class SerialConnInterface {
 public:
  SerialConnInterface() = default;
  SerialConnInterface(const SerialConnInterface&) = delete;
  SerialConnInterface& operator=(const SerialConnInterface&) = delete;
  virtual ~SerialConnInterface() = default;

  virtual bool isOpen() const = 0;
  // Opens the port set last; an open connection is left as it is.
  virtual void open() = 0;
  virtual void close() = 0;
  // Writes the bytes and returns how many went out: fewer than asked after a write time-out.
  virtual std::size_t write(std::span<const std::byte> data) = 0;
  // Reads at most buffer.size() bytes and returns how many were read.
  virtual std::size_t read(std::span<std::byte> buffer) = 0;
  // Read and write time-outs in milliseconds; a connection without time-outs keeps this default.
  virtual void setTimeout(unsigned /*read_ms*/, unsigned /*write_ms*/) {}
  // Bytes that can be read without waiting.
  virtual std::size_t available() = 0;
  // The port that the next open opens.
  virtual void setPort(const std::string& port) = 0;
};

}  // namespace vela
