// The serial hub's registry of its clients by node id, with pins that keep a client from being
// unregistered while one of the hub's threads is inside a call to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vela/serial_hub_client.h"

namespace vela {

// At most one client per node id, iterated in ascending node-id order. An entry always sits
// under its client's current node id: the registry changes both together. Every operation
// takes the registry's own lock for its bookkeeping only; no call into a client is made under
// it, so a client's call may use the registry and the hub freely.
class ClientRegistry {
 public:
  // A client taken for one call by a hub thread. While a pin lives, removing its client from
  // the registry waits (wait_until_released) for it on other threads.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept;
    Pin& operator=(Pin&&) = delete;
    ~Pin();

    explicit operator bool() const { return client_ != nullptr; }
    SerialHubClient* operator->() const { return client_; }
    // The id the client was filed under when it was pinned.
    std::uint8_t node_id() const { return node_id_; }

   private:
    friend class ClientRegistry;
    Pin(ClientRegistry& registry, SerialHubClient& client, std::uint8_t node_id)
        : registry_(&registry), client_(&client), node_id_(node_id) {}

    ClientRegistry* registry_ = nullptr;
    SerialHubClient* client_ = nullptr;
    std::uint8_t node_id_ = 0;
  };

  // A node id held for a node that is being moved there, and for the client under the node's
  // old id, from before the first packet of the move until the move is over: no other client
  // is filed or moved under it meanwhile, and no other move holds it. Released at its end
  // unless follow() ran.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

    // The node took the id: the client under its old id now, if any, moves to it unless a
    // client is on the new id already.
    void follow();

   private:
    friend class ClientRegistry;
    Reservation(ClientRegistry& registry, std::uint8_t old_id, std::uint8_t new_id)
        : registry_(&registry), old_id_(old_id), new_id_(new_id) {}

    ClientRegistry* registry_;
    std::uint8_t old_id_;
    std::uint8_t new_id_;
  };

  ClientRegistry() = default;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Files the client under its current node id. Throws "client already registered for <id>"
  // (registry unchanged) when that id is taken or held for a move.
  void add(SerialHubClient& client);
  // Erases the entry that points to this client, whatever id it is under; nothing when none.
  // An id held for its node's move stays held, for no client.
  void remove(const SerialHubClient& client);
  // Returns once no pin of this client is held by a thread other than the calling one (a
  // client may be dropped from inside its own call). Call it with no lock held that a pinned
  // call might need.
  void wait_until_released(const SerialHubClient& client) const;

  // Moves the entry under old_id to new_id and gives its client the new id. False (nothing
  // changed) when no client is under old_id. Throws "client already registered for <new_id>"
  // (nothing changed) when another client is under new_id, or the id is held for the move of
  // another node than the client's (the client under the moving node's old id, or the one there
  // when the move began, is the node's): the node's client would no longer receive its node's
  // packets, and nothing would tell it.
  bool move(std::uint8_t old_id, std::uint8_t new_id);
  // Gives the client the new id and moves its entry, found by pointer, there; a client without
  // entry only gets the id. Refuses an id as the other form does.
  void move(SerialHubClient& client, std::uint8_t new_id);
  // Holds new_id for the move of the node under old_id, and of the client filed there. Throws
  // "client already registered for <new_id>" (nothing held) when another client is under
  // new_id or another move holds it.
  Reservation reserve(std::uint8_t old_id, std::uint8_t new_id);
  // Holds the id for no client (the gateway taking it as its own) unless a client is under it
  // or a move holds it (nothing then). Nobody is filed, moved or held there while it is held.
  std::optional<Reservation> try_hold(std::uint8_t id);
  // Whether a client is under the id or a move holds it.
  bool is_taken(std::uint8_t node_id) const;

  bool contains(std::uint8_t node_id) const;
  std::size_t size() const;
  bool empty() const;
  // Whether the calling thread holds a pin: it is one of the hub's threads inside a call to a
  // client.
  bool pinned_by_this_thread() const;
  // Whether the calling thread holds a pin of pin_route: it is the hub's reader inside a
  // client's packet filter (and so inside its fault callback).
  bool routing_on_this_thread() const;

  // The client of a packet's source: the one under that id; for source 0 without such a
  // client, the first client; else none.
  Pin pin_route(std::uint8_t source_id);
  // The first client filed under an id of at least node_id (none past the last). A walk over
  // every client continues from the pinned id plus one, so clients that come and go during
  // the walk are met at most once each in id order.
  Pin pin_from(unsigned node_id);

 private:
  struct in_flight_t {
    const SerialHubClient* client;
    std::thread::id thread;
    bool routed;  // pinned by pin_route
  };

  Pin pin(SerialHubClient& client, std::uint8_t node_id, bool routed);  // with mutex_ held
  // Throws "client already registered for <id> - point that client elsewhere (set_node_id), then ask
  // again" when a client other than this one is under node_id, or "client already registered for
  // <id> - a move onto it (a node's or the gateway's) holds it: ask again once that move ended" when
  // a move holds it for a node this client is not the client of; with mutex_ held.
  void refuse_taken(std::uint8_t node_id, const SerialHubClient* client) const;
  // Gives the entry's client the new id and files it there; with mutex_ held.
  void refile(std::map<std::uint8_t, SerialHubClient*>::iterator entry, std::uint8_t new_id);
  void end_reservation(const Reservation& reservation, bool followed);
  bool held_by_this_thread(bool routed_only) const;
  void release(const SerialHubClient* client);

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  std::map<std::uint8_t, SerialHubClient*> entries_;  // mutex_
  struct held_t {
    // The client under the node's old id when the move began (none for a node without one).
    const SerialHubClient* client;
    // The moving node's old id: the client under it now is the node's too, the one that follows
    // it. None for an id held for no node.
    std::optional<std::uint8_t> old_id;
  };
  // Ids held for node moves; only the node's clients may take one meanwhile.
  std::map<std::uint8_t, held_t> reserved_;  // mutex_
  // One element per live pin; at most a few (one per hub thread at a time).
  std::vector<in_flight_t> in_flight_;  // mutex_
};

}  // namespace vela
