// Restarts asked on the hub's reader (in a packet filter or fault callback), which go from a
// thread of their own, and the report of those that a change of the link's connection kept back.
#include <exception>
#include <utility>

#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "hub_log.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

// Set on a thread while it runs a restart asked on the reader: its own requests are no user's. It
// keeps the restart back, if the link's connection changed, before the restart lets its turn go.
thread_local const std::function<void()>* reader_restart_keep_back = nullptr;
// The Operation marks living on this thread, of any hub: a thread inside one hub's call may call
// another's, and neither call is broken off between its requests.
thread_local int operations_begun = 0;

// Marks this thread as running a restart asked on the reader for the guard's life, however it ends.
class RunningReaderRestart {
 public:
  explicit RunningReaderRestart(const std::function<void()>& keep_back) { reader_restart_keep_back = &keep_back; }
  ~RunningReaderRestart() { reader_restart_keep_back = nullptr; }
  RunningReaderRestart(const RunningReaderRestart&) = delete;
  RunningReaderRestart& operator=(const RunningReaderRestart&) = delete;
};

}  // namespace

VelaSerialHub::Operation::Operation(VelaSerialHub& hub) {
  if (operations_begun == 0) {
    hub.report_unsent_restarts();
  }
  ++operations_begun;
}

VelaSerialHub::Operation::~Operation() { --operations_begun; }

std::function<void()> VelaSerialHub::restart_asked_on_reader(
    std::string device, std::string_view user, VelaAppUpdater::restart_request_t request,
    std::function<void(const VelaAppUpdater::restart_request_t&)> follow) {
  // The restart was asked on the bytes of this link; any change since (a disconnect, a loss the
  // reader found, a connect, which closes the port first, a port scan's checks) may have put
  // another device behind the port, or the same one restarted by whatever dropped the link.
  const std::uint64_t asked_on = link_changes_read();
  // A disconnect of another thread closes the port only once it stopped the reader and woke the
  // reply waiters, which may hand the restart its turn: it counts from its start.
  const detail::ConnectionEpoch::mark_t asked_at = connection_mark();
  std::string again = app_utils::make_string(user) + "." + request.call;
  return [this, device = std::move(device), again = std::move(again), request = std::move(request),
          follow = std::move(follow), asked_on, asked_at] {
    bool sent = false;  // a restart that went drops the link of a device on USB: no loss then
    bool kept_back = false;
    const auto connection_changed = [this, asked_on, asked_at] {
      return link_changes_now() != asked_on || disconnected_since(asked_at);
    };
    // A refusal made on the link it was asked on stays the log's, as a restart the device did not
    // answer for; a change of the connection is none of the hub's decisions, and the user learns
    // of it. Kept before the restart lets its turn go: a call that waits for the turn finds it.
    const std::function<void()> keep_back_if_changed = [this, &device, &again, &sent, &kept_back,
                                                         &connection_changed] {
      if (sent || kept_back || !connection_changed()) {
        return;
      }
      kept_back = true;
      const std::lock_guard lock(unsent_restarts_mutex);
      unsent_restarts.push_back(app_utils::make_string(
          "restart of", device,
          "not sent, asked in a packet filter or fault callback: the link's connection changed before it went - "
          "restart it again (" + again + ")"));
      has_unsent_restarts = true;
    };
    const RunningReaderRestart running(keep_back_if_changed);
    // Written under the connect lock, which every connect and the reader's own loss take: no
    // connection comes between the look and the write. A disconnect of another thread may, and
    // the write then fails on the link it was asked on.
    const VelaAppUpdater::restart_request_t on_its_link{
        .send =
            [this, &request, &sent, &keep_back_if_changed, &connection_changed] {
              try {
                const auto connect_lock = get_connect_lock();
                if (connection_changed()) {
                  THROW_APP_EXCEPTION("the link's connection changed since the restart was asked: no restart sent");
                }
                request.send();
                sent = true;
              } catch (...) {
                keep_back_if_changed();
                throw;
              }
            },
        .restarts = request.restarts,
        .call = request.call};
    try {
      follow(on_its_link);
    } catch (const std::exception& error) {
      keep_back_if_changed();
      detail::write_hub_line(app_utils::make_string("restart of", device,
                                                    "not sent, asked in a packet filter or fault callback:\n", error));
    }
  };
}

void VelaSerialHub::keep_back_reader_restart() {
  if (reader_restart_keep_back != nullptr) {
    (*reader_restart_keep_back)();
  }
}

void VelaSerialHub::report_unsent_restarts() {
  if (!has_unsent_restarts.load() || std::uncaught_exceptions() > 0 || reader_restart_keep_back != nullptr || on_own_thread() ||
      holds_connect_lock()) {
    return;
  }
  std::vector<std::string> kept_back;
  {
    const std::lock_guard lock(unsent_restarts_mutex);
    kept_back.swap(unsent_restarts);
    has_unsent_restarts = false;
  }
  if (kept_back.empty()) {
    return;
  }
  std::string report = kept_back.front();
  for (auto sentence = kept_back.begin() + 1; sentence != kept_back.end(); ++sentence) {
    report += "; " + *sentence;
  }
  THROW_APP_EXCEPTION(report);
}

void VelaSerialHub::process_background_thread_exception() {
  if (operations_begun == 0) {
    report_unsent_restarts();
  }
  SerialPacketHandler::process_background_thread_exception();
}

}  // namespace vela
