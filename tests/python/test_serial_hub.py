"""VelaSerialHub from Python: construction, its signatures and docstrings, connection to a
controller played on a pseudo-terminal and to a port that does not exist, console commands
and their time-outs, node ids, link counters, the time source, and bus nodes."""
import math
import re
from datetime import timedelta

import pytest

import _vela_pybind as v
from fake_vela_device import FakeController, FakeGateway, packet_id
from hand_clock import HandClock
from mock_group_hub import hub_on_mock_group
from waits import eventually

Hub = v.VelaSerialHub


def test_a_hub_starts_unconnected_with_its_port_name():
    assert Hub().get_port_name() == ""
    assert not Hub().is_connected()
    assert Hub("/dev/ttyACM7").get_port_name() == "/dev/ttyACM7"
    assert Hub().num_registered_clients() == 0
    with pytest.raises(TypeError):
        Hub(port_name="/dev/ttyACM7")  # positional only


@pytest.mark.parametrize("method,doc", [
    ("activate_state_polling", "turns on automatic state refresh"),
    ("deactivate_state_polling", "turns off automatic state refresh"),
    ("start_heartbeat", "        Starts a regular stream of keep-alive messages\n"
                        "        as a safety measure: the actuator stops unless it receives\n"
                        "        those messages at regular intervals"),
    ("stop_heartbeat", "        stops stream of keep-alive messages.\n"
                       "        This will cause the actuator to stop after a short while."),
    ("reboot", "reboots the gateway"),
    ("jump_to_bootloader", "Make the gateway boot to bootloader in the selected mode"),
    ("reader_idle_until", "on a clock other than the wall clock (a simulated device's), the time on it at which "
                          "the reader, idle since its last pass, reads the link again; None while it reads, and "
                          "always on the wall clock"),
])
def test_docstrings(method, doc):
    assert getattr(Hub, method).__doc__.split("\n", 2)[2] == doc + "\n"


@pytest.mark.parametrize("method,signature", [
    ("connect", "connect(self: _vela_pybind.VelaSerialHub, port_name: str = '') -> bool"),
    ("scan_vela_can", "scan_vela_can(self: _vela_pybind.VelaSerialHub, with_name: bool = False, "
                      "with_version: bool = False) -> list[_vela_pybind.bus_node_info_t]"),
    ("send_ascii_command", "send_ascii_command(self: _vela_pybind.VelaSerialHub, text: str, "
                           "timeout_sec: float = -1) -> list[str]"),
    ("wait_until_connected", "wait_until_connected(self: _vela_pybind.VelaSerialHub, arg0: datetime.timedelta, "
                             "arg1: datetime.timedelta) -> bool"),
    ("received_queue_size", "received_queue_size(self: _vela_pybind.VelaSerialHub, "
                            "arg0: _vela_pybind.VelaPacketID) -> int"),
    ("get_node_id", "get_node_id(self: _vela_pybind.VelaSerialHub) -> str"),
    ("list_vela_ports", "list_vela_ports() -> list[_vela_pybind.PortInfo]"),
])
def test_signatures(method, signature):
    assert getattr(Hub, method).__doc__.splitlines()[0] == signature


