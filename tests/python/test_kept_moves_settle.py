"""A move of a node's id that the node did not confirm in time is kept, behind a gateway where a node
answered from its old id since the link came up, until the node shows where it went: its confirmation, a scan or reconnection that finds it on either id, or the node's answer
to the question of its id settles it; until then its new id stays taken for other nodes, also once
the user points the client elsewhere, and a retry of the same move that fails before anything is
written leaves it as it was. A lone node takes a move only from its
own id: a client without one asks it first. Each case runs behind a gateway and on a lone
actuator, in simulated time, and ends with the client where the simulated node is."""
from datetime import timedelta
import re

import pytest

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import hub_on_mock_group
from on_the_reader import in_the_next_fault_callback
from test_where_a_moved_node_is import (LIMIT_S, NO_ID, bench, console_answers, move_on_a_thread,  # noqa: F401 (fixture)
                                        run_until_the_routine_answered, start_a_routine, while_the_simulation_runs)
from waits import eventually

NOT_CONNECTED = "Client is not connected - please connect first"
REFUSED_ON_THE_READER = ("a reply cannot be awaited in a client's packet filter or fault callback, on the reader that "
                         "receives it: send with a time-out of 0 there")


def the_node(simulation, hub):
    """The simulation of the client's node: the lone one, or the first behind the gateway."""
    return simulation if hub.has_direct_vela_mc_connection() else simulation.mock_mc_sims[0]


def held(simulation, hub, call):
    return while_the_simulation_runs(simulation, hub, call)


def the_client_is_where_its_node_is(simulation, hub, client, node, name):
    """The client's id is the node's live one, and the node answers the client there."""
    live_id = node.get_configuration().can_bus_id
    assert client.get_node_id() == live_id, f"the client is on {client.get_node_id()!r}, its node on {live_id!r}"
    assert held(simulation, hub, client.pull_name) == name
    return live_id


def last_line(error):
    return str(error).splitlines()[-1].strip()


def unstored_push_of_its_own_configuration(simulation, hub, client, stored_id):
    held(simulation, hub, lambda: client.push_configuration(client.pull_configuration(), store_it=False))


def set_node_id_to_its_own(simulation, hub, client, stored_id):
    client.set_node_id(stored_id)


# What the client did before it moves its node: on a lone actuator the client starts without an id.
BEFORE_A_MOVE = {
    "nothing": lambda *args: None,
    "an unstored push of its own configuration": unstored_push_of_its_own_configuration,
    "set_node_id to its node's (control)": set_node_id_to_its_own,
}


@pytest.mark.parametrize("before", BEFORE_A_MOVE)
def test_a_lone_client_without_an_id_moves_its_node(bench, before):
    """The node ignores a move from an id it does not have: the client asks it its id first and
    moves it from there. Behind a gateway a client of no node is refused at once, and connecting
    it gives it a node, which it then moves."""
    simulation, hub, client, stored_id, name = bench
    node = the_node(simulation, hub)
    if not hub.has_direct_vela_mc_connection():
        node = simulation.mock_mc_sims[1]
        client = v.VelaClientCpp(hub)
        with pytest.raises(RuntimeError, match="no packet goes to node id 255, which addresses every node behind the "
                                               "gateway: connect the client first$"):
            client.push_node_id(9)
        assert client.connect()  # takes the first node without a client: a3
        stored_id, name = 3, "a3"
    BEFORE_A_MOVE[before](simulation, hub, client, stored_id)
    assert held(simulation, hub, lambda: client.push_node_id(9))
    assert client.get_node_id() == b"\x09"
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x09"


# The id of the lone node's client: none, the node's own, or one the user gave where no node is.
CLIENT_IDS = {"without an id": None, "on its node's id": 1, "pointed elsewhere": 7}


