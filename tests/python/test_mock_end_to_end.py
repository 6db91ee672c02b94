"""The hub and the client against simulated devices behind a mock port: the example group (a
gateway with two motor controllers on its CAN bus) in simulated time, reached as a serial port.
Time-outs count simulated time, which the simulations run through as fast as they can."""
import gc
import threading

import pytest

import _vela_pybind as v

PORT = "COM_MOCK"


@pytest.fixture
def group():
    v.clear_mock_devices()
    handle = v.register_mock_device(v.mock_group_example, track_real_time=False)
    yield handle.sim_instance
    v.clear_mock_devices()
    gc.collect()


@pytest.fixture
def hub(group):
    hub = v.VelaSerialHub(PORT)
    assert hub.connect()
    yield hub
    hub.disconnect(True)


@pytest.fixture
def client(hub):
    client = v.VelaClientCpp(hub, 2)
    assert client.connect()
    return client


def test_the_hub_connects_to_the_gateway_and_holds_the_port(group):
    hub = v.VelaSerialHub(PORT)
    assert hub.connect()
    assert hub.get_connected_app_info().app_type() == "vela_gateway"
    assert not hub.has_direct_vela_mc_connection()
    assert hub.get_node_id() == b"\x01"
    assert v.get_mock_device(PORT).in_use
    hub.disconnect(True)
    assert not v.get_mock_device(PORT).in_use


def test_a_handle_keeps_the_in_use_mark_it_was_copied_with(group):
    before = v.get_mock_device(PORT)
    hub = v.VelaSerialHub(PORT)
    assert hub.connect()
    assert not before.in_use
    assert v.get_mock_device(PORT).in_use
    hub.disconnect(True)


def test_a_device_without_real_time_is_the_hubs_time_source(group, hub):
    assert hub.get_time_source() is group
    assert not group.is_tracking_real_time()


def test_a_bus_scan_finds_both_actuators(hub):
    nodes = hub.scan_vela_can(with_name=True)
    assert [(node.id, node.name) for node in nodes] == [(b"\x02", "actuator_1"), (b"\x03", "actuator_2")]


def test_a_client_on_node_2(client):
    assert client.get_node_id() == b"\x02"
    assert client.get_connected_app_info().app_type() == "vela_mc"
    assert client.pull_name() == "actuator_1"


def test_configuration_round_trips(client):
    assert client.push_max_current(v.amperes(4.5))
    assert client.pull_max_current() == v.amperes(4.5)
    assert client.pull_configuration().phase_current_max == v.amperes(4.5)
    kp, ki, kd = client.pull_speed_pid()
    assert client.push_speed_pid(kp * 2, ki, kd)
    assert client.pull_speed_pid() == pytest.approx((kp * 2, ki, kd))


def test_a_duty_cycle_command_shows_in_the_pulled_state(client):
    assert client.command_dutycycle(0.2, 0.1)
    state = client.pull_state()
    assert state.fault == v.FaultType.NoFault
    assert float(state.dutycycle) > 0.0


def test_samples_blocking_and_asynchronous(client):
    assert len(client.collect_samples(5)) == 5
    assert len(client.collect_samples_async(num_samples=5, step=1).get()) == 5


def test_a_task_holds_its_client(hub):
    # Against a simulation, so that the collection's short reply time-out counts simulated
    # time and a busy machine cannot make it run out.
    client = v.VelaClientCpp(hub, 2)
    assert client.connect()
    future = client.collect_samples_async(2)
    del client
    gc.collect()
    assert len(future.get()) == 2


def test_a_smaller_collection_after_a_larger_one(client):
    assert len(client.collect_samples(5)) == 5
    assert len(client.collect_samples(4)) == 4
    assert [len(client.collect_samples(n)) for n in (2, 2, 2, 3)] == [2, 2, 2, 3]


def test_the_console_answers_an_unknown_word_with_the_invalid_command_text(client):
    assert client.send_ascii_command("nothing answers this", 0.5) == [
        "nothing: invalid command.\nType help for a command list\n"]


def test_node_ids_are_checked_and_remapped(hub):
    client = v.VelaClientCpp(hub, 3)
    assert client.connect()
    with pytest.raises(RuntimeError, match="node id must be in \\[0, 255\\]"):
        client.push_node_id(256)
    assert client.push_node_id(7)
    assert client.get_node_id() == b"\x07"
    assert client.pull_name() == "actuator_2"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x02", b"\x07"]


def test_an_absent_node_times_out(hub):
    absent = v.VelaClientCpp(hub, 9)
    with pytest.raises(v.TimeoutException, match="GetVersion\\[9\\]"):
        absent.connect()


def test_a_supply_fault_reaches_the_callback(group, client):
    faults = []
    seen = threading.Event()

    def on_fault(fault):
        faults.append(fault)
        seen.set()

    client.set_on_fault_callback(on_fault)
    group.mock_mc_sims[0].env_inputs.v_supply = v.volts(80.0)
    assert seen.wait(60)
    assert faults[0] == v.FaultType.OverVoltage


def test_an_install_on_a_controller_without_bootloader_fails(client, capfd):
    # The simulation only restarts: the same firmware with a new unique id in its version text,
    # which is no successful install.
    before = client.pull_vela_version()
    assert not client.update_firmware("", True, False, True)
    out = capfd.readouterr().out
    assert out.endswith("requesting install...\n------- actuator_1 is rebooting -------\n"
                        "  app version is now 2023.3.0\n  ...install failed\n"), out
    after = client.pull_vela_version()
    assert after.split("|")[:5] == before.split("|")[:5]
    assert after.split("|")[5] != before.split("|")[5]


def test_a_controller_behind_its_uart_answers_a_client():
    v.clear_mock_devices()
    v.register_mock_device("COM_UART=VELA_K_110:motor", track_real_time=False, connection_type=v.ConnectionType.UART)
    client = v.VelaClientCpp(v.VelaSerialHub("COM_UART"))
    try:
        assert client.connect()
        assert client.get_connected_app_info().app_type() == "vela_mc"
        assert client.pull_name() == "motor"
        assert client.send_ascii_command("echo over_uart", 0.5) == ["over_uart"]
        assert len(client.collect_samples(5)) == 5
    finally:
        client.disconnect(True)
        v.clear_mock_devices()
        gc.collect()
