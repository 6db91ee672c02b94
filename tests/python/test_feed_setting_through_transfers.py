"""The user's state feed through configuration transfers on a lone simulated actuator held in
simulated time: a stored configuration pushed back, a transfer that fails while a console
routine keeps the node busy, and a start made while such a transfer runs. Each counts the node's states in two simulated seconds once the calls returned."""
import gc
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_actuator import actuator, connected  # noqa: F401 (actuator is a fixture)
from fed_states import read_everything, states_in_two_seconds
from waits import eventually

CONSOLE = ord(v.VelaPacketID.AsciiProtocol.value)


# Who set the feed before the stored configuration (whose state_feed_freq is the node's
# configured 0, not the rate it feeds at) is pushed back to the live one, and the states then.
SETTERS = {
    "this client, at 100 Hz": (True, 200),
    # A client gone: the states show a feed the node runs by itself, which resumes at its rate.
    "a client before this one": (False, 200),
}


@pytest.mark.parametrize("setter", SETTERS)
def test_a_stored_configuration_pushed_back_leaves_a_running_feed_running(actuator, setter):
    simulation, hub = actuator
    by_this_client, states = SETTERS[setter]
    client = connected(hub)
    assert client.configure_state_feed(v.hertz(100.0))
    if not by_this_client:
        del client
        gc.collect()
        client = connected(hub)
    simulation.run_for_time(timedelta(milliseconds=200))
    read_everything(simulation, hub)
    simulation.wait_time(timedelta(0))  # runs free again
    conf = client.pull_configuration(True)
    client.push_configuration(conf, store_it=False)
    assert states_in_two_seconds(simulation, hub) == states


def busy_with_a_routine(simulation, client):
    """Holds the simulation and has the node run a console routine of about 2 s, sent without
    waiting; returns the count of console answers before it."""
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    answered = client.get_vela_hub().received_stats().get(CONSOLE, 0)
    client.send_ascii_command("measure_flux_linkage 0.1", 0)
    simulation.run_for_time(timedelta(milliseconds=100))
    return answered


def run_until_the_routine_answered(simulation, hub, answered):
    for _ in range(500):  # 10 simulated seconds; the routine takes about 2
        read_everything(simulation, hub)
        if hub.received_stats().get(CONSOLE, 0) > answered:
            return
        simulation.run_for_time(timedelta(milliseconds=20))
    pytest.fail("the routine did not answer")


def outcome_of(call, outcomes, key):
    def run():
        try:
            outcomes[key] = call()
        except Exception as error:  # the test looks at it
            outcomes[key] = error
    return threading.Thread(target=run)


# While the routine keeps the node busy, a pull times out; the user's feed, set before it or
# started meanwhile on another thread, runs at 10 Hz once the node answers again.
USERS = {
    "set before": lambda client: None,
    "started meanwhile": lambda client: client.configure_state_feed(v.hertz(10.0)),
}


@pytest.mark.parametrize("user", USERS)
def test_a_transfer_that_fails_while_the_node_is_busy_gives_the_users_feed_back(actuator, user):
    simulation, hub = actuator
    client = connected(hub)
    assert client.configure_state_feed(v.hertz(10.0 if user == "set before" else 0.0))
    answered = busy_with_a_routine(simulation, client)
    outcomes = {}
    sent = hub.get_rx_tx_stats().num_tx_packets
    pull = outcome_of(client.pull_configuration, outcomes, "pull")
    pull.start()
    assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent), "the pull sent nothing"
    start = outcome_of(lambda: USERS[user](client), outcomes, "start")
    start.start()
    for _ in range(100):  # the waits end on the simulated clock
        if not (pull.is_alive() or start.is_alive()):
            break
        simulation.run_for_time(timedelta(milliseconds=20))
    pull.join(60)
    start.join(60)
    assert not pull.is_alive() and not start.is_alive(), "a call hung"
    assert isinstance(outcomes["pull"], v.TimeoutException), outcomes
    if user == "started meanwhile":
        assert outcomes["start"] is not True, "a start of a feed the node did not acknowledge"
    run_until_the_routine_answered(simulation, hub, answered)
    assert states_in_two_seconds(simulation, hub) == 20
    assert client.get_state_feed_freq() == v.hertz(10.0)