@pytest.mark.parametrize("client_id", CLIENT_IDS)
def test_a_lone_node_that_answers_no_id_is_not_moved(client_id):
    """A node busy with a routine answers no question, and takes a move only from its own id: the
    move is refused at once with what to do, whatever id the client has, and keeps nothing; the
    move goes once the node answers."""
    group = "COM_IDS_LONE=VELA_K_110:a"
    with hub_on_mock_group(group) as hub:
        node_id = CLIENT_IDS[client_id]
        client = v.VelaClientCpp(hub) if node_id is None else v.VelaClientCpp(hub, node_id)
        assert client.connect()
        simulation = v.get_mock_device(group.split("=", 1)[0]).sim_instance
        own_id = client.get_node_id()
        answered = console_answers(hub, 1)
        start_a_routine(simulation, client)
        outcome = move_on_a_thread(simulation, hub, lambda: client.push_node_id(9))
        assert last_line(outcome) == NO_ID, outcome
        assert client.get_node_id() == own_id
        run_until_the_routine_answered(simulation, hub, 1, answered)
        simulation.run_for_time(timedelta(milliseconds=200))  # time for a move the node might take
        read_everything(simulation, hub)
        assert simulation.get_configuration().can_bus_id == b"\x01", "the node moved"
        assert client.get_node_id() == own_id
        assert held(simulation, hub, lambda: client.push_node_id(9))
        assert the_client_is_where_its_node_is(simulation, hub, client, simulation, "a") == b"\x09"


def a_scan(simulation, hub, client, stored_id):
    held(simulation, hub, hub.scan_vela_can)


def set_node_id_to_the_nodes(simulation, hub, client, stored_id):
    client.set_node_id(stored_id)


def reconnect(simulation, hub, client, stored_id):
    hub.disconnect(True)
    assert held(simulation, hub, hub.connect)


# What comes between a move from an id where no node is and the user's mend of the client's id.
BETWEEN = {
    "a scan": a_scan,
    "set_node_id": set_node_id_to_the_nodes,
    "a reconnection": reconnect,
}


@pytest.mark.parametrize("step", BETWEEN)
def test_a_move_from_an_id_no_node_answered_from_holds_nothing(bench, step):
    """A mistyped id: the move ends at its time-out, saying that no node answered there since the
    link came up, and holds neither id. The other node, a new client and the gateway take them, and
    the node moves where the user meant."""
    simulation, hub, client, stored_id, name = bench
    if hub.has_direct_vela_mc_connection():
        pytest.skip("a lone node is asked its id before a move, and moves from there")
    node = the_node(simulation, hub)
    client.set_node_id(7)  # no node has 7
    outcome = move_on_a_thread(simulation, hub, lambda: client.push_node_id(12))
    assert isinstance(outcome, v.TimeoutException), outcome
    assert last_line(outcome) == ("no node answered from id 7 since the link came up, nor the move from id 7 to 12 "
                                  "in time: the move is not kept, and holds no id")
    BETWEEN[step](simulation, hub, client, stored_id)
    client.set_node_id(stored_id)
    other = v.VelaClientCpp(hub, 3)
    assert held(simulation, hub, lambda: other.push_node_id(12))
    assert held(simulation, hub, lambda: other.push_node_id(7))
    newcomer = v.VelaClientCpp(hub, 12)
    assert newcomer.get_node_id() == b"\x0c"
    del newcomer
    assert held(simulation, hub, lambda: hub.push_can_id(13))
    assert held(simulation, hub, lambda: client.push_node_id(12))
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x0c"
    assert sorted(entry.id for entry in held(simulation, hub, hub.scan_vela_can)) == [b"\x07", b"\x0c"]


def test_a_lone_client_pointed_at_an_id_no_node_has_moves_its_node_from_the_id_it_answers(bench):
    simulation, hub, client, stored_id, name = bench
    if not hub.has_direct_vela_mc_connection():
        pytest.skip("behind a gateway no node answers for another id")
    node = the_node(simulation, hub)
    client.set_node_id(7)  # no node has 7
    assert held(simulation, hub, lambda: client.push_node_id(12))
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x0c"


def a_scan_while_busy(simulation, hub):
    while_the_simulation_runs(simulation, hub, hub.scan_vela_can, from_its_request=True)


def a_reconnection_while_busy(simulation, hub):
    hub.disconnect(True)
    assert held(simulation, hub, hub.connect)


