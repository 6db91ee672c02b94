// A pseudo-terminal pair for tests: the serial code opens the slave by its name as it would
// open a real port, and the test plays the device on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/eventually.h"

namespace vela::testing {

class PseudoTerminal {
 public:
  // The slave starts raw, so nothing the device writes is echoed or translated before the
  // code under test configures the port itself. The test keeps the slave open too: the
  // master then never sees a hang-up while the code under test closes and reopens.
  PseudoTerminal() {
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (openpty(&master_fd, &slave_fd, name, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    slave_name = name;
  }
  ~PseudoTerminal() {
    ::close(master_fd);
    ::close(slave_fd);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& name() const { return slave_name; }
  int master() const { return master_fd; }
  int slave() const { return slave_fd; }

  // Writes every byte to the device side.
  void write_to_port(const std::vector<std::byte>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        throw std::runtime_error("write to the pseudo-terminal failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads from the device side until `count` bytes arrived or `limit` passed; the limit only
  // bounds how long a broken test waits.
  std::vector<std::byte> read_from_port(std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::vector<std::byte> bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master_fd, POLLIN, 0};
      if (::poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0) {
        std::byte chunk[256];
        const ssize_t n = ::read(master_fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n > 0) {
          bytes.insert(bytes.end(), chunk, chunk + n);
        }
      }
    }
    return bytes;
  }

 private:
  int master_fd = -1;
  int slave_fd = -1;
  std::string slave_name;
};

}  // namespace vela::testing
