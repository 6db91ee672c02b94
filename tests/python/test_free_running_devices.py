"""Simulated devices that run free, without real-time pacing, while every core of the machine is
busy: such a simulation runs through tens of simulated milliseconds per real millisecond, so a
host thread that waits a few milliseconds for a core lets a whole time-out pass on the simulated
clock. A time-out still means that the device did not answer within that much simulated time
after the request reached it: the host judges it only by a pass of its reader that began after
the time-out, which has read everything the device sent by then."""
import re
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta

import pytest

import _vela_pybind as v
from busy_cores import busy_cores
from fresh_interpreter import environment
from waits import eventually, run_to_the_end

# A fresh interpreter: its first exchange starts the transport's threads while the actuator runs
# free (wait_time runs the simulation, then lets it run on).
CONNECT_AT_ONCE = """
import _vela_pybind as v
actuator = v.register_mock_device("COM_A=VELA_T_220:a", track_real_time=False).sim_instance
actuator.wait_time(1.0)
hub = v.VelaSerialHub("COM_A")
try:
    print("connected" if hub.connect() else "not connected")
except Exception as error:
    print(type(error).__name__, error)
hub.disconnect(True)
v.clear_mock_devices()
"""


def connect_in_a_fresh_interpreter(_):
    result = subprocess.run([sys.executable, "-c", CONNECT_AT_ONCE], env=environment(), capture_output=True,
                            encoding="utf-8", timeout=300)
    lines = result.stdout.splitlines()
    return lines[-1] if lines else f"exit code {result.returncode}: {result.stderr[-500:]}"


def test_fresh_interpreters_connect_at_once_to_a_free_running_actuator_on_a_busy_machine():
    with busy_cores(), ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(connect_in_a_fresh_interpreter, range(24)))
    assert [outcome for outcome in outcomes if outcome != "connected"] == []


def pull_error(client):
    """The error of a pull of the maximal current, or None."""
    try:
        client.pull_max_current()
    except Exception as error:  # the test checks its type
        return error
    return None


def test_a_device_that_does_not_answer_in_time_still_times_out_in_simulated_time_on_a_busy_machine():
    v.clear_mock_devices()
    actuator = v.register_mock_device("COM_A=VELA_T_220:a", track_real_time=False).sim_instance
    client = v.VelaClientCpp(v.VelaSerialHub("COM_A"))
    try:
        with busy_cores():
            assert client.connect()
            # Both requests reach the controller while it holds still, so the pull waits behind
            # the console word, which holds the controller's link thread for a simulated second.
            actuator.run_for_time(timedelta(milliseconds=1))
            hub = client.get_vela_hub()
            client.send_ascii_command("chrono 1", 0)
            sent = hub.get_rx_tx_stats().num_tx_packets
            start = actuator.simulated_time()
            raised = []
            pulling = threading.Thread(target=lambda: raised.append(pull_error(client)))
            pulling.start()
            assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent), "the pull was not sent"
            # Past the pull's time-out and short of the end of the console word: then still.
            actuator.run_for_time(timedelta(milliseconds=500))
            pulling.join(60)
            assert not pulling.is_alive(), "the pull did not end"
            waited = actuator.simulated_time() - start
            actuator.wait_time(timedelta(0))  # runs free again
        assert [type(error) for error in raised] == [v.TimeoutException]
        assert re.search(r"timed out waiting for \w+ after \d+ms", str(raised[0]))
        timeout = int(re.search(r"after (\d+)ms", str(raised[0])).group(1))
        assert waited >= timedelta(milliseconds=timeout)
    finally:
        client.disconnect(True)
        v.clear_mock_devices()


def test_scans_and_pulls_from_two_threads_through_a_free_running_gateway_on_a_busy_machine():
    v.clear_mock_devices()
    group = v.register_mock_device(v.mock_group_example, track_real_time=False).sim_instance
    group.wait_time(0.1)
    hub = v.VelaSerialHub("COM_MOCK")
    errors = []
    scans = []

    def scan():
        for _ in range(10):
            scans.append([node.id for node in hub.scan_vela_can()])

    def pull():
        client = v.VelaClientCpp(hub, 2)
        assert client.connect()
        for _ in range(10):
            assert client.pull_name() == "actuator_1"
            assert client.pull_state().fault == v.FaultType.NoFault
            client.pull_configuration()

    def recording(work):
        def run():
            try:
                work()
            except Exception as error:  # every error of a thread fails the test
                errors.append(f"{work.__name__}: {type(error).__name__}: {error}")
        return threading.Thread(target=run)

    try:
        with busy_cores():
            assert hub.connect()
            assert run_to_the_end([recording(scan), recording(pull)], progress=group.simulated_time)
        assert errors == []
        assert scans == [[b"\x02", b"\x03"]] * 10
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()
