"""The period of a feed that a simulated actuator runs by itself (an earlier client, since
dropped, set it) through fresh clients' transfers. The node waits whole milliseconds between its
states, so a rate worked out from its period may come back as another period. Each case judges
the node's mean period on its states' time stamps, before and after, in simulated time."""
import gc
from datetime import timedelta
from fractions import Fraction

import pytest

import _vela_pybind as v
from fed_states import feed_stamps, mean_period_of, read_everything
from mock_group_hub import hub_on_mock_group, without_heartbeat_watch
from test_where_a_moved_node_is import catch_up_with_the_nodes
from waits import CallOnAThread

BENCHES = {"lone": ("COM_FEED_LONE=VELA_K_110:a", None)}
# The periods judged: enough that the stamps' millisecond, at each end, is well below a
# millisecond's change of the period.
PERIODS = 30


@pytest.fixture(params=BENCHES)
def bench(request):
    group, node = BENCHES[request.param]
    with hub_on_mock_group(group) as hub:
        simulation = v.get_mock_device(group.split("=", 1)[0]).sim_instance
        simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
        yield simulation, hub, node


def stepped(simulation, hub, call):
    """Calls call() on another thread while the held simulation moves 5 ms at a time, so
    that every wait of the call ends on the simulated clock; returns what it returned, or raises
    its error."""
    catch_up_with_the_nodes(simulation, hub)
    caller = CallOnAThread(call)
    for _ in range(12000):  # a minute of simulated time bounds a broken test
        if not caller.is_alive():
            break
        simulation.run_for_time(timedelta(milliseconds=5))
        read_everything(simulation, hub)
    return caller.outcome()


def fresh_client(simulation, hub, node):
    client = v.VelaClientCpp(hub, node) if node else v.VelaClientCpp(hub)
    assert stepped(simulation, hub, client.connect)
    return client


def fed_by_a_dropped_client(simulation, hub, node, hertz):
    client = fresh_client(simulation, hub, node)
    stepped(simulation, hub, lambda: without_heartbeat_watch(client))
    assert stepped(simulation, hub, lambda: client.configure_state_feed(v.hertz(hertz)))
    del client
    gc.collect()


def transfer_after_seen_periods(simulation, hub, client, period_ms, transfer):
    """Runs the held simulation for a few of the node's periods, so the client has seen its states
    at their pace, then makes the transfer."""
    simulation.run_for_time(timedelta(milliseconds=4 * period_ms + 20))
    read_everything(simulation, hub)
    return stepped(simulation, hub, lambda: transfer(client))


def pull(client):
    client.pull_configuration()


def push(client):
    client.push_configuration(client.pull_configuration(True), store_it=False)


def samples(client):
    collected = client.collect_samples(20)
    assert len(collected) == 20, f"{len(collected)} samples of 20"


TRANSFERS = {"pull": pull, "push": push, "sample collection": samples}


def assert_same_period(before, after):
    """Judges two windows' stamps. A stamp is the whole millisecond its state was sent in, so a
    window's span is off by less than a millisecond either way, and its mean period by less than a
    millisecond over its count of periods: a state sent a few microseconds early or late crosses a
    millisecond at either end of either window."""
    periods_before, periods_after = len(before) - 1, len(after) - 1
    # Exact: the worst case meets the bound, which floating point could miss by a rounding.
    mean_before = Fraction((before[-1] - before[0]) % 2**32, periods_before)
    mean_after = Fraction((after[-1] - after[0]) % 2**32, periods_after)
    assert abs(mean_after - mean_before) <= Fraction(1, periods_before) + Fraction(1, periods_after), (
        f"mean period {float(mean_before):.3f} ms over {periods_before} periods before, "
        f"{float(mean_after):.3f} ms over {periods_after} after")


# The rate a dropped client set: the node waits the whole milliseconds of its period, and the
# rate 1000 / period does not always turn back into that wait. Controls: rates that do.
RATES = {
    "75 Hz": 75.0,
    "38 Hz": 38.0,
    "19 Hz": 19.0,
    "9 Hz": 9.0,
    **{f"period {ms} ms": 1000.0 / (ms + 0.5) for ms in (101, 193, 241, 386)},
    "20 Hz (control)": 20.0,
    "30 Hz (control)": 30.0,
    "100 Hz (control)": 100.0,
    "333 Hz (control)": 333.0,
    "1000 Hz (control)": 1000.0,
}


@pytest.mark.parametrize("rate", RATES)
def test_a_pull_leaves_the_nodes_own_feed_at_its_period(bench, rate):
    simulation, hub, node = bench
    fed_by_a_dropped_client(simulation, hub, node, RATES[rate])
    client = fresh_client(simulation, hub, node)
    before = feed_stamps(simulation, hub, client, PERIODS, node)
    transfer_after_seen_periods(simulation, hub, client, mean_period_of(before), pull)
    assert_same_period(before, feed_stamps(simulation, hub, client, PERIODS, node))


# Rates of the node's own feed, through transfers in a row.
RUN_RATES = {"75 Hz": 75.0, "100 Hz": 100.0, "1000 Hz": 1000.0}
TRANSFERS_IN_A_ROW = 10


@pytest.mark.parametrize("transfer", TRANSFERS)
@pytest.mark.parametrize("rate", RUN_RATES)
def test_transfers_in_a_row_by_fresh_clients_leave_the_nodes_own_feed_at_its_period(bench, rate, transfer):
    simulation, hub, node = bench
    fed_by_a_dropped_client(simulation, hub, node, RUN_RATES[rate])
    client = fresh_client(simulation, hub, node)
    before = feed_stamps(simulation, hub, client, PERIODS, node)
    for _ in range(TRANSFERS_IN_A_ROW):
        transfer_after_seen_periods(simulation, hub, client, mean_period_of(before), TRANSFERS[transfer])
        client = None
        gc.collect()
        client = fresh_client(simulation, hub, node)
    assert_same_period(before, feed_stamps(simulation, hub, client, PERIODS, node))
