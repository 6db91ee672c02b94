"""A seeded random walk over the calls that move a node's id or restart it, and those that settle
where a client is: moves by every road (push_node_id; the pulled configuration pushed with another
can_bus_id or as pulled, stored or not; persisting it), restarts (reboot, jump_to_bootloader,
reboot_in_dfu, the hub's reboot on a lone link, and a client's restart asked in a fault callback of
a client whose node feeds states), pulls, scans, set_node_id and the hub's reassign_client_id,
disconnects and reconnects, and a node kept busy by a console routine for the next one to three
calls. Now and then it walks a road of a few steps in a row (id_move_walk.ROADS): a pull timed out
on the busy node, then restarts or other pulls; set_node_id away from a kept move, then the other
node's move to its new id or its old one; a reconnect while the node is busy, then a move and a
scan; an unstored push of can_bus_id, then push_node_id to it and a restart; a collection started
without waiting, a restart, then a move; a pull timed out on the busy node, then two threads
calling the same client at once; behind a gateway, its id pushed, then a node moved onto either of
the gateway's ids by its own simulation and a scan, which moves it to an id that neither has. It
runs on a lone actuator whose client has an id, on one whose client has none, and behind a gateway
with two clients of two nodes, in simulated time held between calls.

After every step each client is where its node answers: its id is the one its node's own
simulation has, and a call to the node on it works. Or the call raised at once, with a message
that is true (the node named is where the client's node was, the id named is taken, the link is
down...), and the step the message names then settles it. An id the gateway holds is refused
for the reason the walk's model of the gateway's ids gives it (gateway_holds: it runs on it, takes
it at its next start, may run on it after a reconnection read it), naming that reason's step, which
the walk takes: the call asked again is not refused for that id. A time-out is judged the same way:
while the node is busy it may come, and the client must then end where the node went. A client
the user pointed where no node is stays there (on a lone link until the node restarts), but what
it is told must still be true. A restart asked in a callback returns at once and goes on a thread
of its own, whose end the walk waits for: the restart sent, after which the client goes where its
node came back, or the hub's log telling why none went, which must be true and is judged as a
refusal is.

No two nodes ever share an id, nor a node or a client one of the gateway's, after any step, and a
scan never says they do when they do not. A pulled value is the one the node's own configuration
has: the answer to that question, not a late one to an earlier. When push_node_id answers True,
the node's stored id is the new one: the restart after it brings the node back there. A move after
a restart does not wait for the collection the restart cut. Once the node answered either of two
threads on its client, no call of either is refused or fails.

Its length: VELA_WALK_STEPS steps (default 40) for each of VELA_WALK_SEEDS seeds (default 2) from
VELA_WALK_FIRST_SEED (default 0), per set-up; for example, a longer run:

    VELA_WALK_SEEDS=30 VELA_WALK_STEPS=120 python3 -m pytest tests/python/test_id_moves_random_walk.py

A failure gives its set-up, seed and step, the steps that led there, and the variables and -k
expression that walk the same way again."""
import os
import random
import re

import pytest

import _vela_pybind as v
from gateway_holds import calls_of
from id_move_walk import (AFTER_A_CALL_S, ID_CHOICES, LIMIT_S, RESTART_S, SETUPS, UNASSIGNED, Pulled, RestartNotSent,
                          bench_of, hub_reboot, next_legs, pull_gateway_id, push_gateway_id_to, scan, taken_ids)
from waits import eventually

STEPS = int(os.environ.get("VELA_WALK_STEPS", "40"))
FIRST_SEED = int(os.environ.get("VELA_WALK_FIRST_SEED", "0"))
SEEDS = range(FIRST_SEED, FIRST_SEED + int(os.environ.get("VELA_WALK_SEEDS", "2")))

# A lone node, which takes requests whatever its client's id, is named as the link's: "the node".
KEPT = re.compile(r"(?:node (\d+)|the node) may still move to (\d+) - its client follows it when it confirms$")
# What ends a kept move, as its refusals name it: behind a gateway, and on a lone link.
KEPT_UNTIL = (r"until it confirms(?:, or (a scan finds it) on id \d+ or \d+ - should node \d+ be gone, only a new hub "
              r"object ends its move| or (answers its id))$")
