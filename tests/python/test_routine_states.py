"""The state of an actuator while a console routine turns its motor: the routine holds the link
thread that would answer a state request, and no feed of the host's runs, yet every way of
reading the state shows the speed the motor turns at. Those states are no feed of the host's
either: a call that suspends the feed right after the routine leaves the feed as the host set
it. The simulation is held at a point of the routine, so nothing depends on how fast the
machine runs."""
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_states import read_everything, states_in_two_seconds
from waits import eventually

PORT = "COM_K"
CONSOLE = ord(v.VelaPacketID.AsciiProtocol.value)
STEP = timedelta(milliseconds=20)


@pytest.fixture
def actuator():
    v.clear_mock_devices()
    simulation = v.register_mock_device(PORT + "=VELA_K_110", track_real_time=False).sim_instance
    client = v.VelaClientCpp(v.VelaSerialHub(PORT))
    assert client.connect()
    try:
        yield simulation, client
    finally:
        client.disconnect(True)
        v.clear_mock_devices()


def sent_from_a_thread(client, request):
    """Starts the request on a thread of its own once the simulation holds; returns the thread
    and the list that receives its outcome, a result or an error, once the request is sent."""
    hub = client.get_vela_hub()
    sent = hub.get_rx_tx_stats().num_tx_packets
    outcome = []

    def run():
        try:
            outcome.append(request())
        except Exception as error:  # the test shows it
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent), "the request was not sent"
    return thread, outcome


def ended(thread):
    thread.join(60)
    return not thread.is_alive()


def pulled_speed(simulation, client):
    """A pull: it waits behind the routine, so the simulation runs on while it waits."""
    pulling, outcome = sent_from_a_thread(client, lambda: client.pull_state().speed)
    simulation.run_for_time(timedelta(milliseconds=100))
    assert ended(pulling), "the pull did not end"
    return outcome[0]


def latest_speed(simulation, client):
    """The client's latest state, once it is the last one the device sent."""
    sent = simulation.get_latest_state().timestamp
    assert eventually(lambda: client.get_latest_state().timestamp == sent), "the last state sent did not come in"
    return client.get_latest_state().speed


READINGS = {
    "the client's latest state": latest_speed,
    "a pulled state": pulled_speed,
    "the simulation's own state": lambda simulation, client: simulation.get_latest_state().speed,
}


@pytest.mark.parametrize("reading", READINGS)
def test_the_speed_of_a_motor_that_a_console_routine_turns(actuator, reading):
    simulation, client = actuator
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    routine, replies = sent_from_a_thread(client, lambda: client.send_ascii_command("measure_flux_linkage 0.1", 30))
    # Six tenths into the duty ramp: the motor turns at about 110 rpm.
    simulation.run_for_time(timedelta(milliseconds=600))
    speed = READINGS[reading](simulation, client)
    simulation.wait_time(timedelta(0))  # runs free again
    assert ended(routine), "the routine did not end"
    assert isinstance(speed, v.revolutions_per_minute), f"no state: {speed!r}"
    assert 50 < float(speed) < 200, f"speed {speed} while the routine turns the motor"
    assert replies[0][0].startswith("Flux linkage: ")


def run_until_answered(simulation, hub):
    """Runs the held simulation a step at a time until the routine's answer came, and holds it:
    the routine's last state is then at most two steps old, within the 100 ms in which a state
    shows a running feed."""
    answered = hub.received_stats().get(CONSOLE, 0)
    for _ in range(500):  # 10 simulated seconds; the routine takes about 2
        simulation.run_for_time(STEP)
        read_everything(simulation, hub)
        if hub.received_stats().get(CONSOLE, 0) > answered:
            return
    pytest.fail("the routine did not answer")


