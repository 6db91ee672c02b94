"""A feed that a lone simulated actuator runs by itself (as its stored configuration or an
earlier client, since dropped, set it) through a new client's transfers: each transfer leaves
the feed as it found it, running at the node's own rate, and a pushed state_feed_freq of 0 leaves
the node silent. The node runs in simulated time; each case counts its states in two
simulated seconds once the calls returned."""
import gc
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_actuator import actuator, connected  # noqa: F401 (actuator is a fixture)
from fed_states import STATE, mean_period_ms, read_everything, states_in_two_seconds
from waits import CallOnAThread


def while_fed(simulation, hub, call):
    """Calls call(), on another thread, at a moment the client has just seen the node's states:
    the simulation holds from before the call, then runs free once the call sent its first
    packet. Returns what the call returned, or raises its error."""
    simulation.run_for_time(timedelta(milliseconds=200))  # held from here on
    read_everything(simulation, hub)
    return called_while_held(simulation, hub, call)


def called_while_held(simulation, hub, call):
    """Calls call(), on another thread, with the simulation held: it moves a millisecond at a
    time until the call sent its first packet (a call may wait for the node's states first),
    then runs free. Returns what the call returned, or raises its error."""
    sent = hub.get_rx_tx_stats().num_tx_packets
    caller = CallOnAThread(call)
    while hub.get_rx_tx_stats().num_tx_packets == sent and caller.is_alive():
        simulation.run_for_time(timedelta(milliseconds=1))
        read_everything(simulation, hub)
    simulation.wait_time(timedelta(0))  # runs free again
    return caller.outcome()


def feeding_by_itself(simulation, hub, setter):
    """Has a client set the node's feed and drops it; the node feeds on, and the simulation runs
    free."""
    client = connected(hub)
    SETTERS[setter][0](client)
    del client
    gc.collect()
    simulation.run_for_time(timedelta(milliseconds=200))
    read_everything(simulation, hub)
    simulation.wait_time(timedelta(0))  # runs free again


def push_feed_rate(client, hertz, store_it):
    conf = client.pull_configuration()
    conf.state_feed_freq = v.hertz(hertz)
    client.push_configuration(conf, store_it=store_it)


# How an earlier client left the node feeding, and the states the node then sends in 2 s.
SETTERS = {
    "its stored configuration at 20 Hz": (lambda client: push_feed_rate(client, 20.0, True), 40),
    "a dropped client at 100 Hz": (lambda client: client.configure_state_feed(v.hertz(100.0)), 200),
}

TRANSFERS = {
    "pull": lambda client: client.pull_configuration(),
    "samples": lambda client: client.collect_samples(20),
    "samples without waiting": lambda client: client.collect_samples_async(num_samples=20).get(),
    "push of the stored configuration": lambda client: client.push_configuration(client.pull_configuration(True),
                                                                                 store_it=False),
}


@pytest.mark.parametrize("transfer", TRANSFERS)
@pytest.mark.parametrize("setter", SETTERS)
def test_a_fresh_clients_transfer_gives_the_nodes_own_feed_back_at_its_rate(actuator, setter, transfer):
    simulation, hub = actuator
    feeding_by_itself(simulation, hub, setter)
    assert states_in_two_seconds(simulation, hub) == SETTERS[setter][1], "the node's own feed before"
    simulation.wait_time(timedelta(0))
    client = connected(hub)
    while_fed(simulation, hub, lambda: TRANSFERS[transfer](client))
    assert states_in_two_seconds(simulation, hub) == SETTERS[setter][1]


# A dropped client left the node feeding at this rate (its configured one stays as it was).
DROPPED_FEEDS = {"20 Hz": 20.0, "100 Hz": 100.0}
# The periods over which the node's period is judged on its states' stamps.
JUDGED_PERIODS = 30
# The states of the node's feed that a fresh client has seen when it pulls.
FIRST_STATES = {"after one state": 1, "after two states": 2}


def held_until_seen(simulation, hub, count):
    """Runs the held simulation a millisecond at a time until the host got `count` more states."""
    before = hub.received_stats().get(STATE, 0)
    while hub.received_stats().get(STATE, 0) < before + count:
        simulation.run_for_time(timedelta(milliseconds=1))
        read_everything(simulation, hub)


@pytest.mark.parametrize("seen", FIRST_STATES)
@pytest.mark.parametrize("rate", DROPPED_FEEDS)
def test_a_pull_right_after_connect_gives_the_nodes_own_feed_back_at_its_rate(actuator, rate, seen):
    simulation, hub = actuator
    hertz = DROPPED_FEEDS[rate]
    dropped = connected(hub)
    assert dropped.configure_state_feed(v.hertz(hertz))
    del dropped
    gc.collect()
    simulation.run_for_time(timedelta(milliseconds=200))  # held from here on
    read_everything(simulation, hub)
    client = connected(hub)
    held_until_seen(simulation, hub, FIRST_STATES[seen])
    called_while_held(simulation, hub, client.pull_configuration)
    period = mean_period_ms(simulation, hub, client, JUDGED_PERIODS)
    # A stamp is a whole millisecond at each end of the window.
    assert abs(period - 1000.0 / hertz) <= 1.0 / JUDGED_PERIODS, f"mean period {period} ms"


# Whether the new client pulls the node's configuration before it pushes its own.
PULLS_FIRST = {"fresh": False, "pulled first": True}
RUNS = 30


@pytest.mark.parametrize("client_kind", PULLS_FIRST)
def test_a_pushed_zero_rate_leaves_a_node_that_fed_by_itself_silent(actuator, client_kind):
    simulation, hub = actuator
    saved = v.vela_mc_conf_t()
    for run in range(RUNS):
        feeding_by_itself(simulation, hub, "its stored configuration at 20 Hz")
        if run == 0:
            saved = connected(hub).pull_configuration()
            saved.state_feed_freq = v.hertz(0.0)
            gc.collect()
        client = connected(hub)
        if PULLS_FIRST[client_kind]:
            client.pull_configuration()
        while_fed(simulation, hub, lambda: client.push_configuration(saved, store_it=False))
        assert client.pull_configuration().state_feed_freq == v.hertz(0.0)
        states = states_in_two_seconds(simulation, hub)
        assert states == 0, f"run {run}: {states} states in 2 s after a pushed rate of 0"
        simulation.wait_time(timedelta(0))
        del client
        gc.collect()
