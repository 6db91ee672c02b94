"""The mock serial ports from Python: registering specifications, the registry's look-ups and
snapshots, the gateway with its attached motor controllers, and the errors for bad
specifications and unknown ports, and the interpreter's exit with devices and clients busy."""
import datetime
import gc
import subprocess
import sys
import threading
import time

import pytest

import _vela_pybind as v
from fresh_interpreter import environment


@pytest.fixture(autouse=True)
def empty_registry():
    v.clear_mock_devices()
    yield
    v.clear_mock_devices()
    gc.collect()


def test_module_attributes_and_docstrings():
    assert v.mock_group_syntax == "port_name[=[model[:name]][+[model[:name]]]*]"
    assert v.mock_group_example == "COM_MOCK=VELA_GW:gateway_1+VELA_K_330:actuator_1+VELA_T_220:actuator_2"
    assert v.register_mock_device.__doc__ == (
        "register_mock_device(port_spec: str, track_real_time: bool = True, connection_type: "
        "_vela_pybind.ConnectionType = <ConnectionType.USB: 0>) -> vela::MockDeviceHandle\n\n"
        "creates a mock vela instance\n")
    assert v.clear_mock_devices.__doc__.endswith("\n\nunregister all mock devices\n")
    assert v.mock_device_state.__doc__ == "mock_device_state() -> str\n\nmock device state description\n"
    assert v.list_mock_ports.__doc__ == "list_mock_ports() -> list[str]\n\na list of active mock port names\n"
    assert v.get_mock_device.__doc__ == "get_mock_device(arg0: str) -> _vela_pybind.MockDeviceHandle\n"
    assert v.get_mock_actuator.__doc__ == "get_mock_actuator(arg0: str) -> _vela_pybind.VelaMCSim\n"
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        v.MockDeviceHandle()
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        v.VelaGatewaySim()


def test_a_bare_port_name_registers_the_default_group():
    handle = v.register_mock_device("COM_T", track_real_time=False)
    assert handle.port_name == "COM_T"
    assert handle.in_use is False
    assert handle.connection_type == v.ConnectionType.USB
    gateway = handle.sim_instance
    assert isinstance(gateway, v.VelaGatewaySim)
    assert gateway.description() == "vela_gw: gateway_1 + vela_mc: Vela#1"
    assert [sim.name for sim in gateway.mock_mc_sims] == ["Vela#1"]
    assert v.mock_device_state() == "COM_T = vela_gw: gateway_1 + vela_mc: Vela#1\n"
    assert v.list_mock_ports() == ["COM_T"]
    assert v.is_mock_port("COM_T") and not v.is_mock_port("COM_T ")


def test_the_example_group_and_its_look_ups():
    v.register_mock_device(v.mock_group_example, track_real_time=False)
    gateway = v.get_mock_device("COM_MOCK").sim_instance
    assert gateway is v.get_mock_device("COM_MOCK").sim_instance  # one Python object per simulation
    assert gateway.description() == "vela_gw: gateway_1 + vela_mc: actuator_1 + vela_mc: actuator_2"
    controllers = gateway.mock_mc_sims
    assert [type(sim) for sim in controllers] == [v.VelaMCSim, v.VelaMCSim]
    assert controllers is not gateway.mock_mc_sims
    assert gateway.mock_mc_sims[1] is controllers[1]
    assert v.get_mock_actuator("COM_MOCK") is None  # a gateway is not an actuator


def test_a_controller_runs_for_a_time_while_its_gateway_is_paused():
    v.register_mock_device(v.mock_group_example, track_real_time=False)
    gateway = v.get_mock_device("COM_MOCK").sim_instance
    gateway.run_for_time(datetime.timedelta(milliseconds=1))
    assert gateway.is_paused()
    controller = gateway.mock_mc_sims[0]
    start = controller.simulated_time()
    # Their clocks are coupled: the controller gives up waiting for its paused gateway once,
    # after a bounded real time, not at every step of its run.
    run = threading.Thread(target=controller.run_for_time,
                           args=(datetime.timedelta(milliseconds=50),), daemon=True)
    run.start()
    run.join(timeout=60)
    assert not run.is_alive(), "run_for_time next to a paused gateway did not return"
    assert controller.simulated_time() - start >= datetime.timedelta(milliseconds=50)
    assert gateway.is_paused()
    gateway.run_for_time(datetime.timedelta(milliseconds=1))  # the gateway goes on as well


def test_a_single_controller_is_an_actuator():
    handle = v.register_mock_device("COM_A=VELA_K_330:a", track_real_time=False,
                                    connection_type=v.ConnectionType.UART)
    actuator = v.get_mock_actuator("COM_A")
    assert isinstance(actuator, v.VelaMCSim) and actuator is handle.sim_instance
    assert actuator.description() == "vela_mc: a"
    assert v.get_mock_device("COM_A").connection_type == v.ConnectionType.UART


def test_the_registry_as_a_dict_of_snapshots():
    v.register_mock_device("P1=VELA_T_220:a", track_real_time=False)
    v.register_mock_device("P2=VELA_T_220:b", track_real_time=False)
    registry = v.mock_device_registry()
    assert sorted(registry) == ["P1", "P2"]
    assert all(isinstance(entry, v.MockDeviceHandle) for entry in registry.values())
    assert registry["P2"].sim_instance.name == "b"
    v.unregister_mock_device("P1")
    assert sorted(v.mock_device_registry()) == ["P2"]
    assert registry["P1"].sim_instance.name == "a"  # the snapshot keeps its simulation


