"""The bench of the random walk over id moves and restarts: simulated actuators behind a mock port
in simulated time, held between calls, with their clients; where each node is as its own
simulation says; the calls of the walk, each run while the held simulation runs; and its roads,
a few calls in a row that lead to one place."""
import contextlib
from dataclasses import dataclass, field
from datetime import timedelta
import itertools
import re
import threading

import _vela_pybind as v
from fed_states import read_everything
from gateway_holds import GatewayIds
from mock_group_hub import hub_on_mock_group
from on_the_reader import in_the_next_fault_callback, restarts_sent
from waits import CallOnAThread, eventually
from watched_output import watched_output

# The group and the id each client is made with, in the order of the nodes (None: none, the lone
# node's client without an id).
SETUPS = {
    "lone with an id": ("COM_WALK_LONE_ID=VELA_K_110:a", [1]),
    "lone without an id": ("COM_WALK_LONE=VELA_K_110:a", [None]),
    "behind a gateway": ("COM_WALK_GW=VELA_GW:gw+VELA_K_110:a2+VELA_K_110:a3", [2, 3]),
}
UNASSIGNED = 255
# A console routine of about 2 simulated seconds (a K_110's flux linkage), during which the node
# takes no request; the walk looks where the node is once this much simulated time has passed.
ROUTINE = "measure_flux_linkage 0.1"
ROUTINE_S = 3.0
RESTART_S = 1.0  # a restart takes a few simulated milliseconds
AFTER_A_CALL_S = 0.2  # late answers (a busy node's confirmation) reach the host meanwhile
STEP = timedelta(milliseconds=20)
# Bounds a broken test, in seconds of the host's clock: a wait inside a call ends by the node's
# answers or by the simulated time that call() runs meanwhile.
LIMIT_S = 60
# The hub's waits end by simulated time, which a starved machine steps slowly (a scan's quiet half
# second took longer than the transport's own floor of 10 s there): the floor only ends a hang.
REAL_TIME_FLOOR = timedelta(minutes=10)
# What the hub's log says when a restart asked on the reader did not go, and why: the last line
# of the error, after its back trace.
NOT_SENT = re.compile(r"restart of node (\d+) not sent, asked in a packet filter or fault callback:\n"
                      r"(?:.*\n)*?\s*thrown from .*:\n(.*)\n")


class RestartNotSent(RuntimeError):
    """The hub's log told that the restart asked in a callback did not go, and why."""


@dataclass
class Client:
    """A client of the walk and what the walk knows of it: the node it stands for (its index, None
    when the user pointed it where no node is), whether it never had an id yet (the lone client made
    without one), and the move it was told it may still make ((from, to) or None)."""
    client: object
    node: int | None
    unassigned: bool = False
    kept: tuple | None = None
    pulled: object = None  # the configuration it pulled last, and the can_bus_id it had
    pulled_id: bytes = b""

    def node_id(self):
        return self.client.get_node_id()[0]


