"""A client follows its node wherever a move of its id and what comes after it take the node, so
that no road leaves the client on an id where no node answers: after a move that was not stored,
or a clear of the stored configuration, and a restart (a reboot, an update, a jump to the
bootloader, the hub's own restart of a lone actuator), the node is back on its stored id, the
default one after a clear; after a move whose confirmation did not come in time (push_node_id, or
a configuration push that carries can_bus_id), because a console routine kept the node busy, the
node moves once it is free, and no other move goes meanwhile. Each case runs behind a gateway and
on a lone actuator (where the client's id names the node it talks to), in simulated time, beside
control rows whose node ends where the client already is."""
from datetime import timedelta
import re
import threading

import pytest

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import hub_on_mock_group
from thread_state import is_blocked
from waits import eventually

CONSOLE = ord(v.VelaPacketID.AsciiProtocol.value)
# Bounds only a broken test: a thread kept from its core for long still gets there.
LIMIT_S = 60

# The group, the node the client connects to (None: the client takes the lone node), the node's
# stored id and name.
BENCHES = {
    "behind a gateway": ("COM_IDS_GW=VELA_GW:gw+VELA_K_110:a2+VELA_T_220:a3", 2, 2, "a2"),
    "lone": ("COM_IDS_LONE=VELA_K_110:a", None, 1, "a"),
}


@pytest.fixture(params=BENCHES)
def bench(request):
    group, node, stored, name = BENCHES[request.param]
    with hub_on_mock_group(group) as hub:
        client = v.VelaClientCpp(hub, node) if node else v.VelaClientCpp(hub)
        assert client.connect()
        simulation = v.get_mock_device(group.split("=", 1)[0]).sim_instance
        yield simulation, hub, client, stored, name


def push_can_bus_id(client, node_id, store_it):
    conf = client.pull_configuration()
    conf.can_bus_id = bytes([node_id])
    client.push_configuration(conf, store_it=store_it)  # returns nothing: the client's id tells
    assert client.get_node_id() == bytes([node_id])


def unstored(client, stored_id):
    push_can_bus_id(client, 7, False)


def unstored_twice(client, stored_id):
    push_can_bus_id(client, 7, False)
    push_can_bus_id(client, 9, False)


def stored(client, stored_id):
    push_can_bus_id(client, 7, True)


def unstored_then_persisted(client, stored_id):
    push_can_bus_id(client, 7, False)
    assert client.persist_vela_local_configuration()


def by_push_node_id(client, stored_id):
    client.set_node_id(stored_id)  # a lone client's id names its node too
    assert client.push_node_id(7)
    assert client.get_node_id() == b"\x07"


def unstored_then_pushed_to_it(client, stored_id):
    push_can_bus_id(client, 7, False)
    assert client.push_node_id(7)  # true: the node is stored on 7
    assert client.get_node_id() == b"\x07"


def cleared(client, stored_id):
    assert client.clear_configuration()


def unstored_then_cleared(client, stored_id):
    push_can_bus_id(client, 7, False)
    assert client.clear_configuration()


def cleared_then_persisted(client, stored_id):
    assert client.clear_configuration()
    assert client.persist_vela_local_configuration()


# Where the node restarts: on its stored id, or on the declared default id of a cleared store
# (with the default, empty name).
STORED, DEFAULT = "stored", "default"
DEFAULT_ID = 1

# The steps before the restart, and where the node restarts after them (STORED, DEFAULT, or 7, the
# id it was moved to and stored). A client with an id follows the node there; a lone client left
# without an id (a clear alone) keeps none, and reaches the node all the same.
MOVES_THEN_A_RESTART = {
    "an unstored push": (unstored, STORED),
    "two unstored pushes": (unstored_twice, STORED),
    "a clear": (cleared, DEFAULT),
    "an unstored push then a clear": (unstored_then_cleared, DEFAULT),
    "a stored push (control)": (stored, 7),
    "an unstored push then persisted (control)": (unstored_then_persisted, 7),
    "a clear then persisted (control)": (cleared_then_persisted, STORED),
    "push_node_id (control)": (by_push_node_id, 7),
    "an unstored push then push_node_id to its id": (unstored_then_pushed_to_it, 7),
}