def test_a_handle_keeps_its_simulation_after_the_registry_dropped_it():
    handle = v.register_mock_device("P=VELA_T_220:a", track_real_time=False)
    v.clear_mock_devices()
    assert v.list_mock_ports() == [] and v.mock_device_registry() == {}
    simulation = handle.sim_instance
    assert simulation.description() == "vela_mc: a"
    simulation.run_for_time(0.001)  # still runs: the handle shares it


@pytest.mark.parametrize("call,error,message", [
    (lambda: v.get_mock_device("unknown"), IndexError, "^_Map_base::at$"),
    (lambda: v.get_mock_actuator("unknown"), IndexError, "^_Map_base::at$"),
    (lambda: v.unregister_mock_device("unknown"), RuntimeError, "unknown not registered"),
    (lambda: v.register_mock_device("P=VELA_GW:g"), RuntimeError, "Unknown motor type for"),
    (lambda: v.register_mock_device("P=NOPE:g"), RuntimeError, "NOPE"),
    (lambda: v.register_mock_device(port_spec=5), TypeError, "incompatible function arguments"),
    (lambda: v.is_mock_port(port="P"), TypeError, "incompatible function arguments"),
], ids=["get unknown", "actuator unknown", "unregister unknown", "gateway model as controller", "unknown model",
        "spec not a text", "keyword of a positional"])
def test_errors_for_bad_specifications_and_ports(call, error, message):
    with pytest.raises(error, match=message):
        call()
    assert v.list_mock_ports() == []


def test_a_gateway_group_over_can_is_refused_leaving_the_registry_as_it_was():
    # The gateway's CAN link is its group's bus to the controllers, not a link to the host.
    kept = v.register_mock_device("P=VELA_T_220:a", track_real_time=False)
    kept_sim = kept.sim_instance
    for spec in ("P=VELA_GW:g+VELA_K_110:m", "Q=VELA_GW:g+VELA_K_110:m", "Q"):
        with pytest.raises(RuntimeError, match="connection type CAN cannot reach the gateway of mock port "
                                               "[PQ]: its CAN link is the bus to its motor controllers"):
            v.register_mock_device(spec, track_real_time=False, connection_type=v.ConnectionType.CAN)
        assert v.list_mock_ports() == ["P"]
        assert v.get_mock_device("P").sim_instance is kept_sim
        assert v.get_mock_device("P").connection_type == v.ConnectionType.USB
    # The same group over USB registers and its gateway reaches both controllers.
    v.register_mock_device("Q=VELA_GW:g+VELA_K_110:m+VELA_T_220:n", track_real_time=False)
    hub = v.VelaSerialHub("Q")
    assert hub.connect()
    try:
        assert [node.id for node in hub.scan_vela_can()] == [b"\x02", b"\x03"]
    finally:
        hub.disconnect(True)


def test_unregister_takes_a_whole_specification():
    v.register_mock_device("P=VELA_T_220:a", track_real_time=False)
    v.unregister_mock_device("P=VELA_T_220:a")
    assert not v.is_mock_port("P")


# Each script leaves native threads busy when it ends, on running mock devices with a connected
# client; its last line prints the time at which it ended.
EXIT_SCRIPT_START = """
import threading
import time
import _vela_pybind as v
v.register_mock_device(v.mock_group_example, track_real_time=False)
gateway = v.get_mock_device("COM_MOCK").sim_instance
# The controllers' clocks are coupled with the gateway's: its run runs them.
start = gateway.simulated_time()
gateway.run_for_time(1.0)
assert (gateway.simulated_time() - start).total_seconds() >= 1.0
assert all(controller.simulated_time() > start for controller in gateway.mock_mc_sims)
actuator = v.register_mock_device("COM_A=VELA_T_220:a", track_real_time=False).sim_instance
actuator.wait_time(1.0)  # and lets it run on for the client
hub = v.VelaSerialHub("COM_A")
assert hub.connect()
client = v.VelaClientCpp(hub)
assert client.connect()
"""

EXIT_SCRIPT_ENDS = {
    # Every fed state calls the callback, whose work keeps the reader behind the unpaced feed:
    # the reader is still calling it while the interpreter ends.
    "fault callback on the state feed": """
calls = threading.Semaphore(0)
def on_fault(fault):
    time.sleep(0.01)
    calls.release()
client.set_on_fault_callback(on_fault)
assert client.configure_state_feed(v.hertz(50.0))
for _ in range(20):
    assert calls.acquire(timeout=60)
""",
    "daemon thread looping client calls": """
calls = threading.Semaphore(0)
def loop():
    while True:
        try:
            client.stop(0.1)
        except Exception:
            pass
        calls.release()
threading.Thread(target=loop, daemon=True).start()
for _ in range(3):
    assert calls.acquire(timeout=60)
""",
    # More samples than the unpaced controller sends before the script ends.
    "pending asynchronous call": """
pending = client.collect_samples_async(30000, 1)
""",
}


@pytest.mark.parametrize("end", EXIT_SCRIPT_ENDS.values(), ids=EXIT_SCRIPT_ENDS.keys())
def test_the_interpreter_exits_cleanly_and_promptly(end):
    script = EXIT_SCRIPT_START + end + 'print("ended at", time.monotonic(), flush=True)\n'
    result = subprocess.run([sys.executable, "-X", "dev", "-c", script], env=environment(), capture_output=True,
                            encoding="utf-8", timeout=300)
    exited = time.monotonic()
    assert result.returncode == 0, result.stderr
    assert "FATAL" not in result.stderr and "terminate" not in result.stderr, result.stderr
    words = result.stdout.split()
    assert words[:2] == ["ended", "at"], result.stdout
    # A hang guard, far below the 10 s real-time floor of a wait that nothing ends.
    assert exited - float(words[2]) < 6.0
