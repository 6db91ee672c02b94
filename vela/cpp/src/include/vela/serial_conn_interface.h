// The byte-stream connection beneath the serial packet transport, implemented for the
// machine's serial ports and for simulated devices reached through mock port names.
#pragma once

#include <cstddef>
#include <functional>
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

  // How the transport's reader learns that bytes are ready without asking again and again
  // (it blocks between reads instead); a connection offers one of the two, or neither, and
  // is then asked again after each idle step of the reader.
  // A descriptor of the open connection that polls readable when bytes are ready, valid
  // until close; -1 for none (the default).
  virtual int input_descriptor() const { return -1; }
  // An in-process connection that can tell keeps `notify` and calls it, from any thread,
  // each time after it made bytes readable (or its reads began to fail), until it is closed
  // or given an empty function, and returns true. The default keeps nothing and returns
  // false. The simulated ports' connections implement it; `notify` never blocks.
  virtual bool set_input_notifier(std::function<void()> /*notify*/) { return false; }
};

}  // namespace vela
