"""A client follows its node wherever a move of its id and what comes after it take the node, so
that no road leaves the client on an id where no node answers: after a move that was not stored
and a restart, the node is back on its stored id; after a move whose confirmation did not come in
time, because a console routine kept the node busy, the node moves once it is free. Each case runs
behind a gateway and on a lone actuator (where the client's id names the node it talks to), in
simulated time, beside control rows whose node ends where the client already is."""
from datetime import timedelta
import threading

import pytest

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import hub_on_mock_group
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


# The moves before the reboot, and whether the node comes back on its stored id (else on 7, the
# id it was moved to and stored). The client comes back with it to the id it had before the
# move: on a lone actuator the unassigned id 255, with which it reaches the node on its port.
MOVES_THEN_A_REBOOT = {
    "an unstored push": (unstored, True),
    "two unstored pushes": (unstored_twice, True),
    "a stored push (control)": (stored, False),
    "an unstored push then persisted (control)": (unstored_then_persisted, False),
    "push_node_id (control)": (by_push_node_id, False),
}


@pytest.mark.parametrize("moves", MOVES_THEN_A_REBOOT)
def test_after_a_reboot_the_client_is_where_the_node_restarted(bench, moves):
    simulation, hub, client, stored_id, name = bench
    move, back_on_stored_id = MOVES_THEN_A_REBOOT[moves]
    before = client.get_node_id()
    move(client, stored_id)
    assert client.pull_name() == name
    client.reboot()
    simulation.sleep_for(1.0)  # the restart takes a few simulated milliseconds
    node_id = stored_id if back_on_stored_id else 7
    expected = before if back_on_stored_id else b"\x07"
    assert client.get_node_id() == expected, f"the client stayed on {client.get_node_id()!r}"
    assert client.pull_name() == name
    assert client.pull_configuration().can_bus_id == bytes([node_id])
    if not hub.has_direct_vela_mc_connection():
        assert sorted(node.id for node in hub.scan_vela_can()) == sorted([bytes([node_id]), b"\x03"])
        assert client.get_node_id() == expected


def console_answers(hub, node):
    """The console answers of the node from its id."""
    key = CONSOLE if hub.has_direct_vela_mc_connection() else node << 8 | CONSOLE
    return hub.received_stats().get(key, 0)


def push_node_id_on_a_thread(simulation, hub, client, busy):
    """Holds the simulation, has the node run a console routine of about 2 s first when busy,
    then pushes node id 7 on a thread while the simulation runs 600 ms, past the push's 500 ms
    time-out and within the routine. Returns the outcome: a result or an error."""
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    if busy:
        client.send_ascii_command("measure_flux_linkage 0.1", 0)
        simulation.run_for_time(timedelta(milliseconds=100))
    outcome = []

    def push():
        try:
            outcome.append(client.push_node_id(7))
        except Exception as error:  # the test looks at it
            outcome.append(error)

    sent = hub.get_rx_tx_stats().num_tx_packets
    pushing = threading.Thread(target=push)
    pushing.start()
    assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent, LIMIT_S), "the push sent nothing"
    for _ in range(30):
        simulation.run_for_time(timedelta(milliseconds=20))
        read_everything(simulation, hub)
    pushing.join(LIMIT_S)
    assert not pushing.is_alive(), "the push did not end"
    return outcome[0]


def run_until_the_routine_answered(simulation, hub, node, answered):
    for _ in range(500):  # 10 simulated seconds; the routine takes about 2
        read_everything(simulation, hub)
        if console_answers(hub, node) > answered:
            return
        simulation.run_for_time(timedelta(milliseconds=20))
    pytest.fail("the routine did not answer")


@pytest.mark.parametrize("busy", [True, False], ids=["busy node", "idle node (control)"])
def test_after_a_node_id_push_the_client_is_where_the_node_went(bench, busy):
    simulation, hub, client, stored_id, name = bench
    client.set_node_id(stored_id)  # a lone client names its node too
    answered = console_answers(hub, stored_id)
    outcome = push_node_id_on_a_thread(simulation, hub, client, busy)
    if busy:
        # The wait ends by the simulated time-out, or by its real-time floor when the machine
        # runs the simulation slowly: both report that the node may still move.
        assert isinstance(outcome, v.TimeoutException) or "failed real-time timeout" in str(outcome), outcome
        assert str(outcome).endswith(f"- node {stored_id} may still move to 7 - its client follows it when it "
                                     "confirms"), str(outcome)
        run_until_the_routine_answered(simulation, hub, stored_id, answered)
    else:
        assert outcome is True
    simulation.run_for_time(timedelta(milliseconds=200))  # the node takes the move after the routine
    read_everything(simulation, hub)
    assert eventually(lambda: client.get_node_id() == b"\x07", LIMIT_S), \
        f"the client stayed on {client.get_node_id()!r}"
    simulation.wait_time(timedelta(0))  # runs free again
    assert client.pull_name() == name
    assert client.pull_configuration(True).can_bus_id == b"\x07"
    if not hub.has_direct_vela_mc_connection():
        assert [node.id for node in hub.scan_vela_can()] == [b"\x03", b"\x07"]
        assert client.get_node_id() == b"\x07"
