"""A node kept busy by a console routine through a scan answers the scan once it is free, after
the scan ended, and before it answers anything asked since. That late answer can come while a
move of the node waits for its answer, a scan answer too, or during the next scan: the move takes
the node's own answer, the scan finds each node once, and the client follows its node. Behind a
gateway, in simulated time: the routine is timed first, then run again through a scan, and the
next call is asked shortly before the routine ends. Each step checks by the routine's answer that
the node was busy through the scan, still busy when the call was asked, and free again within
the call's wait."""
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import hub_on_mock_group
from test_where_a_moved_node_is import (console_answers, move_on_a_thread, run_until_the_routine_answered,
                                        start_a_routine, while_the_simulation_runs)

GROUP = "COM_IDS_LATE_SCAN=VELA_GW:gw+VELA_K_110:a2+VELA_T_220:a3"
MOVING, BESIDE, NEW = 2, 3, 7


def routine_length(simulation, hub, client, node):
    answered = console_answers(hub, node)
    start = simulation.simulated_time()
    start_a_routine(simulation, client)
    run_until_the_routine_answered(simulation, hub, node, answered)
    return simulation.simulated_time() - start


def run_until(simulation, hub, time):
    while simulation.simulated_time() < time:
        simulation.run_for_time(timedelta(milliseconds=20))
        read_everything(simulation, hub)


@pytest.fixture
def bench():
    """A gateway with two nodes, a client on the first, and the length of its node's console routine."""
    with hub_on_mock_group(GROUP) as hub:
        client = v.VelaClientCpp(hub, MOVING)
        assert client.connect()
        simulation = v.get_mock_device(GROUP.split("=", 1)[0]).sim_instance
        yield hub, client, simulation, routine_length(simulation, hub, client, MOVING)


def scan(simulation, hub):
    """The ids a scan found, its request written before the simulation runs on."""
    return while_the_simulation_runs(simulation, hub, lambda: sorted(node.id for node in hub.scan_vela_can()),
                                     from_its_request=True)


def a_scan_the_busy_node_misses(simulation, hub, client):
    """Starts the node's routine and scans while it runs; returns when the routine started, and
    the count of the node's console answers before the routine's."""
    answered = console_answers(hub, MOVING)
    start = simulation.simulated_time()
    start_a_routine(simulation, client)
    scanned = scan(simulation, hub)
    assert console_answers(hub, MOVING) == answered, "the routine was over before the scan ended"
    assert scanned == [bytes([BESIDE])], "the busy node answered the scan in time"
    return start, answered


def run_until_shortly_before_the_routine_ends(simulation, hub, start, length, lead_ms, answered):
    run_until(simulation, hub, start + length - timedelta(milliseconds=lead_ms))
    assert console_answers(hub, MOVING) == answered, "the routine was over before the call"


def free_within_the_call(hub, answered):
    assert console_answers(hub, MOVING) > answered, "the routine did not end within the call"


# How long before the node's routine ends the next call is asked: the node is free again within
# the call's wait (500 ms for a move's answer, the scan's quiet 500 ms).
LEADS_MS = [100, 400]


@pytest.mark.parametrize("lead_ms", LEADS_MS)
def test_a_late_scan_answer_is_no_answer_to_a_move(bench, lead_ms):
    hub, client, simulation, length = bench
    start, answered = a_scan_the_busy_node_misses(simulation, hub, client)
    run_until_shortly_before_the_routine_ends(simulation, hub, start, length, lead_ms, answered)
    assert move_on_a_thread(simulation, hub, lambda: client.push_node_id(NEW)) is True
    free_within_the_call(hub, answered)
    assert client.get_node_id() == bytes([NEW])
    assert simulation.mock_mc_sims[0].get_configuration().can_bus_id == bytes([NEW])
    assert while_the_simulation_runs(simulation, hub, client.pull_name) == "a2"


def nothing(simulation, hub, client):
    return MOVING


def a_kept_move(simulation, hub, client):
    outcome = move_on_a_thread(simulation, hub, lambda: client.push_node_id(NEW))
    assert str(outcome).endswith(f"node {MOVING} may still move to {NEW} - its client follows it when it confirms")
    return NEW


@pytest.mark.parametrize("lead_ms", LEADS_MS)
@pytest.mark.parametrize("meanwhile", [nothing, a_kept_move], ids=["nothing", "a kept move"])
def test_a_scan_after_one_a_busy_node_missed_finds_each_node_once(bench, meanwhile, lead_ms):
    hub, client, simulation, length = bench
    start, answered = a_scan_the_busy_node_misses(simulation, hub, client)
    node_id = meanwhile(simulation, hub, client)
    run_until_shortly_before_the_routine_ends(simulation, hub, start, length, lead_ms, answered)
    scanned = scan(simulation, hub)
    free_within_the_call(hub, answered)
    assert scanned == sorted([bytes([node_id]), bytes([BESIDE])])
    assert client.get_node_id() == bytes([node_id])
    assert while_the_simulation_runs(simulation, hub, client.pull_name) == "a2"