# What cannot settle a kept move while the node is still busy: the node answers neither from its
# old id nor from its new one. (A lone node is the link: its reconnection waits for its answer.)
WHILE_BUSY = {
    "a scan": a_scan_while_busy,
    "a reconnection": a_reconnection_while_busy,
}


@pytest.mark.parametrize("while_busy", WHILE_BUSY)
def test_a_node_that_answers_no_scan_keeps_its_move_until_it_takes_it(bench, while_busy):
    """The busy node takes the move once it is free: a scan or a reconnection that found it on
    neither id keeps the move, and the client follows the node's confirmation."""
    simulation, hub, client, stored_id, name = bench
    if hub.has_direct_vela_mc_connection():
        pytest.skip("a lone link has no scan, and its reconnection waits for the node")
    node = the_node(simulation, hub)
    answered = console_answers(hub, stored_id)
    start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, lambda: client.push_node_id(7))
    assert last_line(outcome).endswith("- node 2 may still move to 7 - its client follows it when it confirms"), \
        outcome
    WHILE_BUSY[while_busy](simulation, hub)
    assert console_answers(hub, stored_id) == answered, "the routine was over before the scan"
    assert [entry.id for entry in hub.get_scanned_vela_nodes()] == [b"\x03"], "the busy node answered"
    assert client.get_node_id() == b"\x02"
    run_until_the_routine_answered(simulation, hub, stored_id, answered)
    simulation.run_for_time(timedelta(milliseconds=200))  # the node takes the move after the routine
    read_everything(simulation, hub)
    assert eventually(lambda: client.get_node_id() == b"\x07", LIMIT_S), f"the client is on {client.get_node_id()!r}"
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x07"


def a_move_to_7_kept_while_busy(simulation, hub, client):
    """A move to 7 made ready while the node answers, which a busy node keeps: push_node_id behind
    a gateway; on a lone link, whose busy node answers no id and so is not moved by push_node_id, an
    unstored push of can_bus_id."""
    if not hub.has_direct_vela_mc_connection():
        return lambda: client.push_node_id(7)
    conf = held(simulation, hub, client.pull_configuration)
    conf.can_bus_id = b"\x07"
    return lambda: client.push_configuration(conf, store_it=False)


def nothing_to_prepare(simulation, hub, client):
    return None


def retry_with_the_port_closed(simulation, hub, move, prepared):
    hub.disconnect(True)
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED) + "$"):
        move()


def a_fed_client(simulation, hub, client):
    """A client whose node feeds states, each of which calls its fault callback on the reader:
    another node's behind a gateway, the lone node's own client."""
    fed = client if hub.has_direct_vela_mc_connection() else v.VelaClientCpp(hub, 3)
    assert held(simulation, hub, lambda: fed.configure_state_feed(v.hertz(10.0)))
    return fed


def in_the_fault_callback(simulation, hub, fed, call):
    """Runs the call in the fed client's next fault callback, on the reader; returns what it returned
    or raised."""
    with in_the_next_fault_callback(fed, call) as outcomes:
        for _ in range(500):  # 10 simulated seconds, 100 fed states
            if outcomes:
                break
            simulation.run_for_time(timedelta(milliseconds=20))
            read_everything(simulation, hub)
        assert eventually(lambda: outcomes, LIMIT_S), "no fault callback"
    return outcomes[0]


def retry_on_the_reader(simulation, hub, move, fed):
    outcome = in_the_fault_callback(simulation, hub, fed, move)
    assert last_line(outcome) == REFUSED_ON_THE_READER, outcome


# The retries, each with what it needs made ready before the node is busy.
RETRIES = {
    "with the port closed": (nothing_to_prepare, retry_with_the_port_closed),
    "on the reader": (a_fed_client, retry_on_the_reader),
}