WAITING = re.compile(r"(?:node (\d+)|the node) may still move to (\d+) - no other move " + KEPT_UNTIL)
HELD = re.compile(r"id (\d+) is held for (?:node (\d+)|the node), which may still (move|be) there - no other node goes "
                  r"there " + KEPT_UNTIL)
# An id a node answered from since the link came up, held until it moves away or the link comes up again.
ANSWERED = re.compile(r"id (\d+) is already assigned: node \d+ answered from it since the link came up - it stays "
                      r"taken until a move of that node by this hub is confirmed, or until the link is connected "
                      r"again once every node is idle, which ends it for a node moved by other means too$")
# A move from an id no node answered from since the link came up: not kept, nothing held.
UNANSWERED = re.compile(r"no node answered from id (\d+) since the link came up, nor the move from id \d+ to \d+ in "
                        r"time: the move is not kept, and holds no id$")
CLIENT_ON_IT = re.compile(r"(?:client already registered for|A client already exists for node id) (\d+) - (?:point that "
                          r"client elsewhere \(set_node_id\), then ask again|a move onto it \(a node's or the "
                          r"gateway's\) holds it: ask again once that move ended)$")
# The gateway's ids, each refusal saying what the gateway does with the id (nothing said: it runs on
# it and keeps it) and the step that frees it, which the walk's model of the gateway must give alike.
GATEWAYS = re.compile(r"id (?P<id>\d+) is already assigned to the gateway(?:, the id (?P<when>.+?))? - (?P<step>.+)$")
# The gateway's id pushed onto one that a client or a node's move holds.
NODES = re.compile(r"id (\d+) is already assigned - (?:(a client is registered for it): point that client elsewhere "
                   r"\(set_node_id\)|a move onto it holds it: ask again once that move ended)$")
RESTART_ONTO_GATEWAY = re.compile(r"would restart on id (?P<id>\d+), the gateway's id(?:, which (?P<when>.+?))?: no "
                                  r"restart sent - push_node_id\((?P<own>\d+)\) stores the id it is on, or (?P<step>.+)$")
RESTART_ONTO = re.compile(r"would restart on id (\d+), where (?:another node is: no restart sent - push_node_id\(\d+\) "
                          r"stores the id it is on, or move the other node off id \d+ - or, should that node be gone, "
                          r"connect the link again once every node is idle|a client is registered: no "
                          r"restart sent - point that client elsewhere \(set_node_id\), or push_node_id\(\d+\) "
                          r"stores the id the node is on)$")
FOLLOWED = re.compile(r"node (\d+) moved to (\d+) before this move: its client followed it there - ask again, "
                      r"and the move goes from id \2$")
NOT_CONNECTED = "Client is not connected - please connect first"
NO_ID = "the node answered no id"
UNTOLD = "- the node did not tell where it comes back: no restart sent"
# A request refused, nothing of it sent, while its node owes the answer to an earlier one.
OWES = re.compile(r"still owes \d+ answers? to (?:an )?earlier requests? that got none in time, which would pass for "
                  r"this one's: nothing sent")
RESTARTS = ("restart", "restart in a callback")  # the kinds of the calls after which a node restarts
NOT_UNIQUE = "CAN IDs are not unique"
LOST = re.compile(r"connection was lost while waiting for \S+")
NO_DEVICE = re.compile(r"has no vela_mc\|vela_gw\|vela_gateway \(timed-out\) - connect again once the device answers: "
                       r"a busy one answers once its routine ended$")  # its version went unanswered
# A reply id as the host writes it behind a gateway: the packet's name and the node's id.
NODE_REPLY = re.compile(r"waiting for [A-Za-z]+\[(\d+)\]")


def message_of(error):
    """The error's own text, without the back trace above it."""
    return str(error).strip().splitlines()[-1].strip()


def is_timeout(error):
    return isinstance(error, v.TimeoutException) or "failed real-time timeout" in message_of(error)


def shown(outcome):
    if isinstance(outcome, Exception):
        return f"{type(outcome).__name__}: {message_of(outcome)}"
    if isinstance(outcome, list):  # a scan's nodes
        return repr([node.id[0] for node in outcome])
    if type(outcome).__name__.startswith("std::future"):  # a collection started without waiting
        return "a future"
    return repr(outcome)