# Every call that suspends the feed while it runs, and the change of nothing but the mask
# (-1 Hz), which resends the client's rate when the feed counts as running. Pushes send back
# what a pull before the routine read.
SUSPENDING_CALLS = {
    "pull_configuration": lambda client, conf: client.pull_configuration(),
    "push_configuration": lambda client, conf: client.push_configuration(conf, store_it=False),
    "collect_samples": lambda client, conf: client.collect_samples(100, 1),
    "pull_speed_pid": lambda client, conf: client.pull_speed_pid(),
    "push_speed_pid": lambda client, conf: client.push_speed_pid(conf.speed_kp, conf.speed_ki, conf.speed_kd),
    "pull_position_pid": lambda client, conf: client.pull_position_pid(),
    "push_position_pid": lambda client, conf: client.push_position_pid(
        conf.position_kp, conf.position_ki, conf.position_kd),
    "pull_max_current": lambda client, conf: client.pull_max_current(),
    "push_max_current": lambda client, conf: client.push_max_current(conf.phase_current_max),
    "configure_state_feed(-1 Hz)": lambda client, conf: client.configure_state_feed(v.hertz(-1.0)),
}

# The feed the user set, and the states it sends in two seconds; a client that never set it
# starts none.
SET_FEEDS = {"off": (0.0, 0), "at 10 Hz": (10.0, 20)}
FEEDS = {**SET_FEEDS, "never set": (None, 0)}


@pytest.mark.parametrize("feed", FEEDS)
@pytest.mark.parametrize("call", SUSPENDING_CALLS)
def test_a_call_that_suspends_the_feed_right_after_a_routine_leaves_the_feed_as_the_user_set_it(actuator, call, feed):
    simulation, client = actuator
    hub = client.get_vela_hub()
    hertz, states = FEEDS[feed]
    if hertz is not None:
        assert client.configure_state_feed(v.hertz(hertz))
    conf = client.pull_configuration()
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    # Not awaited: the answer's wait would end in real time while the steps go slowly.
    client.send_ascii_command("measure_flux_linkage 0.1", 0)
    run_until_answered(simulation, hub)
    if not hertz:
        assert client.is_state_feed_active(), "the routine fed no recent state"
    suspending, outcome = sent_from_a_thread(client, lambda: SUSPENDING_CALLS[call](client, conf))
    simulation.wait_time(timedelta(0))  # runs free again
    assert ended(suspending), "the call did not end"
    assert not isinstance(outcome[0], Exception), outcome[0]
    sent = states_in_two_seconds(simulation, hub)
    assert sent == states, f"{sent} states in 2 s after the routine and {call}, with the feed {feed}"


@pytest.mark.parametrize("feed", SET_FEEDS)
def test_a_configuration_pushed_back_leaves_the_feed_as_the_user_set_it(actuator, feed):
    """The node starts its feed for a pushed state_feed_freq only when the rate differs from
    the one its configuration has: a configuration pushed back unchanged starts nothing, so
    a pull after a routine must not take the routine's states for a feed to resume."""
    simulation, client = actuator
    hub = client.get_vela_hub()
    hertz, states = SET_FEEDS[feed]
    conf = client.pull_configuration()
    conf.state_feed_freq = v.hertz(10.0)
    client.push_configuration(conf, store_it=False)
    assert client.configure_state_feed(v.hertz(hertz))
    conf = client.pull_configuration()
    conf.phase_current_max = v.amperes(float(conf.phase_current_max) - 1.0)
    client.push_configuration(conf, store_it=False)
    simulation.run_for_time(timedelta(milliseconds=1))  # held from here on
    client.send_ascii_command("measure_flux_linkage 0.1", 0)
    run_until_answered(simulation, hub)
    pulling, outcome = sent_from_a_thread(client, client.pull_configuration)
    simulation.wait_time(timedelta(0))  # runs free again
    assert ended(pulling), "the pull did not end"
    assert not isinstance(outcome[0], Exception), outcome[0]
    sent = states_in_two_seconds(simulation, hub)
    assert sent == states, f"{sent} states in 2 s after the pushed-back configuration, with the feed {feed}"