@pytest.mark.parametrize("retry", RETRIES)
def test_a_retry_that_writes_nothing_keeps_the_kept_move(bench, retry):
    """The node, busy with a routine, takes the kept move once it is free: the client follows it,
    however the retry failed before anything was written."""
    simulation, hub, client, stored_id, name = bench
    if retry == "on the reader" and hub.has_direct_vela_mc_connection():
        pytest.skip("a lone node's kept move comes from a configuration push, which suspends the state feed whose "
                    "states call the fault callback: a busy node answers no suspension")
    prepare, retry_move = RETRIES[retry]
    node = the_node(simulation, hub)
    client.set_node_id(stored_id)
    prepared = prepare(simulation, hub, client)
    move = a_move_to_7_kept_while_busy(simulation, hub, client)
    answered = console_answers(hub, stored_id)
    start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, move)
    assert "may still move to 7" in str(outcome), outcome
    retry_move(simulation, hub, move, prepared)
    assert client.get_node_id() == bytes([stored_id])
    if hub.is_connected():
        run_until_the_routine_answered(simulation, hub, stored_id, answered)
        simulation.run_for_time(timedelta(milliseconds=200))  # the node takes the move after the routine
        read_everything(simulation, hub)
    else:
        simulation.run_for_time(timedelta(seconds=4))  # the routine ends, and the node takes the move
        assert held(simulation, hub, client.connect)
    assert eventually(lambda: client.get_node_id() == b"\x07", LIMIT_S), f"the client is on {client.get_node_id()!r}"
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x07"


def test_a_lone_link_refuses_in_its_own_words_while_unlinked(bench):
    """Unlinked, a lone node's move asks the node its id, which nothing can send: the refusal says
    so, never that a scan would find the node. The reconnection settles the kept move."""
    simulation, hub, client, stored_id, name = bench
    if not hub.has_direct_vela_mc_connection():
        pytest.skip("behind a gateway a scan finds the node")
    node = the_node(simulation, hub)
    client.set_node_id(stored_id)
    move = a_move_to_7_kept_while_busy(simulation, hub, client)
    start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, move)
    assert "may still move to 7" in str(outcome), outcome
    hub.disconnect(True)
    for move in (lambda: client.push_node_id(9), client.reboot):
        with pytest.raises(RuntimeError) as refused:
            move()
        assert "scan" not in last_line(refused.value), last_line(refused.value)
    simulation.run_for_time(timedelta(seconds=4))  # the routine ends, and the node takes the move
    assert held(simulation, hub, client.connect)
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x07"
    assert held(simulation, hub, lambda: client.push_node_id(9))
    assert the_client_is_where_its_node_is(simulation, hub, client, node, name) == b"\x09"


def test_after_a_failed_reconnection_a_lone_link_writes_ids_as_it_does(bench):
    """A reconnection whose version check gets no answer (the simulation is held) leaves the hub
    without a device version: calls still go to the lone node unwrapped, and their errors name the
    awaited reply as the lone link does, without a node id."""
    simulation, hub, client, stored_id, name = bench
    if not hub.has_direct_vela_mc_connection():
        pytest.skip("behind a gateway replies carry their node's id")
    client.set_node_id(stored_id)
    hub.disconnect(True)
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    with pytest.raises(RuntimeError):
        client.connect()
    for call, reply in ((client.pull_name, "PullSingleParam"), (client.pull_configuration, "GetVelaConf")):
        with pytest.raises(RuntimeError) as failed:
            call()
        assert re.search(f"waiting for {reply} (at|after) ", last_line(failed.value)), last_line(failed.value)
    assert held(simulation, hub, client.connect)
    assert the_client_is_where_its_node_is(simulation, hub, client, the_node(simulation, hub), name) == b"\x01"