def reboot(simulation, hub, client):
    client.reboot()


def update(simulation, hub, client):
    # The simulation installs nothing: it restarts on the same firmware, which fails the version
    # check even where the check reaches the node.
    assert not client.update_firmware("", True, False, True)


def jump_to_update(simulation, hub, client):
    client.jump_to_bootloader(v.BootKey.update_app)


def hub_reboot(simulation, hub, client):
    hub.reboot()


def hub_jump_to_update(simulation, hub, client):
    hub.jump_to_bootloader(v.BootKey.update_app)


# The roads that restart the node, and whether they are the hub's own (which restart the node
# on a lone actuator, where the hub's device is the node, and behind a gateway the gateway).
RESTARTS = {
    "reboot": (reboot, False),
    "update_firmware": (update, False),
    "jump_to_bootloader": (jump_to_update, False),
    "hub reboot": (hub_reboot, True),
    "hub jump_to_bootloader": (hub_jump_to_update, True),
}
# Every move before a reboot; the other roads after the moves that tell them apart.
CASES = [(move, "reboot") for move in MOVES_THEN_A_RESTART] + [
    (move, restart) for restart in RESTARTS if restart != "reboot"
    for move in ("an unstored push", "a clear", "a stored push (control)")]


@pytest.mark.parametrize("moves, restart", CASES)
def test_after_a_restart_the_client_is_where_the_node_restarted(bench, moves, restart, capfd):
    simulation, hub, client, stored_id, name = bench
    move, restarts_on = MOVES_THEN_A_RESTART[moves]
    restart_node, the_hubs = RESTARTS[restart]
    move(client, stored_id)
    before = client.get_node_id()
    if the_hubs and not hub.has_direct_vela_mc_connection():
        # The hub's own restart restarts the gateway: the node runs on where the client is.
        restarts_on = client.get_node_id()[0]
    assert client.pull_name() == name  # a clear leaves the live configuration as it is
    if restarts_on == DEFAULT and not hub.has_direct_vela_mc_connection() and hub.get_node_id()[0] == DEFAULT_ID:
        # The default id is the gateway's own: refused, and the step it names taken (the node stores
        # the id it is on, its live configuration, which the clear left), after which it comes back
        # there.
        with pytest.raises(RuntimeError, match=re.escape(
                f"would restart on id {DEFAULT_ID}, the gateway's id: no restart sent - push_node_id({before[0]}) "
                "stores the id it is on, or hub.push_can_id(<another id>), then hub.reboot() and hub.pull_can_id() "
                "move the gateway off it") + "$"):
            restart_node(simulation, hub, client)
        assert client.push_node_id(before[0])
        restarts_on = before[0]
    capfd.readouterr()
    restart_node(simulation, hub, client)
    simulation.sleep_for(1.0)  # the restart takes a few simulated milliseconds
    out = capfd.readouterr().out
    assert out.count("is rebooting") == 1, out
    if restart == "update_firmware":
        assert "  app version is now" in out, out  # the version check found the node
    node_id = {STORED: stored_id, DEFAULT: DEFAULT_ID}.get(restarts_on, restarts_on)
    expected = before if before == b"\xff" else bytes([node_id])
    assert client.get_node_id() == expected, f"the client stayed on {client.get_node_id()!r}"
    assert client.pull_name() == ("" if restarts_on == DEFAULT else name)
    assert client.pull_configuration().can_bus_id == bytes([node_id])
    if not hub.has_direct_vela_mc_connection():
        if bytes([node_id]) == hub.get_node_id():
            # The default id is the gateway's own: the scan moves the node to the first free id,
            # and its client with it.
            node_id, expected = 2, b"\x02"
        assert sorted(node.id for node in hub.scan_vela_can()) == sorted([bytes([node_id]), b"\x03"])
        assert client.get_node_id() == expected
        assert client.pull_name() == ("" if restarts_on == DEFAULT else name)