class Walk:
    def __init__(self, bench, setup, seed):
        self.bench, self.setup, self.seed = bench, setup, seed
        self.history = []
        self.number = 0
        self.own_before = None  # the id of the stepping client before its call
        self.ids_before = []  # the ids of all clients before the call
        self.pointed_away = set()  # the kept moves (old id, new id) whose client the user pointed elsewhere
        self.legs = []  # the steps of the road being walked that are still to come
        self.owing = set()  # the nodes a request timed out on, and that answered none since
        self.owed = False  # whether the stepping client's node was owing before its call
        self.kept_ids = set()  # both ids of the moves told kept since a scan or connection found every node
        # The ids a node surely answered from since the link came up (a scan or connection it was free
        # for), while a node is still there; every id a node was on since then is the bench's.
        self.answered = set()

    def fail(self, what):
        rerun = (f"VELA_WALK_FIRST_SEED={self.seed} VELA_WALK_SEEDS=1 VELA_WALK_STEPS={STEPS} "
                 f"-k '{self.setup.replace(' ', '_')} and seed{self.seed}'")
        pytest.fail(f"{self.setup}, seed {self.seed}, step {self.number}: {what}\nrerun: {rerun}\nsteps:\n"
                    + "\n".join(self.history), pytrace=False)

    def note(self, line):
        self.history.append(f"  {line}")

    def addressed(self, walker, ids):
        """The index of the node the client's calls reach: on a lone link the link's node, behind a
        gateway the node on the client's id, None when no node is there."""
        if self.bench.direct:
            return 0
        node_id = walker.node_id()
        return ids.index(node_id) if node_id in ids else None

    def where(self):
        """Where the nodes and clients are; fails when two nodes share an id."""
        ids = self.bench.live_ids()
        clients = [walker.node_id() for walker in self.bench.clients]
        if shared := sorted({node_id for node_id in ids if ids.count(node_id) > 1}):
            self.fail(f"two nodes share an id: nodes on {ids} ({shared} more than once), clients on {clients}")
        if with_the_gateway := sorted(set(ids) & self.bench.gateway_ids()):
            self.fail(f"a node shares an id with the gateway, which runs on {self.bench.gateway.running} and takes "
                      f"{self.bench.gateway.next} at its next start: nodes on {ids} ({with_the_gateway}), clients on "
                      f"{clients}")
        if clients_with_the_gateway := sorted(set(clients) & self.bench.gateway_ids()):
            self.fail(f"a client is on an id of the gateway, which runs on {self.bench.gateway.running} and takes "
                      f"{self.bench.gateway.next} at its next start: clients on {clients} ({clients_with_the_gateway}), "
                      f"nodes on {ids}")
        return ids, f"nodes on {ids}, clients on {clients}"

    def step(self, rng):
        bench = self.bench
        self.number += 1
        if not self.legs:
            self.legs = next_legs(bench, rng)
            if len(self.legs) > 1:
                self.history.append(f"  a road: {self.legs[0].make.__name__} and {len(self.legs) - 1} steps more")
        leg = self.legs.pop(0)
        walker = leg.walker
        which = bench.clients.index(walker)
        before = bench.live_ids()
        self.answered &= set(before)
        bench.seen |= set(before)
        text, call, kind = leg.make(bench, rng, walker)
        addressed = self.addressed(walker, before)
        busy = addressed in bench.busy
        self.owed = addressed in self.owing
        connected = bench.connected
        if kind == "disconnect":
            # The host reads nothing from the moment the link goes down, which comes before the
            # call returns: the device's next packets stay unread.
            bench.connected = False
        self.own_before = walker.node_id()
        self.ids_before = [client.node_id() for client in bench.clients]
        outcome, took = self.called(call, f"client {which}: {text}")
        self.history.append(f"{self.number}. client {which}: {text} -> {shown(outcome)} ({took:.3f} s simulated)")
        failed = isinstance(outcome, Exception)
        if addressed is not None and is_timeout(outcome):
            self.owing.add(addressed)  # its answer may come late
        elif addressed is not None and not failed:
            self.owing.discard(addressed)
        if kind == "pull" and isinstance(outcome, Pulled):
            self.pulled_rightly(walker, outcome)
        self.gateway_learns(text, kind, outcome, connected)
        if kind == "routine" and not failed and addressed is not None:
            bench.keep_busy(addressed, leg.busy_steps or rng.randint(1, 3))
            self.note(self.where()[1] + f"; node {addressed} busy for {bench.busy[addressed]} steps")
            return  # the next calls run while the node is busy
        if self.brought_the_link_up(text, kind, outcome, connected):
            self.link_came_up()
        if kind in ("connect", "scan") and not failed and bench.connected:
            self.answered |= {node_id for index, node_id in enumerate(bench.live_ids()) if index not in bench.busy}
        if kind in ("connect", "scan") and not failed and bench.connected and not bench.busy:
            self.kept_ids.clear()  # every node answered
        if kind == "scan" and not failed and bench.connected:
            found = {node_id for index, node_id in enumerate(bench.live_ids()) if index not in bench.busy}
            bench.abandoned = {move for move in bench.abandoned if not found & set(move)}
        if kind == "point" and not failed:
            self.pointed(walker, before)
        restarting = kind in RESTARTS
        if bench.connected:  # unlinked, the host reads nothing that comes meanwhile
            bench.run(leg.after_s if leg.after_s is not None else RESTART_S if restarting else AFTER_A_CALL_S)
        if kind == "restart in a callback" and not failed:
            self.followed_its_restart(walker, addressed)
        if leg.verify and (wrong := leg.verify(self, outcome, took)):
            self.fail(wrong)
        if bench.busy:
            node = next(iter(bench.busy))
            bench.busy[node] -= 1
            if bench.busy[node] <= 0:
                bench.end_busy()
        if failed:
            self.judge(walker, kind, call, outcome, before, addressed, busy, connected)
        if bench.fed:
            self.stop_the_feed()
        if bench.busy:
            self.note(self.where()[1] + f"; node {node} still busy")
            return  # the node may take what came meanwhile once it is free: looked at then
        self.check(restarted=restarting and not failed)

    def brought_the_link_up(self, text, kind, outcome, connected):
        """Whether a connect step connected the link anew (connected: whether it was up before):
        hub.connect() does also while it is up; a client's connect() connects the hub first, whose
        link stands though the check of the node's version after it raised (a busy node, or none
        where the client is)."""
        if kind != "connect":
            return False
        if outcome is True:
            return not connected or text == "hub.connect()"
        return isinstance(outcome, Exception) and not connected and self.bench.hub.is_connected()

    def pointed(self, walker, before):
        """Follows a client the user pointed at another id, the nodes on before."""
        # Pointed away from its kept move, the client no longer follows its node, which may still
        # take the move, which stays on the bus: the check looks for the node that is where the
        # client is.
        away = walker.kept is not None and walker.node_id() != self.own_before
        if away:
            self.pointed_away.add(walker.kept)
        if walker.node_id() != self.own_before:
            walker.kept = None
        walker.node = before.index(walker.node_id()) if walker.node_id() in before and not away else None
        walker.unassigned = False

    def kept_moves(self):
        """The moves (old id, new id) told kept, whose client follows its node or was pointed away."""
        return self.pointed_away | {walker.kept for walker in self.bench.clients if walker.kept}

    def link_came_up(self):
        self.bench.connected = True  # kept moves of nodes that answered it are settled; a busy node's stay kept
        self.answered, self.bench.seen = set(), set(self.bench.live_ids())  # the link came up anew

    def gateway_learns(self, text, kind, outcome, connected):
        """Follows the gateway's ids through a call made while the link was up or not (connected):
        a push of its id, which first reads the id after the hub's restart of it or after a push that
        got no answer; the hub's restart of it; a read of its id, which must be the one it stored; a
        connection's read."""
        gateway = self.bench.gateway
        if gateway is None:
            return
        failed = isinstance(outcome, Exception)
        if kind == "gateway id" and connected and (gateway.restart_unread or gateway.push_answer_owed):
            gateway.read(on_a_connection=False)
        if kind == "gateway id" and (outcome is True or failed and "the gateway may have stored id" in str(outcome)):
            gateway.pushed(int(re.search(r"\d+", text)[0]), answered=not failed)
        if text == "hub.reboot()" and not failed:
            gateway.restarted()  # it starts on the id it stored, the one pushed last
        if kind == "gateway read" and not failed:
            if outcome != gateway.next:
                self.fail(f"hub.pull_can_id() read {outcome}, but the gateway stored {gateway.next}")
            gateway.read(on_a_connection=False)
        if self.brought_the_link_up(text, kind, outcome, connected):
            gateway.read(on_a_connection=True)

    def called(self, call, text):
        """The bench's call, whose hang, or failure to make what it is to ask, fails the walk."""
        try:
            return self.bench.call(call)
        except AssertionError as error:
            self.fail(f"{text}: {error}")

    def pulled_rightly(self, walker, pulled):
        """Fails unless the pulled value is the one the client's node has: the answer to the
        question, not a late one to an earlier question."""
        confs = self.bench.live_configurations()
        ids = [conf.can_bus_id[0] for conf in confs]
        node = self.addressed(walker, ids)
        if node is None:
            self.fail(f"client {self.bench.clients.index(walker)} pulled {pulled!r} on {walker.node_id()}, where no "
                      f"node is (nodes on {ids})")
        if pulled.value != (truth := pulled.truth(confs[node])):
            self.fail(f"client {self.bench.clients.index(walker)} pulled {pulled!r}, but its node on {ids[node]} "
                      f"has {truth!r}: the answer was not the question's")

    def settling_scan(self, walker):
        """The scan that a refusal names: on a free bus it finds every node once."""
        outcome, _ = self.bench.call(scan(self.bench, None, walker)[1])
        self.note(f"settling: hub.scan_vela_can() -> {shown(outcome)}")
        if isinstance(outcome, Exception):
            self.scan_failed(outcome)
            self.fail(f"the scan that settles the refusal raised: {message_of(outcome)!r}")

    def connect_to_settle(self, walker):
        """Connects the link, which the step a refusal names needs up: nothing is asked while
        unlinked, and the connection asks."""
        if self.bench.connected:
            return False
        outcome, _ = self.bench.call(walker.client.connect)
        self.note(f"settling: connect() -> {shown(outcome)}")
        self.gateway_learns("connect()", "connect", outcome, False)
        if came_up := self.brought_the_link_up("connect()", "connect", outcome, False):
            self.link_came_up()
        return came_up

    def unheld_id(self, besides):
        """An id that nothing holds, for the gateway to go to: no node, client, kept move or gateway
        is on it, and no node was since the link came up; one of the walk's few ids while one is."""
        bench = self.bench
        kept = self.kept_moves() | bench.abandoned
        held = (taken_ids(bench) | bench.seen | self.kept_ids | {node_id for move in kept for node_id in move}
                | bench.gateway.held() | {besides})
        return min(set(ID_CHOICES) - held, default=None) or min(set(range(1, 254)) - held)

    def free_the_gateways_id(self, walker, node_id, step):
        """Takes the step that a refusal names to free an id the gateway holds, each call of it
        checked: a push answers True, a read gives the id the gateway stored (gateway_learns)."""
        bench, gateway = self.bench, self.bench.gateway
        bench.end_busy()  # a push of the gateway's id waits for every node to be free (steps_of)
        if self.connect_to_settle(walker):
            # The connection read the gateway's id, which can give the hold another reason: the step is
            # the one a refusal names now (the model's, which every refusal is checked against).
            if not (why := gateway.hold(node_id)):
                return
            step = why[1]
            self.note(f"settling: the connection read the gateway's id; the step is now {step!r}")
        calls, back_to = calls_of(step)
        for call in calls:
            make = {"another": push_gateway_id_to(self.unheld_id(besides=node_id)), "back": push_gateway_id_to(back_to),
                    "restart": hub_reboot, "read": pull_gateway_id}[call]
            text, made, kind = make(bench, None, walker)
            outcome, _ = self.called(made, f"settling: {text}")
            self.note(f"settling: {text} -> {shown(outcome)}")
            if isinstance(outcome, Exception) or (kind == "gateway id" and outcome is not True):
                self.fail(f"the step that the refusal names failed: {text} -> {shown(outcome)}")
            bench.run(RESTART_S if call == "restart" else AFTER_A_CALL_S)
            self.gateway_learns(text, kind, outcome, True)
        if gateway.hold(node_id):
            self.fail(f"the step {step!r} left id {node_id} held: the gateway {gateway}")

    def ask_again(self, walker, kind, call, retried, freed):
        """The call refused, asked again once the walk took the step its refusal names."""
        bench = self.bench
        before = bench.live_ids()
        addressed = self.addressed(walker, before)
        self.own_before = walker.node_id()
        self.ids_before = [client.node_id() for client in bench.clients]
        outcome, took = self.called(call, "settled, the same call again")
        self.note(f"settled, the same call again -> {shown(outcome)} ({took:.3f} s simulated)")
        bench.run(RESTART_S if kind in RESTARTS else AFTER_A_CALL_S)
        if kind == "restart in a callback" and not isinstance(outcome, Exception):
            self.followed_its_restart(walker, addressed)
        if kind == "point" and not isinstance(outcome, Exception):
            self.pointed(walker, before)
        if isinstance(outcome, Exception):
            self.judge(walker, kind, call, outcome, before, addressed, False, bench.connected, retried, freed)

    def scan_failed(self, error):
        """Fails when a scan or connection found two nodes on one id, as such when they are."""
        if message_of(error).startswith(NOT_UNIQUE):
            self.where()
            self.fail(f"a scan found two nodes on one id, but the nodes are on {self.bench.live_ids()}: "
                      f"{message_of(error)!r}")

    def followed_its_restart(self, walker, addressed):
        """A restart asked in a callback goes on a thread of its own, which takes the client where its
        node comes back once the restart went: waited for before anything else is asked."""
        if addressed is None:
            self.fail(f"a restart went from client {self.bench.clients.index(walker)} on {self.own_before}, "
                      "where no node was")
        node_id = self.bench.live_ids()[addressed]
        allowed = (node_id, UNASSIGNED) if walker.unassigned else (node_id,)
        if not eventually(lambda: walker.node_id() in allowed, limit=LIMIT_S):
            self.fail(f"the restart went, but the client is on {walker.node_id()}, its node came back on {node_id}")

    def stop_the_feed(self):
        fed, outcome = self.bench.stop_the_feed()
        self.note(f"client {self.bench.clients.index(fed)}: stop_state_feed() -> {shown(outcome)}")
        if outcome is not True:
            self.fail(f"the state feed set for the restart in a callback did not stop: {shown(outcome)}")

    def pointed_at_none(self, addressed, moving):
        """Behind a gateway a client pointed where no node answered may still have a node there
        that is busy: its move is kept until a scan settles it."""
        return addressed is None and not self.bench.direct and moving == self.own_before

    def judge(self, walker, kind, call, error, before, addressed, busy, connected, retried=False, freed=None):
        """Fails unless the error is one the walk can explain: true, and settled by what it names.
        Asked again after the step a refusal named: retried after a kept move's, freed the id the
        gateway held."""
        bench = self.bench
        message = message_of(error)
        own_id = walker.node_id()
        self.scan_failed(error)
        if isinstance(error, RestartNotSent) and f"restart of node {self.own_before} " not in str(error):
            self.fail(f"the log names another node than the client's, on {self.own_before}: {str(error)!r}")
        if bench.direct and (reply := NODE_REPLY.search(message)):
            self.fail(f"a reply on a lone link written as behind a gateway, from node {reply[1]}: {message!r}")
        if kept := KEPT.search(message):
            if bench.direct != (kept[1] is None):
                self.fail(f"the node named as {'the link' if kept[1] is None else 'one of a bus'}'s: {message!r}")
            moving, to = int(kept[1] or self.own_before), int(kept[2])  # a lone link's move is kept from its client's id
            if not bench.direct and not self.pointed_at_none(addressed, moving) and \
                    (addressed is None or before[addressed] != moving):
                self.fail(f"told that node {moving} may still move, but the client was on {self.own_before} and "
                          f"its node on {before[addressed] if addressed is not None else None}")
            walker.kept = (moving, to)
            self.kept_ids.update((moving, to))
            return  # its client follows once the node confirms: the check looks
        if unanswered := UNANSWERED.search(message):
            if bench.direct or int(unanswered[1]) in self.answered:
                self.fail(f"told that no node answered from {unanswered[1]} since the link came up, but one did "
                          f"({'a lone link' if bench.direct else f'ids surely answered from: {sorted(self.answered)}'})")
            if addressed is not None:
                walker.node = None  # a busy node may still take the move: nothing keeps its client with it
            return
        if waiting := WAITING.search(message):
            if bench.direct != (waiting[1] is None):
                self.fail(f"the node named as {'the link' if waiting[1] is None else 'one of a bus'}'s: {message!r}")
            moving, to, until = int(waiting[1] or self.own_before), int(waiting[2]), waiting[3] or waiting[4]
            kept_here = walker.kept == (moving, to) or (moving, to) in self.pointed_away
            if not bench.direct and moving not in before and to not in before and (kept_here or retried):
                # No node on either id: no scan finds one, and the move stays kept for a node that may come.
                walker.kept = walker.kept or (None if (moving, to) in self.pointed_away else (moving, to))
                return
            if not kept_here or (not bench.direct and not self.pointed_at_none(addressed, moving) and
                                 (addressed is None or before[addressed] != moving)):
                self.fail(f"refused while node {moving} may still move to {to}, but no such move is kept "
                          f"(kept: {walker.kept}, nodes on {before})")
            if bench.direct and (until != "answers its id" or not busy):
                self.fail(f"refused until the node '{until}', on a lone link whose node {'is busy' if busy else 'answers'}")
            if retried:
                self.fail("refused again after the step its message names")
            bench.end_busy()  # what the message waits for comes once the node is free
            self.connect_to_settle(walker)
            if until.startswith("a scan finds it"):
                self.settling_scan(walker)
            walker.kept = None
            self.pointed_away.discard((moving, to))
            self.ask_again(walker, kind, call, True, freed)
            return
        if taken := CLIENT_ON_IT.search(message):
            node_id = int(taken[1])
            # Its own client is there already, or another client or another client's kept move holds it;
            # that client may have followed its node's late confirmation since the refusal.
            others = [(other, was) for other, was in zip(bench.clients, self.ids_before) if other is not walker]
            if own_id != node_id and not any(node_id in (was, other.node_id())
                                             or (other.kept and other.kept[1] == node_id) for other, was in others):
                self.fail(f"refused as if a client were on {node_id}, but none is (the others are on "
                          f"{[other.node_id() for other, _ in others]}, were on {[was for _, was in others]} before "
                          f"the call, its own kept move {walker.kept})")
            return
        if held := HELD.search(message):
            kept = self.kept_moves() | bench.abandoned
            # Held as a kept move's new id, or as its old one, where its node may still be.
            end, ends = ("to", {to for _, to in kept}) if held[3] == "move" else ("from", {was for was, _ in kept})
            if int(held[1]) not in ends:
                self.fail(f"refused as if a kept move went {end} {held[1]}, but the kept moves are {sorted(kept)}")
            return
        if held := GATEWAYS.search(message) or RESTART_ONTO_GATEWAY.search(message):
            node_id, said = int(held["id"]), (held["when"] or "", held["step"])
            if held.groupdict().get("own") not in (None, str(self.own_before)):
                self.fail(f"the refusal names the restart of node {held['own']}, but the client was on {self.own_before}")
            if (why := bench.gateway and bench.gateway.hold(node_id, bench.connected)) != said:
                self.fail(f"refused as held by the gateway as {said}, but the gateway holds id {node_id} as "
                          f"{why or 'not its own'} (the gateway: {bench.gateway}): {message!r}")
            if node_id == freed:
                self.fail("refused again after the step its message names")
            self.free_the_gateways_id(walker, node_id, held["step"])
            self.ask_again(walker, kind, call, False, node_id)
            return
        if taken := ANSWERED.search(message):
            if bench.direct or int(taken[1]) not in bench.seen:
                self.fail(f"refused as if a node answered from {taken[1]} since the link came up, but the nodes were "
                          f"on {sorted(bench.seen)} since")
            return
        if taken := NODES.search(message):
            clients_on = {other.node_id() for other in bench.clients} | set(self.ids_before)
            if taken[2] and int(taken[1]) not in clients_on:
                self.fail(f"refused as if a client were on {taken[1]}, but the clients are on {sorted(clients_on)}")
            if not taken[2] and int(taken[1]) not in set(before) | self.kept_ids | bench.abandoned_ids():
                self.fail(f"refused as if a move held {taken[1]}, but the nodes are on {before} and no move was told "
                          f"kept from or to it")
            return
        if taken := RESTART_ONTO.search(message):
            others = [other.node_id() for other in bench.clients if other is not walker]
            if int(taken[1]) not in bench.seen and int(taken[1]) not in others:
                self.fail(f"refused a restart as if a node were on {taken[1]}, but the nodes were on "
                          f"{sorted(bench.seen)} since the link came up and the other clients are on {others}")
            return
        if message.endswith(NOT_CONNECTED) or LOST.search(message):
            if connected:
                self.fail("refused as not connected while the link is up")
            return
        if followed := FOLLOWED.search(message):
            now = bench.live_ids()
            if own_id != int(followed[2]) or int(followed[2]) not in now:
                self.fail(f"told that its client followed the node to {followed[2]}, but the client is on "
                          f"{own_id} and the nodes on {now}")
            if retried:
                self.fail("refused again after the step its message names")
            self.ask_again(walker, kind, call, True, freed)
            return
        if NO_DEVICE.search(message) and kind == "connect" and bench.direct and busy:
            return  # a busy lone node answers no version: the link stays down until a connect finds it
        if message.endswith(UNTOLD) and (busy or self.owed or addressed is None):
            return  # the node took no question meanwhile, or none is where the user pointed the client
        if message.startswith(NO_ID) and bench.direct and busy:
            return  # the node answers nothing while busy: the same move goes once it is free
        if (is_timeout(error) or OWES.search(message)) and (busy or self.owed or addressed is None):
            # The node took no request meanwhile, or owed the answer to an earlier one, or none is
            # where the user pointed the client.
            return
        self.fail(f"raised an error the walk cannot explain: {message!r} (client on {own_id}, nodes on {before}, "
                  f"{'busy' if busy else 'free'})")

    def check(self, restarted):
        """Fails unless no two nodes share an id and every client is where its node answers."""
        bench = self.bench
        nodes = bench.live_nodes()
        ids = [node_id for node_id, _ in nodes]
        self.note(self.where()[1])
        if not bench.connected:
            return  # a node that moved meanwhile is found once the link is up again
        for which, walker in enumerate(bench.clients):
            own_id = walker.node_id()
            if walker.node is None:
                owned = {other.node for other in bench.clients if other is not walker}
                if own_id in ids and ids.index(own_id) not in owned:
                    walker.node = ids.index(own_id)  # a node came where the client was pointed
                elif bench.direct and restarted:
                    walker.node = 0  # the restarted node is the link's, wherever the client was pointed
                else:
                    continue
            node_id, name = nodes[walker.node]
            if walker.kept and node_id != walker.kept[0]:
                walker.kept = None  # the node went where it went: the move is over
            # First a call: a client may learn where its node went before a call that needs it.
            answer, took = bench.call(walker.client.pull_name)
            if (is_timeout(answer) or OWES.search(shown(answer))) and walker.node in self.owing:
                self.note(f"client {which}: pull_name() -> {shown(answer)}: its node owed an earlier answer, asked again")
                answer, took = bench.call(walker.client.pull_name)
            if not isinstance(answer, Exception):
                self.owing.discard(walker.node)
            if answer != name:
                self.fail(f"client {which} on {walker.node_id()} does not reach its node on {node_id}: pull_name -> "
                          f"{shown(answer)} ({took:.3f} s simulated), the node's name {name!r}")
            # The host's reader follows a node's late answer once it read it: waited for.
            allowed = (node_id, UNASSIGNED) if walker.unassigned else (node_id,)
            if not eventually(lambda: walker.node_id() in allowed, limit=10):
                self.fail(f"client {which} is on {walker.node_id()}, its node on {node_id}")
            if walker.node_id() != UNASSIGNED:
                walker.unassigned = False  # the lone client without an id reaches its node on none


@pytest.mark.parametrize("seed", SEEDS, ids=[f"seed{seed}" for seed in SEEDS])
@pytest.mark.parametrize("setup", SETUPS, ids=[setup.replace(" ", "_") for setup in SETUPS])
def test_every_client_is_where_its_node_answers_after_every_step(setup, seed):
    rng = random.Random(f"{setup}/{seed}")
    with bench_of(setup) as bench:
        walk = Walk(bench, setup, seed)
        for _ in range(STEPS):
            try:
                walk.step(rng)
            except AssertionError as error:  # the bench's bound of a hang
                walk.fail(str(error))
