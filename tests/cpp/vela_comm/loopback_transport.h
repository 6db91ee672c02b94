// An in-memory link for the asynchronous transport: what the transport writes is decoded by
// a peer that records it and may answer; what a test (or the peer) pushes is what the
// background reader reads. Faults of a real port (refused connections, failed writes and
// reads, a port that goes away) are switched on by the test.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_utils/exception.h"
#include "recording_link.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/packet_handler.h"

namespace vela::testing {

class LoopbackTransport : public AsyncPacketHandler {
 public:
  // Called for each payload the transport writes, on the writing thread, with the send lock
  // of the transport held; it may push an answer.
  using Responder = std::function<void(const Bytes& request, LoopbackTransport& link)>;

  explicit LoopbackTransport(receive_func_t on_receive = {}) : AsyncPacketHandler(std::move(on_receive)) {}
  ~LoopbackTransport() override { disconnect(true); }

  // ---- the far end ----

  void push_bytes(std::span<const std::byte> data) {
    {
      const std::lock_guard lock(mutex_);
      incoming_.insert(incoming_.end(), data.begin(), data.end());
    }
    notify_input();
  }
  void push_packet(std::span<const std::byte> payload) { push_bytes(frame(payload)); }
  void push_packet(std::initializer_list<int> payload) { push_packet(bytes(payload)); }

