"""A restart sent in a client's fault callback, on the hub's reader where no answer can be awaited,
goes: the node is asked where it comes back without the answer being awaited, and the client learns
it before its next call that needs the node. The node takes requests in turn, so it answers from
its old id before it restarts. A node busy with a console routine answers only once the routine is
over: a call meanwhile raises, sending nothing, and a call once the node answered reaches it (on a
lone actuator). Behind a gateway and on a lone actuator whose client has an id, in simulated time
held by the test."""
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import hub_on_mock_group
from test_where_a_moved_node_is import (BENCHES, console_answers, push_can_bus_id, run_until_the_routine_answered,
                                        while_the_simulation_runs)
from waits import eventually

ROUTINE = "measure_flux_linkage 0.1"  # keeps the node busy about 2 simulated seconds
LIMIT_S = 60
UNKNOWN = ("restarted and has not told yet where it comes back: nothing was sent to it - try again once it "
           "answers, or give its client the node's id with set_node_id")


@pytest.fixture(params=BENCHES)
def bench(request):
    group, node, stored, name = BENCHES[request.param]
    with hub_on_mock_group(group) as hub:
        client = v.VelaClientCpp(hub, node) if node else v.VelaClientCpp(hub)
        assert client.connect()
        client.set_node_id(stored)  # a lone client's id names its node too
        simulation = v.get_mock_device(group.split("=", 1)[0]).sim_instance
        yield simulation, hub, client, stored, name


def restart_in_the_fault_callback(simulation, hub, client, busy):
    """Has the client's next fault callback (run for each fed state) restart the node, after a
    console routine sent without waiting when busy; holds the simulation and runs it until the
    callback ran. Returns what the callback's calls gave: None, or their error."""
    outcome = []

    def on_fault(fault):
        if outcome:
            return
        try:
            if busy:
                client.send_ascii_command(ROUTINE, 0)
            client.reboot()
            outcome.append(None)
        except Exception as error:  # the test looks at it
            outcome.append(error)

    client.set_on_fault_callback(on_fault)
    assert client.configure_state_feed(v.hertz(10.0))
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    for _ in range(100):  # 2 simulated seconds; the node feeds every 100 ms
        if outcome:
            break
        simulation.run_for_time(timedelta(milliseconds=20))
        read_everything(simulation, hub)
    assert eventually(lambda: outcome, LIMIT_S), "no fed state called the callback"
    client.set_on_fault_callback(None)
    return outcome[0]


def next_pull_name(held, client, name, node_id):
    assert held(client.pull_name) == name
    return node_id


def next_push_node_id(held, client, name, node_id):
    assert held(lambda: client.push_node_id(9))
    assert client.get_node_id() == b"\x09"
    assert held(client.pull_name) == name
    return 9


def next_restart(held, client, name, node_id):
    held(client.reboot)
    held(lambda: None)  # the restart takes a few simulated milliseconds
    assert held(client.pull_name) == name
    return node_id


# The call after the restart, and where it leaves the node (given where the node came back).
NEXT_CALLS = {"pull_name": next_pull_name, "push_node_id": next_push_node_id, "another restart": next_restart}
# Before the restart: the node on its stored id, or moved to 7 without storing it (it comes back on
# its stored id, away from where its client is).
BEFORE = {"on its stored id": False, "moved to 7 unstored": True}


@pytest.mark.parametrize("moved", BEFORE)
@pytest.mark.parametrize("next_call", NEXT_CALLS)
def test_a_restart_in_the_fault_callback_goes_and_the_client_follows_its_node(bench, moved, next_call):
    simulation, hub, client, stored_id, name = bench
    if BEFORE[moved]:
        push_can_bus_id(client, 7, False)
    assert restart_in_the_fault_callback(simulation, hub, client, busy=False) is None
    for _ in range(50):  # 1 simulated second: the node answers, restarts and starts again
        simulation.run_for_time(timedelta(milliseconds=20))
        read_everything(simulation, hub)

    def held(call):
        return while_the_simulation_runs(simulation, hub, call)

    node_id = NEXT_CALLS[next_call](held, client, name, stored_id)
    assert client.get_node_id() == bytes([node_id])
    assert held(client.pull_configuration).can_bus_id == bytes([node_id])


@pytest.fixture
def lone_bench():
    """On a lone actuator the routine, the question and the restart reach the node in the order sent.
    Behind a gateway the node may take the question before the routine starts: its client then
    follows the node's answer at once, and a call meets the routine where the node comes back."""
    group, _, stored, name = BENCHES["lone"]
    with hub_on_mock_group(group) as hub:
        client = v.VelaClientCpp(hub)
        assert client.connect()
        client.set_node_id(stored)
        yield v.get_mock_device(group.split("=", 1)[0]).sim_instance, hub, client, stored, name


def is_timeout(error):
    """A wait that ended by its time-out, on the simulated clock or by the real-time floor."""
    return isinstance(error, v.TimeoutException) or "failed real-time timeout" in str(error)


@pytest.mark.parametrize("moved", BEFORE)
def test_a_call_before_the_busy_node_told_where_it_comes_back_raises_and_one_after_reaches_it(lone_bench, moved):
    simulation, hub, client, stored_id, name = lone_bench
    if BEFORE[moved]:
        push_can_bus_id(client, 7, False)
    before = client.get_node_id()
    answered = console_answers(hub, before[0])
    assert restart_in_the_fault_callback(simulation, hub, client, busy=True) is None

    def held(call):
        return while_the_simulation_runs(simulation, hub, call)

    sent = hub.get_rx_tx_stats().num_tx_packets
    with pytest.raises(Exception) as raised:
        held(client.pull_name)
    assert is_timeout(raised.value), str(raised.value)
    assert str(raised.value).endswith(f"node {before[0]} {UNKNOWN}"), str(raised.value)
    assert hub.get_rx_tx_stats().num_tx_packets == sent, "nothing was sent to the node"
    assert client.get_node_id() == before
    run_until_the_routine_answered(simulation, hub, before[0], answered)
    for _ in range(50):  # 1 simulated second: the node answers, restarts and starts again
        simulation.run_for_time(timedelta(milliseconds=20))
        read_everything(simulation, hub)
    assert held(client.pull_name) == name
    assert client.get_node_id() == bytes([stored_id])
    assert held(client.pull_configuration).can_bus_id == bytes([stored_id])
