// The serial hub's client registry: entries by node id and pins of clients in use.
#include "vela/client_registry.h"

#include <algorithm>
#include <utility>

#include "app_utils/exception.h"

namespace vela {
namespace {

// A reservation lives as long as the move that holds the id: a node's or the gateway's, under way.
constexpr const char* kHeldByAMove = "- a move onto it (a node's or the gateway's) holds it: ask again once that move ended";

}  // namespace

ClientRegistry::Pin::Pin(Pin&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      client_(std::exchange(other.client_, nullptr)),
      node_id_(other.node_id_) {}

ClientRegistry::Pin::~Pin() {
  if (registry_ != nullptr) {
    registry_->release(client_);
  }
}

ClientRegistry::Reservation::Reservation(Reservation&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      old_id_(other.old_id_),
      new_id_(other.new_id_) {}

ClientRegistry::Reservation::~Reservation() {
  if (registry_ != nullptr) {
    registry_->end_reservation(*this, false);
  }
}

void ClientRegistry::Reservation::follow() {
  if (registry_ != nullptr) {
    std::exchange(registry_, nullptr)->end_reservation(*this, true);
  }
}

void ClientRegistry::add(SerialHubClient& client) {
  const std::lock_guard lock(mutex_);
  const std::uint8_t id = client.node_id.load();
  refuse_taken(id, &client);
  entries_.emplace(id, &client);
}

void ClientRegistry::remove(const SerialHubClient& client) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&client](const auto& entry) { return entry.second == &client; });
  // An id it held for its node's move stays held, for the node alone: another client may come
  // to the same address.
  for (auto& [id, held] : reserved_) {
    if (held.client == &client) {
      held.client = nullptr;
    }
  }
}

void ClientRegistry::wait_until_released(const SerialHubClient& client) const {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] {
    return std::none_of(in_flight_.begin(), in_flight_.end(), [&](const in_flight_t& call) {
      return call.client == &client && call.thread != self;
    });
  });
}

bool ClientRegistry::move(std::uint8_t old_id, std::uint8_t new_id) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(old_id);
  if (entry == entries_.end()) {
    return false;
  }
  refuse_taken(new_id, entry->second);
  refile(entry, new_id);
  return true;
}

void ClientRegistry::move(SerialHubClient& client, std::uint8_t new_id) {
  const std::lock_guard lock(mutex_);
  refuse_taken(new_id, &client);
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&client](const auto& candidate) { return candidate.second == &client; });
  if (entry != entries_.end()) {
    refile(entry, new_id);
  } else {
    client.node_id.store(new_id);
  }
}

ClientRegistry::Reservation ClientRegistry::reserve(std::uint8_t old_id, std::uint8_t new_id) {
  const std::lock_guard lock(mutex_);
  const auto mover = entries_.find(old_id);
  const SerialHubClient* client = mover == entries_.end() ? nullptr : mover->second;
  if (reserved_.contains(new_id)) {
    THROW_APP_EXCEPTION("client already registered for", new_id, kHeldByAMove);
  }
  refuse_taken(new_id, client);
  reserved_.emplace(new_id, held_t{client, old_id});
  return Reservation(*this, old_id, new_id);
}

std::optional<ClientRegistry::Reservation> ClientRegistry::try_hold(std::uint8_t id) {
  const std::lock_guard lock(mutex_);
  if (entries_.contains(id) || reserved_.contains(id)) {
    return std::nullopt;
  }
  reserved_.emplace(id, held_t{nullptr, std::nullopt});
  return Reservation(*this, id, id);
}

bool ClientRegistry::is_taken(std::uint8_t node_id) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(node_id) || reserved_.contains(node_id);
}

void ClientRegistry::end_reservation(const Reservation& reservation, bool followed) {
  const std::lock_guard lock(mutex_);
  reserved_.erase(reservation.new_id_);
  if (!followed) {
    return;
  }
  // The client under the old id now is the node's, whether it was there when the move began or
  // came since. A client moved elsewhere meanwhile by its user stays where the user put it, on
  // the new id too.
  if (const auto entry = entries_.find(reservation.old_id_);
      entry != entries_.end() && !entries_.contains(reservation.new_id_)) {
    refile(entry, reservation.new_id_);
  }
}