@dataclass
class Bench:
    hub: object
    simulation: object
    nodes: list
    clients: list
    direct: bool
    connected: bool = True
    busy: dict = field(default_factory=dict)  # nodes running a routine: the steps it spans yet
    busy_until: timedelta = timedelta(0)  # simulated time by which the routine is over
    output: object = None  # the standard output, the hub's log among it (a WatchedOutput)
    fed: Client | None = None  # the client whose state feed runs for a restart in its fault callback
    # Behind a gateway, its ids as the walk's own steps set them (the gateway's id pushed, its
    # restart by the hub, reads of its id) and why the hub holds each; None on a lone link.
    gateway: GatewayIds | None = None
    lost: int = 0  # the packets the device sent while the host was unlinked, which it never reads
    # Every id a node was on since the link came up: the hub may hold any as one a node answered
    # from, until the link comes up again.
    seen: set = field(default_factory=set)
    # The kept moves (old id, new id) whose node the walk moved off by other means (its own
    # simulation): the hub cannot tell it from a node gone, and holds both ids until a scan finds a
    # node on either.
    abandoned: set = field(default_factory=set)

    def __setattr__(self, name, value):
        if name == "connected" and value and not getattr(self, "connected", True):
            # What the device sent while unlinked is gone; what it sends from now on is read.
            object.__setattr__(self, "lost", self.lost + self.unread())
        object.__setattr__(self, name, value)

    def live_configurations(self):
        """Each node's configuration as its own simulation has it (the stored one while it
        restarts). A node's simulation reads it between its steps, which behind the held gateway
        come as the gateway's clock runs."""
        reads = [CallOnAThread(node.get_configuration) for node in self.nodes]
        for _ in range(60000):  # a simulated minute bounds a broken test
            if eventually(lambda: not any(read.is_alive() for read in reads), limit=0.05):
                return [read.outcome() for read in reads]
            # A node that ran ahead takes the read at its next step, which waits for the gateway's
            # clock to reach its own: a millisecond each turn would take minutes to get there.
            self.catch_up_with_the_nodes()
            self.simulation.run_for_time(timedelta(milliseconds=1))
        raise AssertionError("the simulations did not tell their nodes' ids")

    def live_nodes(self):
        """The id each node answers on and its name, as its own simulation has them."""
        return [(conf.can_bus_id[0], name_of(conf)) for conf in self.live_configurations()]

    def live_ids(self):
        return [node_id for node_id, _ in self.live_nodes()]

    def gateway_ids(self):
        """The ids the gateway holds: the one it runs on and the one it takes at its next start."""
        return set() if self.gateway is None else self.gateway.truly()

    def abandoned_ids(self):
        return {node_id for move in self.abandoned for node_id in move}

    def unread(self):
        return self.simulation.link_stats().num_rx_packets - self.hub.get_rx_tx_stats().num_rx_packets - self.lost

    def run_a_step(self):
        self.simulation.run_for_time(STEP)
        if not self.connected:
            return
        if self.busy:
            # A routine sends states as it runs: one can be on its way when the held simulation
            # stops, counted sent by the node, and reaches the host only with the next step.
            assert eventually(lambda: self.unread() <= 1, limit=60), "the host did not read what the device sent"
        else:
            read_everything(self.simulation, self.hub)

    def run(self, seconds):
        """Runs the held simulation for the simulated seconds, the host reading what comes."""
        for _ in range(int(seconds / STEP.total_seconds() + 0.999)):
            self.run_a_step()

    def keep_busy(self, node, steps):
        self.busy[node] = steps
        self.busy_until = self.simulation.simulated_time() + timedelta(seconds=ROUTINE_S)
        self.run(0.1)  # the node takes the line and starts

    def end_busy(self):
        """Runs until the routine is over and the host read what the node sent."""
        if self.busy:
            self.run(max((self.busy_until - self.simulation.simulated_time()).total_seconds(), 0))
            self.busy.clear()
            self.run(AFTER_A_CALL_S)

    def catch_up_with_the_nodes(self):
        """Runs the held gateway until no node's clock leads its own by a step: a node takes a
        request only once the gateway's clock reaches its own, and the request's time-out, counted
        on the gateway's clock, would pass first."""
        if self.direct:
            return

        def lead():
            return max(node.simulated_time() - self.simulation.simulated_time() for node in self.nodes)

        # A node runs on alone while the held gateway stands still past its real-time bound, as
        # on a loaded machine: the lead it took, then 60 simulated seconds, bound a broken test.
        for _ in range(lead() // STEP + 3000):
            if lead() < STEP:
                return
            self.run_a_step()
        raise AssertionError(f"the gateway's clock stayed behind its nodes': they lead by {lead()}")

    def feeders(self):
        """The clients whose node feeds states once asked: the link is up, and the node is free and
        where the client is."""
        if not self.connected:
            return []
        ids = self.live_ids()
        if self.direct:
            return [] if 0 in self.busy else list(self.clients)
        return [walker for walker in self.clients
                if walker.node_id() in ids and ids.index(walker.node_id()) not in self.busy]

    def restart_in_a_fault_callback(self, fed, restart):
        """Feeds states to the fed client and makes the restart in its next fault callback, on the
        reader, then waits for the end of the restart's own thread: the restart sent, or the hub's
        log telling why not (raised as RestartNotSent). A restart refused at once raises its error.
        Made by call(), whose steps bring the states and the node's answers; what keeps the restart
        from being asked fails the walk (AssertionError)."""
        sent_before = restarts_sent(self.hub)
        mark = self.output.mark()
        self.fed = fed  # its feed is stopped once the step is over
        try:
            assert fed.client.configure_state_feed(v.hertz(10.0)), "configure_state_feed returned False"
        except Exception as error:  # the fed node is free: a failure is the walk's
            raise AssertionError(f"the state feed of the node on {fed.node_id()} was not set: {error}") from error
        with in_the_next_fault_callback(fed.client, restart) as outcomes:
            assert eventually(lambda: outcomes, LIMIT_S), "no fault callback"
        if isinstance(outcomes[0], Exception):
            raise outcomes[0]
        if not eventually(lambda: restarts_sent(self.hub) > sent_before or NOT_SENT.search(self.output.since(mark)),
                          LIMIT_S):
            raise AssertionError("the restart's thread did not end: no restart sent, and the log says nothing")
        if not_sent := NOT_SENT.search(self.output.since(mark)):
            raise RestartNotSent(f"restart of node {not_sent[1]} not sent:\n{not_sent[2].strip()}")
        return "the restart went"

    def stop_the_feed(self):
        """Stops the state feed of the client fed for a restart in its fault callback; returns
        the client and what the call did."""
        fed, self.fed = self.fed, None
        return fed, self.call(fed.client.stop_state_feed)[0]

    def call(self, call):
        """Runs the call on a thread while the held simulation runs in steps, each read by the host,
        until it ends: its waits end by the node's answers or by simulated time, never by a host
        thread that lacks a core. Returns its result or its error, and the simulated seconds it
        took."""
        self.catch_up_with_the_nodes()
        return self.step_until_it_ends(CallOnAThread(call))

    def step_until_it_ends(self, calling):
        """Runs the held simulation in steps, each read by the host, until the call on its thread (a
        CallOnAThread) ends; returns its result or its error, and the simulated seconds the steps took."""
        start = self.simulation.simulated_time()
        for _ in range(3000):  # 60 simulated seconds bound a hang
            if eventually(lambda: not calling.is_alive(), limit=0.001):
                break
            self.run_a_step()
        try:
            outcome = calling.outcome()
        except AssertionError:
            raise  # the call hung
        except Exception as error:  # judged by the walk
            outcome = error
        return outcome, (self.simulation.simulated_time() - start).total_seconds()


def pulls_on_two_threads(walker, calls):
    """Two threads call the same client at once, `calls` times each: one pulls the node's name, the
    other its phase current limit. Returns every call as (its thread's pull, the mark at its start,
    the mark at its end, its value or error), the marks counting both threads' starts and ends in
    the order they came."""
    marks = itertools.count()
    calls_made = []

    def run(pull, call):
        for _ in range(calls):
            start = next(marks)
            try:
                outcome = call()
            except Exception as error:  # judged by the caller
                outcome = error
            calls_made.append((pull, start, next(marks), outcome))

    threads = [threading.Thread(target=run, args=("name", walker.client.pull_name)),
               threading.Thread(target=run, args=("current", lambda: float(walker.client.pull_max_current())))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return calls_made


def wrong_on_two_threads(calls_made, conf):
    """The calls of pulls_on_two_threads that went wrong, given the node's configuration: a value
    that is not the node's; a refusal, with nothing sent (a request whose probe the other thread
    holds waits for it, and the other thread's answer may settle it); and any error of a call that
    started once the node had answered a call of either thread."""
    truth = {"name": name_of(conf), "current": float(conf.phase_current_max)}
    answered = [end for _, _, end, outcome in calls_made if not isinstance(outcome, Exception)]
    first_answer = min(answered, default=None)
    return [(pull, start, outcome) for pull, start, _, outcome in calls_made
            if (not isinstance(outcome, Exception) and outcome != truth[pull])
            or (isinstance(outcome, Exception) and "nothing sent" in str(outcome))
            or (isinstance(outcome, Exception) and first_answer is not None and start > first_answer)]


# Each bench's devices are new ones, so each gets a port name of its own: the hub's record of a
# gateway's ids is kept by port for the program's life, and new devices behind an earlier bench's
# port would be a gateway restarted behind the hub's back, which it cannot know.
BENCHES = itertools.count()


@contextlib.contextmanager
def bench_of(setup):
    group, ids = SETUPS[setup]
    port, devices = group.split("=", 1)
    port = f"{port}_{next(BENCHES)}"
    with hub_on_mock_group(f"{port}={devices}", real_time_floor=REAL_TIME_FLOOR) as hub:
        hub.set_auto_heartbeat(False)
        simulation = v.get_mock_device(port).sim_instance
        nodes = [simulation] if hub.has_direct_vela_mc_connection() else simulation.mock_mc_sims
        clients = []
        for index, node_id in enumerate(ids):
            client = v.VelaClientCpp(hub) if node_id is None else v.VelaClientCpp(hub, node_id)
            assert client.connect()
            clients.append(Client(client, index, unassigned=node_id is None))
        simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
        gateway_id = None if hub.has_direct_vela_mc_connection() else hub.get_node_id()[0]
        with watched_output() as output:
            yield Bench(hub, simulation, nodes, clients, direct=hub.has_direct_vela_mc_connection(), output=output,
                        gateway=None if gateway_id is None else GatewayIds(running=gateway_id, next=gateway_id))


ID_CHOICES = range(1, 8)  # few ids, so that moves meet the other node, the gateway and each other
# A collection of about a simulated second, one sample every hundred control cycles: a restart
# asked meanwhile cuts it. Denser samples would hold the gateway's steps beyond the real-time
# bound of its nodes' coupling, and the nodes would run ahead.
SAMPLES, SAMPLE_STEP = 400, 99
MOVE_S = 5.0  # a move that waits for nothing takes a small part of this, in simulated seconds


def name_of(conf):
    return v.vela_name_to_string(conf.vela_name)


@dataclass
class Pulled:
    """A pulled value, and how to read it from the node's own configuration."""
    value: object
    truth: object

    def __repr__(self):
        return repr(self.value)


def pick_id(bench, rng):
    return rng.choice(sorted(set(ID_CHOICES) | set(bench.live_ids())))


def pick_a_node(bench, rng):
    """Mostly a node's id: a client pointed where no node is finds few roads back."""
    return rng.choice(bench.live_ids()) if rng.random() < 0.8 else pick_id(bench, rng)


def push_node_id_to(new_id):
    return lambda bench, rng, walker: (f"push_node_id({new_id})", lambda: walker.client.push_node_id(new_id), "move")


def push_node_id(bench, rng, walker):
    return push_node_id_to(pick_id(bench, rng))(bench, rng, walker)


def pull_configuration(bench, rng, walker):
    def pull():
        walker.pulled = walker.client.pull_configuration()
        walker.pulled_id = walker.pulled.can_bus_id
        return Pulled((walker.pulled_id[0], name_of(walker.pulled), float(walker.pulled.phase_current_max)),
                      lambda conf: (conf.can_bus_id[0], name_of(conf), float(conf.phase_current_max)))
    return "pull_configuration()", pull, "pull"


def pull_name(bench, rng, walker):
    return "pull_name()", lambda: Pulled(walker.client.pull_name(), name_of), "pull"


def pull_max_current(bench, rng, walker):
    return ("pull_max_current()", lambda: Pulled(float(walker.client.pull_max_current()),
                                                 lambda conf: float(conf.phase_current_max)), "pull")


def pull(bench, rng, walker):
    """A value of the node's configuration, which the walk holds against the node's own."""
    return rng.choice([pull_configuration, pull_name, pull_max_current])(bench, rng, walker)


def push_configuration(bench, rng, walker):
    """The configuration the client pulled last, pushed with another can_bus_id or as it was
    pulled, stored or not."""
    if walker.pulled is None:
        return pull_configuration(bench, rng, walker)
    return pushed_configuration(walker, rng.choice([None, pick_id(bench, rng)]), rng.random() < 0.4)


def push_configuration_with(new_id, store_it):
    return lambda bench, rng, walker: (pull_configuration(bench, rng, walker) if walker.pulled is None
                                       else pushed_configuration(walker, new_id, store_it))


def pushed_configuration(walker, new_id, store_it):
    walker.pulled.can_bus_id = walker.pulled_id if new_id is None else bytes([new_id])
    shown = f"can_bus_id {walker.pulled.can_bus_id[0]}" + (" as pulled" if new_id is None else "")
    return (f"push_configuration({shown}, store_it={store_it})",
            lambda: walker.client.push_configuration(walker.pulled, store_it=store_it), "move")


def persist(bench, rng, walker):
    return "persist_vela_local_configuration()", walker.client.persist_vela_local_configuration, "store"


def reboot(bench, rng, walker):
    return "reboot()", walker.client.reboot, "restart"


def jump_to_bootloader(bench, rng, walker):
    return "jump_to_bootloader(update_app)", lambda: walker.client.jump_to_bootloader(v.BootKey.update_app), "restart"


def reboot_in_dfu(bench, rng, walker):
    return "reboot_in_dfu()", walker.client.reboot_in_dfu, "restart"


def restart_in_a_callback(bench, rng, walker):
    """A client's restart asked in a fault callback of a client whose node feeds states: on the
    hub's reader it returns at once, and runs on a thread of its own. Where no node can feed (a
    lone node that is busy) the restart is asked as any call is."""
    text, restart, kind = rng.choice([reboot, jump_to_bootloader, reboot_in_dfu])(bench, rng, walker)
    feeders = bench.feeders()
    if not feeders:
        return text, restart, kind
    fed = rng.choice(feeders)
    return (f"{text} in client {bench.clients.index(fed)}'s fault callback",
            lambda: bench.restart_in_a_fault_callback(fed, restart), "restart in a callback")


def hub_reboot(bench, rng, walker):
    """On a lone link the node's restart; behind a gateway the gateway's, which then runs on the id
    pushed to it."""
    return "hub.reboot()", bench.hub.reboot, "restart"


def pull_gateway_id(bench, rng, walker):
    """The gateway's id read: after the hub's restart of it, the id it runs on."""
    return "hub.pull_can_id()", lambda: bench.hub.pull_can_id()[0], "gateway read"


def push_gateway_id_to(new_id):
    return lambda bench, rng, walker: (f"hub.push_can_id({new_id})", lambda: bench.hub.push_can_id(new_id),
                                       "gateway id")


def push_gateway_id(bench, rng, walker):
    """The gateway's own id pushed, to an id no node is on (a node that answered nothing since the
    link came up is one the hub cannot know of): taken at the gateway's next start."""
    return push_gateway_id_to(rng.choice([node_id for node_id in ID_CHOICES if node_id not in bench.live_ids()]))(
        bench, rng, walker)


def push_node_id_to_the_gateways(bench, rng, walker):
    """A move onto an id the hub holds as the gateway's: refused, naming why and what frees it."""
    return push_node_id_to(rng.choice(sorted(bench.gateway.held())))(bench, rng, walker)


def scan(bench, rng, walker):
    return "hub.scan_vela_can()", bench.hub.scan_vela_can, "scan"


def set_node_id_to(new_id):
    return lambda bench, rng, walker: (f"set_node_id({new_id})", lambda: walker.client.set_node_id(new_id), "point")


def set_node_id(bench, rng, walker):
    return set_node_id_to(pick_a_node(bench, rng))(bench, rng, walker)


def reassign_client_id(bench, rng, walker):
    old_id, new_id = walker.node_id(), pick_a_node(bench, rng)
    return (f"hub.reassign_client_id({old_id}, {new_id})",
            lambda: bench.hub.reassign_client_id(bytes([old_id]), bytes([new_id])), "point")


def disconnect(bench, rng, walker):
    return "disconnect(True)", lambda: walker.client.disconnect(True), "disconnect"


def connect(bench, rng, walker):
    return "connect()", walker.client.connect, "connect"


def hub_connect(bench, rng, walker):
    return "hub.connect()", bench.hub.connect, "connect"


def start_a_routine(bench, rng, walker):
    return f"send_ascii_command({ROUTINE!r}, 0)", lambda: walker.client.send_ascii_command(ROUTINE, 0), "routine"


def collect_samples_async(bench, rng, walker):
    return (f"collect_samples_async({SAMPLES}, {SAMPLE_STEP})",
            lambda: walker.client.collect_samples_async(SAMPLES, SAMPLE_STEP), "collection")


# The calls of the walk and their weights: the hub's restart restarts the lone node, or the
# gateway; a scan and the gateway's calls only where there is a bus, and the push of its id not
# while a node is busy, which may take a move that the hub did not keep (it answered nothing since
# the link came up) onto the id pushed.
STEPS = [
    (push_node_id, 8), (push_configuration, 6), (pull, 3), (persist, 1),
    (reboot, 3), (jump_to_bootloader, 1), (reboot_in_dfu, 1), (hub_reboot, 1), (restart_in_a_callback, 3),
    (scan, 3), (set_node_id, 3), (reassign_client_id, 1), (disconnect, 1), (connect, 2), (start_a_routine, 4),
    (push_gateway_id, 2), (pull_gateway_id, 1), (push_node_id_to_the_gateways, 2),
]
BUS_STEPS = (scan, push_gateway_id, pull_gateway_id, push_node_id_to_the_gateways)


def steps_of(bench):
    """The steps that fit the bench now: a second routine would keep its node busy beyond the
    walk's wait."""
    return [(step, weight) for step, weight in STEPS
            if not (step in BUS_STEPS and bench.direct)
            and not (step in (start_a_routine, push_gateway_id) and bench.busy)]


@dataclass
class Leg:
    """A step of the walk: the maker of its call and the client that makes it; on a road, also
    the span of the routine it starts (in the walk's steps), the simulated seconds the walk runs
    after the call for late answers (None: the walk's own), and what the walk checks once the call
    ended (given the walk, the call's outcome and the simulated seconds it took; it returns what
    went wrong, or None)."""
    make: object
    walker: Client
    busy_steps: int | None = None
    after_s: float | None = None
    verify: object = None


def on_a_node(bench, rng):
    """A client that reaches a node, or None."""
    ids = bench.live_ids()
    walkers = [walker for walker in bench.clients if bench.direct or walker.node_id() in ids]
    return rng.choice(walkers) if walkers else None


def taken_ids(bench):
    """The ids a node, client or the gateway is on."""
    return set(bench.live_ids()) | {walker.node_id() for walker in bench.clients} | bench.gateway_ids()


def free_id(bench, rng, besides=()):
    """An id of the few that no node, client or gateway is on."""
    taken = taken_ids(bench) | set(besides)
    return rng.choice([node_id for node_id in ID_CHOICES if node_id not in taken])


def pull_through_a_routine(bench, rng, walker):
    """A pull of one member that times out on the busy node, then restarts or pulls, the node's
    late answers coming as one of them waits."""
    return [Leg(start_a_routine, walker, busy_steps=4), Leg(rng.choice([pull_name, pull_max_current]), walker),
            *(Leg(rng.choice([reboot, pull]), walker) for _ in range(3))]


def move_to_the_id_of_a_move_pointed_away(bench, rng, walker):
    """Behind a gateway: a move of the busy node kept, its client pointed away; then the other
    client moves its node to the move's new id once the node, free, took it, or, after a scan the
    busy node missed, to its old id while the node may still be there."""
    ids = bench.live_ids()
    others = [other for other in bench.clients if other is not walker and other.node_id() in ids]
    if bench.direct or not others:
        return None
    to, other = free_id(bench, rng), others[0]
    kept = [Leg(push_node_id_to(to), walker), Leg(set_node_id_to(free_id(bench, rng, besides=(to,))), walker)]
    if rng.random() < 0.5:
        return [Leg(start_a_routine, walker, busy_steps=2), *kept, Leg(push_node_id_to(to), other)]
    return [Leg(start_a_routine, walker, busy_steps=4), *kept, Leg(scan, walker),
            Leg(push_node_id_to(walker.node_id()), other)]


def reconnect_while_busy(bench, rng, walker):
    """The link closed and connected again while the node is busy, then a move of the node, kept,
    and a scan that ends before the node is free: nothing comes from the busy node between these
    steps, so none waits for late answers after its call. A lone link, which no busy node brings
    up, is connected again once the node is free."""
    return [Leg(start_a_routine, walker, busy_steps=3 if bench.direct else 4), Leg(disconnect, walker),
            Leg(hub_connect, walker, after_s=0), Leg(push_node_id_to(free_id(bench, rng)), walker, after_s=0),
            Leg(connect if bench.direct else scan, walker)]


def push_node_id_to_the_live_id(bench, rng, walker):
    """The node moved by an unstored configuration push, then push_node_id to the id it is on;
    a restart then brings it back on its stored id, which is the one push_node_id answered True
    for."""
    node = 0 if bench.direct else bench.live_ids().index(walker.node_id())
    to = free_id(bench, rng)
    answers = []

    def answered(walk, outcome, took):
        answers.append(outcome)

    def came_back_there(walk, outcome, took):
        if answers == [True] and not isinstance(outcome, Exception) and (stored := walk.bench.live_ids()[node]) != to:
            return f"push_node_id({to}) answered True, but the restart brought the node back on {stored}, its stored id"
        return None

    return [Leg(pull_configuration, walker), Leg(push_configuration_with(to, store_it=False), walker),
            Leg(push_node_id_to(to), walker, verify=answered), Leg(reboot, walker, verify=came_back_there)]


def move_after_a_restart_cut_a_collection(bench, rng, walker):
    """A collection started without waiting, a restart that cuts it, then a move, which has no
    collection to wait for once the restart went; the collection then ends."""
    collections, restarts = [], []

    def started(walk, outcome, took):
        if not isinstance(outcome, Exception):
            collections.append(outcome)

    def restarted(walk, outcome, took):
        restarts.append(not isinstance(outcome, Exception))

    def was_quick(walk, outcome, took):
        for collection in collections:
            ended, _ = walk.bench.call(collection.get)
            walk.note(f"the collection -> {ended if isinstance(ended, Exception) else f'{len(ended)} samples'}")
        if restarts == [True] and took > MOVE_S:
            return f"the move waited {took:.3f} s simulated for a collection that the restart cut"
        return None

    return [Leg(collect_samples_async, walker, verify=started), Leg(reboot, walker, verify=restarted),
            Leg(push_node_id_to(free_id(bench, rng)), walker, verify=was_quick)]


def move_from_a_mistyped_id(bench, rng, walker):
    """Behind a gateway: the client pointed at an id where no node is moves "its" node to another,
    neither of them an id a node was on since the link came up, which ends at its time-out holding
    neither id; the other node then moves to the move's new id, and to its old one, where only the
    client is: refused so, until the step the refusal names, the client pointed back at its node."""
    ids = bench.live_ids()
    others = [other for other in bench.clients if other is not walker and other.node_id() in ids]
    if bench.direct or not others:
        return None
    # Neither id may be one a node was on since the link came up, which the hub may hold still
    # (a node moved off it by other means).
    unheld = [node_id for node_id in ID_CHOICES
              if node_id not in bench.seen | taken_ids(bench) | bench.abandoned_ids()]
    if len(unheld) < 2:
        return None
    node, other = ids.index(walker.node_id()), others[0]
    typo, to = rng.sample(unheld, 2)

    def held_nothing(walk, outcome, took):
        if not str(outcome).endswith(f"no node answered from id {typo} since the link came up, nor the move from id "
                                     f"{typo} to {to} in time: the move is not kept, and holds no id"):
            return f"the move from {typo}, where no node is, to {to}: {outcome!r}"
        return None

    def moved(walk, outcome, took):
        return None if outcome is True else f"the other node's move to {to}, which nothing holds: {outcome!r}"

    def moved_once_the_client_went_back(walk, outcome, took):
        if outcome is True:
            return None
        if not str(outcome).endswith(f"A client already exists for node id {typo} - point that client elsewhere "
                                     "(set_node_id), then ask again") or walker.node_id() != typo:
            return f"the other node's move to {typo}, where only the mistyped client is: {outcome!r}"
        # The step the refusal names: that client pointed elsewhere, at its node.
        back, _ = walk.bench.call(lambda: walker.client.set_node_id(walk.bench.live_ids()[node]))
        walker.node = node
        again, _ = walk.bench.call(lambda: other.client.push_node_id(typo))
        walk.note(f"settling: client {walk.bench.clients.index(walker)} set_node_id back -> {back!r}; the same move "
                  f"again -> {again!r}")
        return None if again is True else f"refused again once the client went back: {again!r}"

    return [Leg(set_node_id_to(typo), walker), Leg(push_node_id_to(to), walker, verify=held_nothing),
            Leg(push_node_id_to(to), other, verify=moved),
            Leg(push_node_id_to(typo), other, verify=moved_once_the_client_went_back)]


def scan_meets_a_node_on_the_gateways_id(bench, rng, walker):
    """Behind a gateway: its id pushed, so that it runs on one id and takes another at its next
    start; then the node moved onto either by other means (its own simulation, as its console
    would), which the hub cannot know, and a scan, which must move it off to an id that is neither;
    its client is then pointed where the node went. A client the user pointed at that gateway's id
    is the one the hub finds on the node's id: that client follows the move instead, and the node's
    former client stays where no node is now."""
    if bench.direct:
        return None
    node = bench.live_ids().index(walker.node_id())
    moved = []  # the id the node was moved onto, the clients on it then, and the id it left

    def moved_off_and_found(bench, rng, walker):
        onto = rng.choice(sorted(bench.gateway_ids()))

        def call():
            simulation = bench.nodes[node]
            conf = simulation.get_configuration()
            left = conf.can_bus_id[0]
            conf.can_bus_id = bytes([onto])
            simulation.set_configuration(conf, False)
            on_it = [other for other in bench.clients if other.node_id() == onto]
            moved.append((onto, on_it, left))
            found = bench.hub.scan_vela_can()
            if on_it:
                walker.node, on_it[0].node = None, node
            else:
                walker.client.set_node_id(simulation.get_configuration().can_bus_id[0])
            return found
        return f"node {node} moved onto the gateway's id {onto} by its simulation, hub.scan_vela_can()", call, "scan"

    def followed(walk, outcome, took):
        onto, on_it, left = moved[0]
        # A move kept from the id the node left waits for a node the hub no longer finds.
        walk.bench.abandoned |= {move for move in walk.kept_moves() if move[0] == left}
        now = walk.bench.live_ids()[node]
        if on_it and not isinstance(outcome, Exception) and on_it[0].node_id() != now:
            return (f"client {walk.bench.clients.index(on_it[0])} on {onto}, where the scan found node {node}, is on "
                    f"{on_it[0].node_id()}: it did not follow the node's move off the gateway's id to {now}")
        return None

    return [Leg(push_gateway_id, walker), Leg(moved_off_and_found, walker, verify=followed)]


@dataclass
class OnTwoThreads:
    """The calls of pulls_on_two_threads, shown by how many were answered."""
    calls_made: list

    def __repr__(self):
        answered = sum(not isinstance(outcome, Exception) for *_, outcome in self.calls_made)
        return f"{answered} of {len(self.calls_made)} calls answered"


def pulls_on_two_threads_after_a_time_out(bench, rng, walker):
    """A pull timed out on the busy node, then two threads call the same client at once, pulling
    the name and the current limit, while the node is busy and once it is free: no call may be
    refused, once the node answered either thread no call may fail, and no call may get another
    value than the node's (wrong_on_two_threads). Given none answered, the step raises the last
    error, judged as any other."""
    node = 0 if bench.direct else bench.live_ids().index(walker.node_id())
    calls = 10

    def two_threads(bench, rng, walker):
        def call():
            calls_made = pulls_on_two_threads(walker, calls)
            if all(isinstance(outcome, Exception) for *_, outcome in calls_made):
                raise calls_made[-1][3]
            return OnTwoThreads(calls_made)
        return f"pull_name() and pull_max_current() on two threads, {calls} times each", call, "two threads"

    def all_right(walk, outcome, took):
        if isinstance(outcome, Exception):
            return None
        wrong = wrong_on_two_threads(outcome.calls_made, walk.bench.live_configurations()[node])
        if wrong:
            return "calls on two threads refused, failed once the node answered, or not the node's value:\n" + "\n".join(
                f"  {pull} pull {start}: {str(got).strip().splitlines()[-1] if isinstance(got, Exception) else got!r}"
                for pull, start, got in wrong)
        return None

    return [Leg(start_a_routine, walker, busy_steps=2), Leg(rng.choice([pull_name, pull_max_current]), walker),
            Leg(two_threads, walker, verify=all_right)]


# The roads of the walk, each a few steps in a row from a client on a node, and their weights.
ROADS = [(pull_through_a_routine, 2), (move_to_the_id_of_a_move_pointed_away, 2), (reconnect_while_busy, 2),
         (push_node_id_to_the_live_id, 2), (move_after_a_restart_cut_a_collection, 1), (move_from_a_mistyped_id, 1),
         (pulls_on_two_threads_after_a_time_out, 2), (scan_meets_a_node_on_the_gateways_id, 2)]


def next_legs(bench, rng):
    """The legs of a step or of a road, chosen by their weights; a road starts only with every
    node free and the link up, from a client on a node."""
    steps = steps_of(bench)
    roads = ROADS if not bench.busy and bench.connected else []
    make = rng.choices([make for make, _ in steps + roads], weights=[weight for _, weight in steps + roads])[0]
    if make in dict(roads):
        walker = on_a_node(bench, rng)
        legs = make(bench, rng, walker) if walker else None
        if legs:
            return legs
        make = rng.choices([make for make, _ in steps], weights=[weight for _, weight in steps])[0]
    return [Leg(make, rng.choice(bench.clients))]
