// The USB serial port of the board as the firmware's USB link uses it: start with its reader
// thread, stop, send, and a blocking read of one received byte. The simulated board moves the
// bytes through the device's USB pipe (mock/vela_mc/usb_serial_mock.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

class HybridThread;

namespace comm::usb::serial {

// Records the reader thread; with the USB link plugged, wakes it for continuous reading.
void init(HybridThread* reader);
void stop();
// True between init and stop.
bool is_active();
// How many times the host has configured the port: always 1 in the simulation.
int configured_cnt();
// Hands the bytes in order to the host side; drops them while USB is unplugged.
void send_buffer(const std::byte* data, std::size_t count);
int get_write_timeout_count();
// The next received byte (0 to 255), blocking the calling fiber until one arrives; -1 when
// USB is unplugged (after a yield of one interrupt interval) or gets unplugged while waiting.
int stream_get_blocking();

}  // namespace comm::usb::serial