void ClientRegistry::refile(std::map<std::uint8_t, SerialHubClient*>::iterator entry, std::uint8_t new_id) {
  SerialHubClient* client = entry->second;
  entries_.erase(entry);
  client->node_id.store(new_id);
  entries_[new_id] = client;
}

void ClientRegistry::refuse_taken(std::uint8_t node_id, const SerialHubClient* client) const {
  const auto entry = entries_.find(node_id);
  if (entry != entries_.end() && entry->second != client) {
    THROW_APP_EXCEPTION("client already registered for", node_id,
                        "- point that client elsewhere (set_node_id), then ask again");
  }
  const auto held = reserved_.find(node_id);
  if (held == reserved_.end()) {
    return;
  }
  // The client under the node's old id now follows the node when it confirms, so it may go
  // ahead of it. An id held for no client is nobody's to take.
  const auto on_old_id = held->second.old_id ? entries_.find(*held->second.old_id) : entries_.end();
  const bool nodes_client = client != nullptr && (held->second.client == client ||
                                                  (on_old_id != entries_.end() && on_old_id->second == client));
  if (!nodes_client) {
    THROW_APP_EXCEPTION("client already registered for", node_id, kHeldByAMove);
  }
}

bool ClientRegistry::contains(std::uint8_t node_id) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(node_id);
}

std::size_t ClientRegistry::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ClientRegistry::empty() const {
  const std::lock_guard lock(mutex_);
  return entries_.empty();
}

bool ClientRegistry::pinned_by_this_thread() const { return held_by_this_thread(false); }

bool ClientRegistry::routing_on_this_thread() const { return held_by_this_thread(true); }

bool ClientRegistry::held_by_this_thread(bool routed_only) const {
  const std::thread::id self = std::this_thread::get_id();
  const std::lock_guard lock(mutex_);
  return std::any_of(in_flight_.begin(), in_flight_.end(), [&](const in_flight_t& call) {
    return call.thread == self && (call.routed || !routed_only);
  });
}

ClientRegistry::Pin ClientRegistry::pin_route(std::uint8_t source_id) {
  const std::lock_guard lock(mutex_);
  if (const auto entry = entries_.find(source_id); entry != entries_.end()) {
    return pin(*entry->second, entry->first, true);
  }
  // A controller on the port itself sends unwrapped packets (source 0) whatever node id its
  // single client has.
  if (source_id == 0 && !entries_.empty()) {
    return pin(*entries_.begin()->second, entries_.begin()->first, true);
  }
  return {};
}

ClientRegistry::Pin ClientRegistry::pin_from(unsigned node_id) {
  const std::lock_guard lock(mutex_);
  if (node_id > 0xFF) {
    return {};
  }
  const auto entry = entries_.lower_bound(static_cast<std::uint8_t>(node_id));
  if (entry == entries_.end()) {
    return {};
  }
  return pin(*entry->second, entry->first, false);
}

ClientRegistry::Pin ClientRegistry::pin(SerialHubClient& client, std::uint8_t node_id, bool routed) {
  in_flight_.push_back({&client, std::this_thread::get_id(), routed});
  return Pin(*this, client, node_id);
}

void ClientRegistry::release(const SerialHubClient* client) {
  {
    const std::lock_guard lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    // The latest pin of the client on this thread: pins nest, and an earlier one (the reader's
    // routing pin, under a callback that visits the clients) keeps its mark.
    const auto call = std::find_if(in_flight_.rbegin(), in_flight_.rend(), [&](const in_flight_t& candidate) {
      return candidate.client == client && candidate.thread == self;
    });
    if (call != in_flight_.rend()) {
      in_flight_.erase(std::next(call).base());
    }
  }
  released_.notify_all();
}

}  // namespace vela