def console_answers(hub, node):
    """The console answers of the node from its id."""
    key = CONSOLE if hub.has_direct_vela_mc_connection() else node << 8 | CONSOLE
    return hub.received_stats().get(key, 0)


def catch_up_with_the_nodes(simulation, hub):
    """Runs the held gateway until no node's clock leads its own by a step. A node's simulation can
    run ahead of the held gateway's, and takes a request only once the gateway's clock reaches its
    own: the request's time-out, counted on the gateway's clock, would pass first."""
    nodes = getattr(simulation, "mock_mc_sims", [])  # none behind a lone actuator, linked or not

    def lead():
        return max((node.simulated_time() - simulation.simulated_time() for node in nodes),
                   default=timedelta(0))

    step = timedelta(milliseconds=20)
    for _ in range(lead() // step + 3000):  # the lead, then 60 simulated seconds
        if lead() < step:
            return
        simulation.run_for_time(step)
        read_everything(simulation, hub)
    pytest.fail(f"the gateway's clock stayed behind its nodes': they lead by {lead()}")


def refused_while_the_node_may_still_move(simulation, hub, act, stored_id):
    """Runs act (a move or a restart) while the busy node may still take a move to 7: it is
    refused, sending nothing but, on a lone link, the question of the node's id, which the busy
    node does not answer."""
    direct = hub.has_direct_vela_mc_connection()
    sent = hub.get_rx_tx_stats().num_tx_packets
    outcome = move_on_a_thread(simulation, hub, act)
    until = ("the node may still move to 7 - no other move until it confirms or answers its id" if direct else
             f"node {stored_id} may still move to 7 - no other move until it confirms, or a scan finds it on id "
             f"{stored_id} or 7 - should node {stored_id} be gone, only a new hub object ends its move")
    assert str(outcome).endswith(until), str(outcome)
    assert hub.get_rx_tx_stats().num_tx_packets == sent + (1 if direct else 0), "nothing sent but the question"


def move_on_a_thread(simulation, hub, move):
    """Runs the move on a thread while the simulation, held from here on, runs 600 ms: past the
    move's time-out (500 ms for push_node_id, 200 ms for a configuration push). Returns the
    outcome: a result (True for a configuration push, which returns nothing) or an error."""
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    catch_up_with_the_nodes(simulation, hub)
    moving, outcome = started_on_a_thread(hub, move, until_it_sent=True)
    for _ in range(30):
        run_a_step_once_blocked(simulation, hub, moving)
    moving.join(LIMIT_S)
    assert not moving.is_alive(), "the move did not end"
    return True if outcome[0] is None else outcome[0]


def started_on_a_thread(hub, call, until_it_sent):
    """Starts the call on a thread; returns the thread and the list that takes its result or error.
    until_it_sent: waits, the simulation held, until the call wrote its first request or ended
    without one. Simulated time run before would pass while the call's waits have not begun, for as
    long as its thread lacks a core: a busy node could be free again before the request reaches it."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as error:  # the caller looks at it
            outcome.append(error)

    sent = hub.get_rx_tx_stats().num_tx_packets
    calling = threading.Thread(target=run)
    calling.start()
    if until_it_sent:
        assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent or not calling.is_alive(), LIMIT_S), \
            "the call sent nothing"
    return calling, outcome


def run_a_step_once_blocked(simulation, hub, calling):
    """Runs the held simulation 20 ms, read by the host, once the calling thread has blocked or
    ended: a call that took the start of a wait and lacks a core sees no time pass meanwhile."""
    assert eventually(lambda: is_blocked(calling.native_id), LIMIT_S), "the call neither blocked nor ended"
    simulation.run_for_time(timedelta(milliseconds=20))
    read_everything(simulation, hub)


def while_the_simulation_runs(simulation, hub, call, from_its_request=False):
    """Runs the call on a thread while the held simulation runs in steps of 20 ms, each read by the
    host, until the call ends, and returns its result (or raises its error): its waits end by the
    node's answers or by simulated time, never by a host thread that lacks a core while the
    simulation runs free. from_its_request: the steps begin once the call wrote its first request,
    for a call that must reach a node by a given simulated time and writes at once (a scan; a
    connection waits in simulated time before it writes)."""
    catch_up_with_the_nodes(simulation, hub)
    calling, outcome = started_on_a_thread(hub, call, until_it_sent=from_its_request)
    for _ in range(3000):  # 60 simulated seconds
        if not calling.is_alive():
            break
        run_a_step_once_blocked(simulation, hub, calling)
    calling.join(LIMIT_S)
    assert not calling.is_alive(), "the call did not end"
    if isinstance(outcome[0], Exception):
        raise outcome[0]
    return outcome[0]


def start_a_routine(simulation, client):
    """Has the node run a console routine of about 2 s, sent without waiting, from where the held
    gateway's clock met the node's: what comes next reaches the node while the routine runs."""
    simulation.run_for_time(timedelta(milliseconds=1))
    catch_up_with_the_nodes(simulation, client.get_vela_hub())
    client.send_ascii_command("measure_flux_linkage 0.1", 0)
    simulation.run_for_time(timedelta(milliseconds=100))


def run_until_the_routine_answered(simulation, hub, node, answered):
    for _ in range(500):  # 10 simulated seconds; the routine takes about 2
        read_everything(simulation, hub)
        if console_answers(hub, node) > answered:
            return
        simulation.run_for_time(timedelta(milliseconds=20))
    pytest.fail("the routine did not answer")


def pushing_can_bus_id(store_it):
    def prepare(client, new_id):
        conf = client.pull_configuration()  # before the node is busy
        conf.can_bus_id = bytes([new_id])
        return lambda: client.push_configuration(conf, store_it=store_it)
    return prepare


# The roads that move the node to another id: a call made ready while the node still answers,
# whether the move is stored, and whether it is a whole configuration.
ROADS = {
    "push_node_id": (lambda client, new_id: lambda: client.push_node_id(new_id), True, False),
    "a stored push of can_bus_id": (pushing_can_bus_id(True), True, True),
    "an unstored push of can_bus_id": (pushing_can_bus_id(False), False, True),
}


NO_ID = ("the node answered no id, and a lone node takes a move only from its own id: no move sent - try again once "
         "the node answers")


def asked_first(hub, road):
    """A lone node takes push_node_id only from its own id, so it is asked its id first: while busy
    it answers nothing, and the move is refused at once, keeping nothing."""
    return road == "push_node_id" and hub.has_direct_vela_mc_connection()


def skip_unless_kept(hub, road):
    if asked_first(hub, road):
        pytest.skip("a busy lone node answers no id: push_node_id is refused at once, and nothing is kept")


def where_the_busy_node_ends(hub, road, stored_id):
    """Behind a gateway a whole configuration overflows the CAN receive ring of a node that runs a
    routine: the push is lost and the node stays where it was; a lone node asked its id in vain is
    not moved. Otherwise it takes the move to 7."""
    _, _, whole_configuration = ROADS[road]
    lost = whole_configuration and not hub.has_direct_vela_mc_connection()
    return stored_id if lost or asked_first(hub, road) else 7


def the_client_is_where_the_node_went(simulation, hub, client, node_id, name):
    """Lets the node take the move once its routine is over, checks that the client followed it and
    reaches it there, and returns the call that runs a call while the simulation runs."""
    simulation.run_for_time(timedelta(milliseconds=200))  # the node takes the move after the routine
    read_everything(simulation, hub)
    assert eventually(lambda: client.get_node_id() == bytes([node_id]), LIMIT_S), \
        f"the client is on {client.get_node_id()!r}"

    def held(call):
        return while_the_simulation_runs(simulation, hub, call)

    assert held(client.pull_name) == name
    assert held(client.pull_configuration).can_bus_id == bytes([node_id])
    return held


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("busy", [True, False], ids=["busy node", "idle node (control)"])
def test_after_an_id_move_the_client_is_where_the_node_went(bench, busy, road):
    simulation, hub, client, stored_id, name = bench
    prepare, stored, _ = ROADS[road]
    node_id = where_the_busy_node_ends(hub, road, stored_id) if busy else 7
    client.set_node_id(stored_id)  # a lone client names its node too
    answered = console_answers(hub, stored_id)
    move = prepare(client, 7)
    if busy:
        start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, move)
    if busy and asked_first(hub, road):
        assert str(outcome).splitlines()[-1].strip() == NO_ID, str(outcome)
        run_until_the_routine_answered(simulation, hub, stored_id, answered)
    elif busy:
        # The wait ends by the simulated time-out, or by its real-time floor when the machine
        # runs the simulation slowly: both report that the node may still move.
        assert isinstance(outcome, v.TimeoutException) or "failed real-time timeout" in str(outcome), outcome
        node = "the node" if hub.has_direct_vela_mc_connection() else f"node {stored_id}"
        assert str(outcome).endswith(f"- {node} may still move to 7 - its client follows it when it confirms"), \
            str(outcome)
        run_until_the_routine_answered(simulation, hub, stored_id, answered)
    else:
        assert outcome is True
    held = the_client_is_where_the_node_went(simulation, hub, client, node_id, name)
    assert held(lambda: client.pull_configuration(True)).can_bus_id == bytes([node_id if stored else stored_id])
    if not hub.has_direct_vela_mc_connection():
        assert sorted(node.id for node in held(hub.scan_vela_can)) == sorted([b"\x03", bytes([node_id])])
        assert client.get_node_id() == bytes([node_id])
    if not stored and node_id == 7:
        held(client.reboot)
        simulation.run_for_time(timedelta(seconds=1))  # the restart takes a few simulated milliseconds
        assert client.get_node_id() == bytes([stored_id]), "the node restarted on its stored id"
        assert held(client.pull_name) == name


@pytest.mark.parametrize("road", ROADS)
def test_a_second_move_waits_until_the_node_shows_where_it_went(bench, road):
    """While the node may still take a move whose confirmation did not come in time, another move
    of it is refused before anything is sent; the first completes when the node takes it."""
    simulation, hub, client, stored_id, name = bench
    skip_unless_kept(hub, road)
    prepare, _, _ = ROADS[road]
    node_id = where_the_busy_node_ends(hub, road, stored_id)
    client.set_node_id(stored_id)
    answered = console_answers(hub, stored_id)
    first = prepare(client, 7)
    second = prepare(client, 9)
    start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, first)
    assert "may still move to 7" in str(outcome), outcome
    refused_while_the_node_may_still_move(simulation, hub, second, stored_id)
    run_until_the_routine_answered(simulation, hub, stored_id, answered)
    held = the_client_is_where_the_node_went(simulation, hub, client, node_id, name)
    if not hub.has_direct_vela_mc_connection():
        held(hub.scan_vela_can)  # finds the node, moved or where it was
    assert held(lambda: client.push_node_id(9)), "the node moves again once it showed where it went"
    assert client.get_node_id() == b"\x09"
    assert held(client.pull_name) == name


@pytest.mark.parametrize("road", ROADS)
def test_a_move_asked_while_the_link_is_down_keeps_nothing(bench, road):
    """A move asked while the port is closed sends nothing: it raises the send's own error and keeps
    nothing. Once connected again the node moves, and a reboot takes the client where it
    restarts."""
    simulation, hub, client, stored_id, name = bench
    prepare, stored, _ = ROADS[road]
    client.set_node_id(stored_id)
    move = prepare(client, 7)
    hub.disconnect(True)
    with pytest.raises(RuntimeError, match="Client is not connected - please connect first$"):
        move()
    assert client.get_node_id() == bytes([stored_id])
    assert client.connect()

    def held(call):
        return while_the_simulation_runs(simulation, hub, call)

    held(move)
    assert client.get_node_id() == b"\x07"
    held(client.reboot)
    simulation.run_for_time(timedelta(seconds=1))  # the restart takes a few simulated milliseconds
    assert client.get_node_id() == (b"\x07" if stored else bytes([stored_id]))
    assert held(client.pull_name) == name


# A restart after a move that did not confirm in time: the client's own roads on either link, and
# the hub's on a lone actuator (behind a gateway the hub restarts the gateway, and the node runs on).
# An update asks the busy node its version before it restarts anything, and times out there.
RESTARTS_AFTER_A_LATE_MOVE = [(road, restart) for road in ROADS for restart in RESTARTS if restart != "update_firmware"]


@pytest.mark.parametrize("road, restart", RESTARTS_AFTER_A_LATE_MOVE)
def test_a_restart_after_an_unconfirmed_move_leaves_the_client_where_the_node_restarted(bench, road, restart):
    """While the busy node may still take the move, a restart waits until the node shows where it
    went, as another move does: the node takes the requests in turn, and the move's confirmation
    after the restart would take the client away from where the node restarted. A lone node is asked
    its id; behind a gateway a scan finds it. Then the restart goes, the client ends where the node
    restarted, and the node moves again."""
    simulation, hub, client, stored_id, name = bench
    prepare, stored, _ = ROADS[road]
    restart_node, the_hubs = RESTARTS[restart]
    direct = hub.has_direct_vela_mc_connection()
    if the_hubs and not direct:
        pytest.skip("the hub's restart restarts the gateway; the node runs on")
    skip_unless_kept(hub, road)
    node_id = where_the_busy_node_ends(hub, road, stored_id)
    client.set_node_id(stored_id)
    answered = console_answers(hub, stored_id)
    move = prepare(client, 7)
    start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, move)
    assert "may still move to 7" in str(outcome), outcome

    refused_while_the_node_may_still_move(simulation, hub, lambda: restart_node(simulation, hub, client),
                                          stored_id)

    run_until_the_routine_answered(simulation, hub, stored_id, answered)
    held = the_client_is_where_the_node_went(simulation, hub, client, node_id, name)
    if not direct:
        held(hub.scan_vela_can)  # finds the node, moved or where it was
    held(lambda: restart_node(simulation, hub, client))
    simulation.run_for_time(timedelta(seconds=1))  # the restart takes a few simulated milliseconds
    restarted_on = node_id if stored else stored_id
    assert client.get_node_id() == bytes([restarted_on]), f"the client is on {client.get_node_id()!r}"
    assert held(client.pull_name) == name
    assert held(lambda: client.push_node_id(9)), "the node moves again"
    assert client.get_node_id() == b"\x09"


def node_simulation(simulation, hub):
    """The simulated node the client talks to: the lone controller, or the gateway's first node."""
    return simulation if hub.has_direct_vela_mc_connection() else simulation.mock_mc_sims[0]


def moved_by_two_roads(client):
    """An unstored push of can_bus_id 10, then two moves that the node stores (push_node_id to 11,
    then back to 10): the node answers on 10 and has 10 stored."""
    push_can_bus_id(client, 10, False)
    assert client.push_node_id(11)
    assert client.push_node_id(10)


def reboot_in_dfu(simulation, hub, client):
    client.reboot_in_dfu()


# The roads of a restart after the moves, the hub's reboot among them (behind a gateway it restarts
# the gateway and the node runs on: a control row there).
RESTARTS_AFTER_TWO_ROADS = {**{name: RESTARTS[name] for name in ("reboot", "update_firmware", "jump_to_bootloader",
                                                                 "hub reboot")},
                            "reboot_in_dfu": (reboot_in_dfu, False)}


@pytest.mark.parametrize("restart", RESTARTS_AFTER_TWO_ROADS)
@pytest.mark.parametrize("moved", [True, False], ids=["moved by two roads", "not moved (control)"])
def test_after_moves_by_two_roads_a_restart_leaves_the_client_where_the_node_is(bench, restart, moved, capfd):
    """Where the node restarts is its stored id, whatever roads put it there: the client asks the
    node before the restart and follows it."""
    simulation, hub, client, stored_id, name = bench
    restart_node, _ = RESTARTS_AFTER_TWO_ROADS[restart]
    if moved:
        moved_by_two_roads(client)
    else:
        client.set_node_id(stored_id)
    node = node_simulation(simulation, hub)
    capfd.readouterr()
    restart_node(simulation, hub, client)
    simulation.sleep_for(1.0)  # the restart takes a few simulated milliseconds
    out = capfd.readouterr().out
    assert out.count("is rebooting") == 1, out
    node_id = node.get_configuration().can_bus_id
    assert node_id == bytes([10 if moved else stored_id]), "the node restarts on its stored id"
    assert client.get_node_id() == node_id, f"the client is on {client.get_node_id()!r}, its node on {node_id!r}"
    assert client.pull_name() == name
    if not hub.has_direct_vela_mc_connection():
        assert sorted(found.id for found in hub.scan_vela_can()) == sorted([node_id, b"\x03"])
        assert client.get_node_id() == node_id
        assert client.pull_name() == name


def unstored_push_of_its_own_id(client):
    client.push_configuration(client.pull_configuration(), store_it=False)  # can_bus_id 1, the node's own
    assert client.get_node_id() == b"\x01"


def unstored_push_then_set_node_id(client):
    unstored_push_of_its_own_id(client)
    client.set_node_id(255)
    client.set_node_id(1)


# What a lone client without an id does before a reboot, and the id it has after it: the node
# restarts on 1, where it was, so a client on 1 keeps it, and one the user pointed at an id of no
# node goes where the node comes back.
WITHOUT_AN_ID = {
    "an unstored push of the pulled configuration": (unstored_push_of_its_own_id, b"\x01"),
    "an unstored push, then set_node_id(1)": (unstored_push_then_set_node_id, b"\x01"),
    "set_node_id(1) (control)": (lambda client: client.set_node_id(1), b"\x01"),
    "set_node_id(5)": (lambda client: client.set_node_id(5), b"\x01"),
    "nothing (control)": (lambda client: None, b"\xff"),
}


@pytest.mark.parametrize("steps", WITHOUT_AN_ID)
def test_a_lone_client_without_an_id_keeps_what_it_took_through_a_reboot(steps, capfd):
    with hub_on_mock_group("COM_NO_ID=VELA_K_110:a") as hub:
        simulation = v.get_mock_device("COM_NO_ID").sim_instance
        client = v.VelaClientCpp(hub)
        assert client.connect()
        assert client.get_node_id() == b"\xff"
        step, expected = WITHOUT_AN_ID[steps]
        step(client)
        capfd.readouterr()
        client.reboot()
        simulation.sleep_for(1.0)  # the restart takes a few simulated milliseconds
        assert capfd.readouterr().out.count("is rebooting") == 1
        assert simulation.get_configuration().can_bus_id == b"\x01"
        assert client.get_node_id() == expected, f"the client is on {client.get_node_id()!r}"
        assert client.pull_name() == "a"


def test_a_restart_of_a_busy_node_is_refused_until_it_tells_where_it_comes_back(bench, capfd):
    """A node busy with a console routine does not answer where it comes back: the restart is not
    sent, and the error says so. Once the routine is over the restart goes."""
    simulation, hub, client, stored_id, name = bench
    client.set_node_id(stored_id)
    answered = console_answers(hub, stored_id)
    start_a_routine(simulation, client)
    capfd.readouterr()
    outcome = move_on_a_thread(simulation, hub, client.reboot)
    assert isinstance(outcome, v.TimeoutException) or "failed real-time timeout" in str(outcome), outcome
    assert str(outcome).endswith("- the node did not tell where it comes back: no restart sent"), str(outcome)
    run_until_the_routine_answered(simulation, hub, stored_id, answered)
    assert "is rebooting" not in capfd.readouterr().out
    assert client.get_node_id() == bytes([stored_id])
    while_the_simulation_runs(simulation, hub, client.reboot)
    simulation.run_for_time(timedelta(seconds=1))  # the restart takes a few simulated milliseconds
    assert capfd.readouterr().out.count("is rebooting") == 1
    assert client.get_node_id() == bytes([stored_id])
    assert while_the_simulation_runs(simulation, hub, client.pull_name) == name