  void set_responder(Responder responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  // Whether written payloads are kept for written(); a long benchmark turns it off.
  void keep_written(bool keep) {
    const std::lock_guard lock(mutex_);
    keep_written_ = keep;
  }

  // Payloads written by the transport, in order.
  std::vector<Bytes> written() const {
    const std::lock_guard lock(mutex_);
    return written_;
  }

  // Whether the reader has taken every pushed byte; it may still be routing the last ones.
  bool all_read() const {
    const std::lock_guard lock(mutex_);
    return incoming_.empty();
  }

  // ---- the port ----

  void set_accept_connections(bool accept) {
    const std::lock_guard lock(mutex_);
    accept_ = accept;
  }
  // A link that opens but is not to be read (so no reader is needed for it).
  void set_readable(bool readable) {
    {
      const std::lock_guard lock(mutex_);
      readable_ = readable;
    }
    notify_input();
  }
  // The port goes away under the transport, as an unplugged device does.
  void close_link() {
    {
      const std::lock_guard lock(mutex_);
      open_ = false;
    }
    notify_input();
  }
  // Writes fail with this message from now on; an empty message lets them pass again.
  void set_write_error(std::string message) {
    const std::lock_guard lock(mutex_);
    write_error_ = std::move(message);
  }
  // The next read fails with this message; with close_port the port is gone with it, as
  // when a device is unplugged.
  void fail_next_read(std::string message, bool close_port = false) {
    {
      const std::lock_guard lock(mutex_);
      read_error_ = std::move(message);
      close_on_read_error_ = close_port;
    }
    notify_input();
  }
  // Runs inside connect_impl (under the transport's connect lock) before the port opens.
  void set_connect_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    connect_hook_ = std::move(hook);
  }
  // Runs inside connect_impl (under the transport's connect lock) once the port opened.
  void set_opened_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    opened_hook_ = std::move(hook);
  }
  // Runs inside each write call before the bytes go out, with the send lock held.
  void set_write_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    write_hook_ = std::move(hook);
  }

  // Runs at the start of each send, on the sending thread, before it takes the send lock: a
  // stretch of the sender's own way to its write.
  void set_pre_send_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    pre_send_hook_ = std::move(hook);
  }
  void validate_message_pre_send(std::span<const std::byte> message) const override {
    AsyncPacketHandler::validate_message_pre_send(message);
    run_hook(pre_send_hook_);
  }

  // Runs inside disconnect_impl before the port closes, on the closing thread.
  void set_disconnect_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    disconnect_hook_ = std::move(hook);
  }
  // Runs on the reader each time it has handled an error of its loop and given the connect
  // lock back.
  void set_error_handled_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    error_handled_hook_ = std::move(hook);
  }

  // Runs at the start of each read, on the reader, before it takes the pushed bytes.
  void set_read_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    read_hook_ = std::move(hook);
  }

  // Runs at each look at whether the link is to be read (do_read), on the looking thread,
  // after the look.
  void set_read_check_hook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    read_check_hook_ = std::move(hook);
  }

  int connect_calls() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(connect_times_.size());
  }
  // The transport's clock at each connect_impl.
  std::vector<time_point> connect_times() const {
    const std::lock_guard lock(mutex_);
    return connect_times_;
  }
  int disconnect_calls() const {
    const std::lock_guard lock(mutex_);
    return disconnect_calls_;
  }

  bool is_connected() const override {
    const std::lock_guard lock(mutex_);
    return open_;
  }

  void send_impl(const std::byte* data, std::size_t size) override {
    run_hook(write_hook_);
    std::vector<Bytes> completed;
    Responder responder;
    {
      const std::lock_guard lock(mutex_);
      if (!open_) {
        THROW_APP_EXCEPTION("Client is not connected - please connect first");
      }
      if (!write_error_.empty()) {
        THROW_APP_EXCEPTION(write_error_);
      }
      for (std::size_t i = 0; i < size; ++i) {
        peer_.process_byte(data[i]);
      }
      completed.swap(peer_.completed);
      if (keep_written_) {
        written_.insert(written_.end(), completed.begin(), completed.end());
      }
      responder = responder_;
    }
    if (responder) {
      for (const Bytes& request : completed) {
        responder(request, *this);
      }
    }
  }

 protected:
  bool connect_impl() override {
    run_hook(connect_hook_);
    const time_point now = time_now();
    bool accepted = false;
    {
      const std::lock_guard lock(mutex_);
      connect_times_.push_back(now);
      accepted = accept_;
      open_ = open_ || accepted;
    }
    if (accepted) {
      run_hook(opened_hook_);
    }
    return accepted;
  }

  void disconnect_impl() override {
    run_hook(disconnect_hook_);
    const std::lock_guard lock(mutex_);
    open_ = false;
    ++disconnect_calls_;
  }

  void reader_error_handled() override { run_hook(error_handled_hook_); }

  bool read_once_impl(std::vector<std::byte>& bytes) override {
    run_hook(read_hook_);
    const std::lock_guard lock(mutex_);
    if (!read_error_.empty()) {
      const std::string message = std::exchange(read_error_, {});
      if (close_on_read_error_) {
        open_ = false;
      }
      THROW_APP_EXCEPTION(message);
    }
    bytes.insert(bytes.end(), incoming_.begin(), incoming_.end());
    incoming_.clear();
    return !bytes.empty();
  }

  bool do_read() const override {
    std::function<void()> hook;
    bool read = false;
    {
      const std::lock_guard lock(mutex_);
      read = open_ && readable_;
      if (read_check_hook_) {
        hook = read_check_hook_;
      }
    }
    if (hook) {
      hook();
    }
    return read;
  }

  // Every change the reader must see is followed by notify_input().
  bool notifies_input() const override { return true; }

 private:
  // Runs the hook in `slot`, taken under the lock and called without it: a hook may use the
  // link.
  void run_hook(const std::function<void()>& slot) const {
    std::function<void()> hook;
    {
      const std::lock_guard lock(mutex_);
      hook = slot;
    }
    if (hook) {
      hook();
    }
  }

  // Decodes the written byte stream back into payloads.
  struct Peer : BufferedPacketHandler<512> {
    void process_impl(const std::byte* data, std::size_t size) override { completed.emplace_back(data, data + size); }
    std::vector<Bytes> completed;
  };

  mutable std::mutex mutex_;
  Peer peer_;
  Bytes incoming_;
  std::vector<Bytes> written_;
  bool keep_written_ = true;
  Responder responder_;
  bool accept_ = true;
  bool readable_ = true;
  bool open_ = false;
  std::string write_error_;
  std::string read_error_;
  bool close_on_read_error_ = false;
  std::function<void()> connect_hook_;
  std::function<void()> opened_hook_;
  std::function<void()> write_hook_;
  std::function<void()> pre_send_hook_;
  std::function<void()> read_hook_;
  std::function<void()> read_check_hook_;
  std::function<void()> disconnect_hook_;
  std::function<void()> error_handled_hook_;
  std::vector<time_point> connect_times_;
  int disconnect_calls_ = 0;
};

}  // namespace vela::testing
