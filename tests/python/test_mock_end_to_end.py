"""The hub and the client against simulated devices behind a mock port: the example group (a
gateway with two motor controllers on its CAN bus) in simulated time, reached as a serial port.
Time-outs count simulated time, which the simulations run through as fast as they can."""
import gc
import itertools
import random
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from mock_group_hub import without_heartbeat_watch
from waits import eventually, run_to_the_end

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


# An environment value the motor model cannot run with is refused when given, and one it can
# only judge while it runs (a load it integrates past the float range) holds its model at rest:
# either way the actuator stays on the bus, answers, and turns once its environment is good.
def test_an_actuator_stays_on_the_bus_whatever_its_environment_is_given(group, hub, client):
    without_heartbeat_watch(client)  # the group runs free: no command may wait for a host thread's core
    actuator = group.mock_mc_sims[0]
    with pytest.raises(RuntimeError, match="the environment member inertia must be above 0, not 0 g_cm2"):
        actuator.env_inputs.inertia = v.grams_cm2(0.0)
    assert client.command_speed(v.revolutions_per_minute(300.0), 0.1)
    actuator.env_inputs.external_load = v.newton_meters(1e30)
    group.sleep_for(0.3)
    assert [node.id for node in hub.scan_vela_can()] == [b"\x02", b"\x03"]
    assert client.pull_name() == "actuator_1"
    actuator.env_inputs.external_load = v.newton_meters(0.0)
    assert client.configure_state_feed(v.hertz(50.0))
    assert client.command_speed(v.revolutions_per_minute(300.0), 0.1)
    group.sleep_for(0.5)
    assert float(client.get_latest_state().speed) > 100.0


def test_configuration_round_trips(client):
    assert client.push_max_current(v.amperes(4.5))
    assert client.pull_max_current() == v.amperes(4.5)
    assert client.pull_configuration().phase_current_max == v.amperes(4.5)
    kp, ki, kd = client.pull_speed_pid()
    assert client.push_speed_pid(kp * 2, ki, kd)
    assert client.pull_speed_pid() == pytest.approx((kp * 2, ki, kd))


def test_a_duty_cycle_command_shows_in_the_pulled_state(client):
    # Else a host thread kept from its core would let the node's watch end the command, and its
    # fault clear, before the pull.
    without_heartbeat_watch(client)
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


def test_the_late_reply_of_a_timed_out_request_is_dropped_and_counted(group, hub, client):
    current_max = client.pull_max_current()
    late_reply_id = 2 * 256 + int(v.VelaPacketID.GetVelaConf)  # of node 2
    for attempt in range(1, 4):
        # The console word holds the controller's link thread for a simulated second, so the
        # gains are read only after their request timed out, and sent all the same.
        client.send_ascii_command("chrono 1", 0)
        with pytest.raises(v.TimeoutException, match="GetVelaConf\\[2\\]"):
            client.pull_speed_pid()
        received = hub.received_stats().get(late_reply_id, 0)
        group.sleep_for(1.0)
        assert eventually(lambda: hub.received_stats().get(late_reply_id, 0) == received + 1)
        assert client.pull_max_current() == current_max
        assert hub.stale_stats()[late_reply_id] == attempt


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


def test_several_threads_per_actuator_and_a_scan_get_every_answer_and_every_node():
    # Four controllers answer two host threads each, pulling names, states and configurations
    # (about 90 CAN frames each), while a third thread scans the bus: the replies of the
    # others never crowd out a controller's frames, so nothing times out and every scan finds
    # every node. Two threads share a client, so only errors and scans are counted.
    v.clear_mock_devices()
    port = "COM_FOUR"
    group = v.register_mock_device(port + "=VELA_GW:gw+VELA_K_330:a+VELA_T_220:b+VELA_K_110:c+VELA_T_110:d",
                                   track_real_time=False).sim_instance
    hub = v.VelaSerialHub(port)
    try:
        assert hub.connect()
        clients = [v.VelaClientCpp(hub, node) for node in (2, 3, 4, 5)]
        assert all(client.connect() for client in clients)
        errors = []
        scans = []
        pulling = []

        def pull(client):
            for _ in range(8):
                for call in (client.pull_name, client.pull_state, client.pull_configuration):
                    try:
                        call()
                    except Exception as error:
                        errors.append(f"{call.__name__}: {error}")

        def scan():
            while any(thread.is_alive() for thread in pulling) or len(scans) < 3:
                try:
                    scans.append([node.id for node in hub.scan_vela_can()])
                except Exception as error:
                    errors.append(f"scan: {error}")
                    return

        pulling.extend(threading.Thread(target=pull, args=(client,)) for client in clients for _ in range(2))
        assert run_to_the_end(pulling + [threading.Thread(target=scan)], progress=group.simulated_time)
        assert errors == []
        assert scans == [[b"\x02", b"\x03", b"\x04", b"\x05"]] * len(scans)
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()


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


def test_clients_and_a_hub_shared_between_threads_answer_every_request_rightly(group, hub):
    """Several threads per client and two clients on the gateway, for a few simulated seconds:
    configuration pulls and pushes (of the values the node holds), state pulls, names, the
    state feed and console lines. Every value returned is the node's, and nothing times out."""
    clients = [v.VelaClientCpp(hub, node) for node in (2, 3)]
    for client in clients:
        assert client.connect()
    gateway_name = hub.pull_name()
    end = group.simulated_time() + timedelta(seconds=3)
    failures = []

    def run(check):
        pause = random.Random(check.__name__)
        try:
            for turn in itertools.count():
                if turn >= 3 and group.simulated_time() >= end:
                    break
                check()
                # Paced in simulated time: a controller takes in only so many CAN frames at once.
                group.sim_sleep_for(timedelta(milliseconds=pause.uniform(5, 40)))
        except Exception as error:  # a request that raised was not answered rightly
            failures.append(f"{threading.current_thread().name}: {type(error).__name__}: {error}")

    held = {client: client.pull_configuration() for client in clients}

    def checks(client):
        configuration = held[client]
        gains = client.pull_speed_pid()
        current_max = client.pull_max_current()
        name = client.pull_name()
        node = ord(client.get_node_id())

        def gains_written_back():
            pulled = client.pull_speed_pid()
            assert pulled == gains, f"gains {pulled}"
            assert client.push_speed_pid(*pulled)

        def whole_configuration():
            assert client.pull_configuration() == configuration

        def current_limit():
            assert client.push_max_current(current_max)
            assert client.pull_max_current() == current_max

        def name_and_state():
            assert client.pull_name() == name
            assert client.pull_state().fault == v.FaultType.NoFault

        def state_feed():
            assert client.configure_state_feed(v.hertz(50.0))
            assert client.stop_state_feed()

        def console():
            token = f"node{node}at{group.simulated_time().total_seconds():.6f}"
            assert any(token in line for line in client.send_ascii_command(f"echo {token}", 1.0))

        return [gains_written_back, whole_configuration, current_limit, name_and_state, state_feed, console]

    def gateway_name_check():
        assert hub.pull_name() == gateway_name

    work = checks(clients[0]) + checks(clients[1])
    threads = [threading.Thread(target=run, args=(check,), name=f"{check.__name__}") for check in work]
    threads.append(threading.Thread(target=run, args=(gateway_name_check,), name="gateway name"))
    assert run_to_the_end(threads, progress=group.simulated_time)
    assert failures == []
    # Each node holds what it held: no thread wrote back values of another request.
    for client, configuration in held.items():
        assert client.pull_configuration() == configuration

