// The USB serial port of the simulated board over the device's USB pipe.
#include "mock/ChibiOS/ch.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/serial_links.h"
#include "pipe_output.h"
#include "vela_mc/usb_serial.h"

namespace vela::mock {
// Backs the firmware's USB serial calls with the pipe in usb_connection. init publishes the reader
// and hands it to a plugged pipe; stream_get_blocking then takes the pipe's bytes one at a time
// and send_buffer writes to it.
constinit thread_local std::atomic<HybridThread*> usb_reader{nullptr};
}  // namespace vela::mock

namespace comm::usb::serial {

using vela::mock::MockConnection;

void init(HybridThread* reader) {
  vela::mock::usb_reader = reader;
  if (MockConnection* const pipe = vela::mock::usb_connection) {
    pipe->set_reader_thread(reader);
    pipe->on_plug();
  }
}

void stop() { vela::mock::usb_reader = nullptr; }

bool is_active() { return vela::mock::usb_reader != nullptr; }

int configured_cnt() { return 1; }

void send_buffer(const std::byte* data, std::size_t count) {
  vela::mock::send_to_pipe(vela::mock::usb_connection, data, count);
}

int get_write_timeout_count() { return 0; }

int stream_get_blocking() {
  MockConnection* pipe = vela::mock::usb_connection;
  // With no pipe there is nothing to wait on, so the yield gives other threads a turn before the
  // caller asks again.
  if (pipe == nullptr) {
    chThdYield();
    return -1;
  }
  for (;;) {
    // A received 0xFF comes back as 255, distinct from the -1 for no pipe.
    if (!pipe->is_all_data_processed()) return std::to_integer<int>(pipe->pop_data());
    pipe->wait_data_thread_local();
    pipe = vela::mock::usb_connection;  // unplugged while waiting
    if (pipe == nullptr) return -1;
  }
}

}  // namespace comm::usb::serial