def test_a_kept_move_keeps_its_id_taken_once_its_client_is_pointed_elsewhere(bench):
    """The busy node takes the move once it is free, wherever the user pointed its client: another
    node's move to that id is refused meanwhile, naming what settles it, and no two nodes come to
    share it."""
    simulation, hub, client, stored_id, name = bench
    if hub.has_direct_vela_mc_connection():
        pytest.skip("a lone link has one node")
    node = the_node(simulation, hub)
    answered = console_answers(hub, stored_id)
    start_a_routine(simulation, client)
    outcome = move_on_a_thread(simulation, hub, lambda: client.push_node_id(9))
    assert last_line(outcome).endswith("- node 2 may still move to 9 - its client follows it when it confirms"), \
        outcome
    client.set_node_id(20)
    other = v.VelaClientCpp(hub, 3)
    with pytest.raises(RuntimeError) as refused:
        held(simulation, hub, lambda: other.push_node_id(9))
    assert last_line(refused.value) == ("id 9 is held for node 2, which may still move there - no other node goes "
                                        "there until it confirms, or a scan finds it on id 2 or 9 - should node 2 be "
                                        "gone, only a new hub object ends its move")
    run_until_the_routine_answered(simulation, hub, stored_id, answered)
    simulation.run_for_time(timedelta(milliseconds=200))  # the node takes the move after the routine
    read_everything(simulation, hub)
    assert node.get_configuration().can_bus_id == b"\x09"
    assert client.get_node_id() == b"\x14", "pointed elsewhere, the client stays where the user put it"
    assert sorted(entry.id for entry in held(simulation, hub, hub.scan_vela_can)) == [b"\x03", b"\x09"]
    assert held(simulation, hub, lambda: other.push_node_id(10))
    assert held(simulation, hub, other.pull_name) == "a3"


def test_a_busy_node_that_a_scan_missed_keeps_its_id_once_its_client_is_pointed_away(bench):
    """Node 2 answered as the link came up, then is busy with a routine: with its client pointed
    elsewhere and a scan that missed it, the other node's move onto its id is refused, naming the
    step that frees it; once the routine is over each node is on an id of its own."""
    simulation, hub, client, stored_id, name = bench
    if hub.has_direct_vela_mc_connection():
        pytest.skip("a lone link has one node")
    answered = console_answers(hub, stored_id)
    start_a_routine(simulation, client)
    client.set_node_id(9)
    a_scan_while_busy(simulation, hub)
    assert [entry.id for entry in hub.get_scanned_vela_nodes()] == [b"\x03"], "the busy node answered"
    other = v.VelaClientCpp(hub, 3)
    with pytest.raises(RuntimeError) as refused:
        held(simulation, hub, lambda: other.push_node_id(2))
    assert last_line(refused.value) == (
        "id 2 is already assigned: node 2 answered from it since the link came up - it stays taken until a move of "
        "that node by this hub is confirmed, or until the link is connected again once every node is idle, which "
        "ends it for a node moved by other means too")
    run_until_the_routine_answered(simulation, hub, stored_id, answered)
    assert other.get_node_id() == b"\x03"
    assert sorted(entry.id for entry in held(simulation, hub, hub.scan_vela_can)) == [b"\x02", b"\x03"]


def moved_by_its_simulation(node, node_id):
    """Moves the node as its console would, unstored: the hub cannot know."""
    conf = node.get_configuration()
    conf.can_bus_id = bytes([node_id])
    node.set_configuration(conf, False)


def test_a_scan_moves_a_node_off_the_gateways_id_to_an_id_no_kept_move_holds(bench):
    """Node 2, moved to 6 by other means, keeps the move to 4 that its client asked from 2 (it
    answered there since the link came up); its client follows it to 6, and the link is connected
    again, so that no node answered from 2 since. Node 3, moved onto the gateway's id by other
    means, is moved off by the scan past both ids of the kept move, where the node may still be or
    go, to the smallest id nothing holds, and the scan finds it there."""
    simulation, hub, client, stored_id, name = bench
    if hub.has_direct_vela_mc_connection():
        pytest.skip("a lone link has no gateway")
    gateway_id = hub.get_node_id()[0]
    moving, other = simulation.mock_mc_sims
    moved_by_its_simulation(moving, 6)
    outcome = move_on_a_thread(simulation, hub, lambda: client.push_node_id(4))
    assert last_line(outcome).endswith("- node 2 may still move to 4 - its client follows it when it confirms"), \
        outcome
    client.set_node_id(6)
    reconnect(simulation, hub, client, stored_id)
    moved_by_its_simulation(other, gateway_id)
    found = held(simulation, hub, hub.scan_vela_can)
    assert [entry.id for entry in found] == [b"\x05", b"\x06"]
    assert other.get_configuration().can_bus_id == b"\x05"
    assert moving.get_configuration().can_bus_id == b"\x06"
