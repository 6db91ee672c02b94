"""The state of an actuator while a console routine turns its motor: the routine holds the link
thread that would answer a state request, and no feed of the host's runs, yet every way of
reading the state shows the speed the motor turns at. The simulation is held at a point of
the routine, so nothing depends on how fast the machine runs."""
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from waits import eventually

PORT = "COM_K"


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