@pytest.mark.parametrize("call", [
    lambda hub: hub.disconnect(b=True),
    lambda hub: hub.set_verbose(on=True),
    lambda hub: hub.push_can_id(1.0),
    lambda hub: hub.push_can_id(2 ** 40),
    lambda hub: hub.wait_until_connected(1, 1),  # an int is no duration
    lambda hub: hub.received_queue_size(230),  # a VelaPacketID, not an int
    lambda hub: hub.reassign_client_id(3, 4),  # one-character texts
])
def test_arguments_that_match_no_signature(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(Hub())


def test_list_vela_ports_is_static():
    assert isinstance(Hub.list_vela_ports(), list)


def test_connecting_to_a_missing_port_raises_the_serial_error_under_the_port_name():
    hub = Hub("/dev/ttyVELA_MISSING")
    with pytest.raises(RuntimeError) as error:
        hub.connect()
    last_line = str(error.value).splitlines()[-1].strip()
    assert last_line.startswith("/dev/ttyVELA_MISSING: IO Exception (2): No such file or directory")
    assert not hub.is_connected()


def test_wait_until_connected_on_a_hub_that_stays_down():
    assert not Hub().wait_until_connected(timedelta(milliseconds=1), 0.02)


def test_requests_on_an_unconnected_hub_raise():
    with pytest.raises(RuntimeError, match="Client is not connected - please connect first$"):
        Hub().send_ascii_command("help", 0.1)


@pytest.mark.parametrize("timeout,error,message", [
    (math.nan, ValueError, "a console time-out cannot be NaN seconds"),
    (math.inf, OverflowError, "inf seconds are out of the range of a console time-out"),
    (-math.inf, OverflowError, "-inf seconds are out of the range of a console time-out"),
    (2147483.648, OverflowError, "2147483.648 seconds are out of the range of a console time-out"),
    (1e300, OverflowError, "1e+300 seconds are out of the range of a console time-out"),
])
def test_console_time_outs_without_a_millisecond_count_are_refused_before_sending(controller, hub, timeout, error,
                                                                                   message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        hub.send_ascii_command("help", timeout)
    assert controller.count([packet_id("AsciiProtocol")]) == 0


@pytest.fixture
def hub(controller, clock):
    hub = clock.install(Hub())
    assert hub.connect(port_name=controller.port_name)
    yield hub
    hub.disconnect(True)


def test_connect_checks_the_version_of_the_device(controller, hub):
    assert hub.is_connected()
    assert hub.get_port_name() == controller.port_name
    assert hub.get_connected_version() == FakeController.VERSION
    info = hub.get_connected_app_info()
    assert (info.app_full(), info.app_type(), info.app_version(), info.app_arch()) == (
        "vela_mc-1.2.0-stm32h723", "vela_mc", "1.2.0", "stm32h723")
    assert hub.has_direct_vela_mc_connection()
    assert controller.received[0] == bytes([packet_id("GetVersion")])
    assert hub.get_scanned_vela_nodes() == []


def test_disconnect_and_connect_again_by_the_held_name(controller, hub):
    hub.disconnect(True)
    assert not hub.is_connected()
    assert hub.connect()
    assert hub.is_connected()
    with pytest.raises(RuntimeError, match="disconnect before changing port name$"):
        hub.set_port_name("/dev/ttyACM9")


def test_console_commands_return_the_reply_lines(controller, hub, clock):
    controller.console_lines = ["first line", "second line"]
    with clock.running():  # the answer ends after a quiet pause
        assert hub.send_ascii_command("help", 0.5) == ["first line", "second line"]
        assert hub.send_ascii_command(text="help", timeout_sec=0.5) == ["first line", "second line"]
    assert controller.received[-1] == bytes([packet_id("AsciiProtocol")]) + b"help\x00"


def test_console_time_outs_of_a_silent_device(controller, hub, clock):
    controller.replies[packet_id("AsciiProtocol")] = lambda packet: []
    # Sent without waiting: they return on a clock that stands still.
    assert hub.send_ascii_command("help", 0) == []
    assert hub.send_ascii_command("help", 0.0004) == []  # 0 ms
    with clock.running() as moved:
        assert hub.send_ascii_command("help", -0.05) == []  # waits, then gives up quietly
    assert moved() >= timedelta(milliseconds=50)
    with clock.running() as moved:
        with pytest.raises(v.TimeoutException):
            hub.send_ascii_command("help", 0.05)
    assert moved() >= timedelta(milliseconds=50)
    assert controller.wait_for(lambda packets: sum(p[0] == packet_id("AsciiProtocol") for p in packets) == 4)


def test_link_counters_and_received_statistics(controller, hub, clock):
    with clock.running():
        hub.send_ascii_command("help", 0.5)
    stats = hub.get_rx_tx_stats()
    assert stats.num_tx_packets == 2 and stats.num_rx_packets == 2  # the version and the console line
    assert hub.received_stats() == {packet_id("GetVersion"): 1, packet_id("AsciiProtocol"): 1}
    hub.reset_rx_tx_stats()
    assert [getattr(hub.get_rx_tx_stats(), name) for name in ("num_tx_packets", "num_rx_packets")] == [0, 0]
    hub.clear_received_stats()
    assert hub.received_stats() == {}


def test_unawaited_packets_wait_in_their_queue(controller, hub, clock):
    controller.send(bytes([packet_id("PlotData"), 1, 2]))
    with clock.running():
        hub.send_ascii_command("help", 0.5)  # answered after the packet, so it was routed
    assert hub.received_queue_size(v.VelaPacketID.PlotData) == 1
    assert hub.received_queues_size() == 1
    hub.clear_received_queue(packet_id("PlotData"))
    assert hub.received_queues_size() == 0


def test_push_can_id_keeps_the_low_8_bits(controller, hub):
    controller.replies[packet_id("PushSingleParam")] = lambda packet: [bytes([packet[0], 0])]
    assert hub.push_can_id(258)
    assert controller.received[-1][-1] == 2
    assert hub.get_node_id() == b"\x02"


def test_reassign_client_id_takes_one_character_ids(hub):
    client = v.VelaClientCpp(hub, 3)
    hub.reassign_client_id("\x03", b"\x04")
    assert client.get_node_id() == b"\x04"
    with pytest.raises(ValueError, match="^Expected a character, but multi-character string found$"):
        hub.reassign_client_id("\x04", "ab")
    with pytest.raises(ValueError, match="^Cannot convert empty string to a character$"):
        hub.reassign_client_id("", "\x05")
    assert client.get_node_id() == b"\x04"
    assert hub.num_registered_clients() == 1


def test_heartbeat_and_state_polling_switches(hub):
    hub.start_heartbeat()
    assert hub.has_heartbeat()
    hub.stop_heartbeat()
    assert not hub.has_heartbeat()
    hub.activate_state_polling(timedelta(milliseconds=50))
    assert hub.has_state_polling()
    hub.deactivate_state_polling()
    assert not hub.has_state_polling()
    with pytest.raises(RuntimeError, match="the polling period must be"):
        hub.activate_state_polling(-1.0)


def test_the_wall_clock_is_the_time_source_and_stays_one_object():
    hub = Hub()
    clock = hub.get_time_source()
    assert type(clock) is v.TimeSource
    assert hub.get_time_source() is clock


def test_a_clock_put_in_before_connecting_stays_the_time_source(hub, clock):
    assert hub.is_connected()
    assert hub.get_time_source() is clock.source


def test_scanned_nodes_have_no_python_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        v.bus_node_info_t()


# ---- Behind a gateway ------------------------------------------------------------------------

@pytest.fixture
def gateway():
    device = FakeGateway(9, {2: "actuator_1", 3: "actuator_2"})
    yield device
    device.close()


@pytest.fixture
def gateway_clock(gateway):
    return HandClock(gateway)


@pytest.fixture
def gateway_hub(gateway, gateway_clock):
    """A hub on the gateway's port, on the hand clock, not connected yet. A bus scan ends after a
    quiet pause: the clock runs through every call that scans."""
    hub = gateway_clock.install(Hub(gateway.port_name))
    yield hub
    hub.disconnect(True)


def test_a_hub_on_a_gateway_scans_its_bus(gateway_hub, gateway_clock):
    hub = gateway_hub
    with gateway_clock.running():
        assert hub.connect()  # reads the gateway's CAN id and scans
    assert not hub.has_direct_vela_mc_connection()
    assert hub.get_node_id() == b"\x09"
    with gateway_clock.running():
        nodes = hub.scan_vela_can(with_name=True)
    assert [(node.id, node.name) for node in nodes] == [(b"\x02", "actuator_1"), (b"\x03", "actuator_2")]
    assert all(type(node) is v.bus_node_info_t for node in nodes)
    # Copies: changing one leaves the hub's list alone.
    nodes[0].id = "\x07"
    nodes[0].name = "renamed"
    nodes[0].version = v.version_info_t("vela_mc-9.9.9-x")
    assert (nodes[0].id, nodes[0].name, nodes[0].version.app_version()) == (b"\x07", "renamed", "9.9.9")
    again = hub.get_scanned_vela_nodes()
    assert [(node.id, node.name) for node in again] == [(b"\x02", "actuator_1"), (b"\x03", "actuator_2")]
    with pytest.raises(ValueError, match="^Cannot convert empty string to a character$"):
        again[0].id = ""


def test_a_node_version_refers_into_its_node(gateway_hub, gateway_clock):
    with gateway_clock.running():
        assert gateway_hub.connect()
        node = gateway_hub.scan_vela_can(with_version=True)[1]
    assert node.version.app_full() == FakeGateway.NODE_VERSION
    assert node.version is node.version


def test_clients_behind_the_gateway_take_the_scanned_nodes(gateway_hub, gateway_clock):
    hub = gateway_hub
    first = v.VelaClientCpp(hub)
    with gateway_clock.running():
        assert first.connect()
    second = v.VelaClientCpp(hub)  # unassigned ids are one at a time
    assert second.connect()
    assert (first.get_node_id(), second.get_node_id()) == (b"\x02", b"\x03")
    assert second.get_connected_version() == FakeGateway.NODE_VERSION
    assert second.pull_name() == "actuator_2"
    assert second.get_name() == "actuator_2"
    with gateway_clock.running():
        assert second.send_ascii_command("help", 0.5) == ["node 3: help"]
    assert hub.num_registered_clients() == 2


# ---- The reader on a simulated device's clock ------------------------------------------------

def test_the_reader_idles_until_none_on_the_wall_clock(controller):
    hub = Hub()
    assert hub.reader_idle_until() is None
    assert hub.connect(port_name=controller.port_name)
    try:
        assert hub.reader_idle_until() is None
    finally:
        hub.disconnect(True)


def test_on_a_hand_clock_the_reader_idles_until_a_time_on_it(hub, clock):
    assert eventually(lambda: hub.reader_idle_until() is not None)


def test_on_a_held_simulation_the_reader_reads_again_at_the_time_it_idles_until():
    port = "COM_IDLING_READER"
    with hub_on_mock_group(f"{port}=VELA_K_330:a") as hub:
        device = v.get_mock_device(port).sim_instance
        device.run_for_time(timedelta(milliseconds=1))  # stands still from here
        now = device.simulated_time()
        assert eventually(lambda: (hub.reader_idle_until() or now) > now), hub.reader_idle_until()
        until = hub.reader_idle_until()
        assert until - now <= timedelta(milliseconds=1)
        device.run_for_time(until - now)
        # Its pass at that time, while the device stands, idles a millisecond from there.
        assert eventually(lambda: hub.reader_idle_until() == until + timedelta(milliseconds=1)), (
            until, hub.reader_idle_until())
        assert device.simulated_time() == until
