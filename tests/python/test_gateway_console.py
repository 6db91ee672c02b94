"""The gateway's own console spoken to through the hub while the controllers behind it stream
their state feeds: every command is answered to the host with its own text, and no controller
is handed any of it. Time-outs count simulated time, which the simulations run through as fast
as they can."""
import pytest

import _vela_pybind as v
from mock_group_hub import hub_on_mock_group

PORT = "COM_GW_CONSOLE"
NODES = (2, 3, 4, 5)
TEXT_ID = ord(v.VelaPacketID.AsciiProtocol.value)
STATE_ID = ord(v.VelaPacketID.GetState.value)
# The power switches settle for a millisecond before they answer, the window in which the
# controllers' feed packets reach the gateway.
COMMANDS = [("main_power 1", ["main power is activated"]),
            ("auxiliary_power 0", ["auxiliary power is NOT activated"])]


def from_node(node, packet_id):
    """The hub's reply id of a packet a node sent through the gateway."""
    return node << 8 | packet_id


@pytest.fixture
def hub():
    controllers = "".join(f"+VELA_K_330:actuator_{node}" for node in NODES)
    with hub_on_mock_group(f"{PORT}=VELA_GW:gateway{controllers}") as hub:
        yield hub


def test_power_switches_answer_the_host_while_every_controller_streams_its_feed(hub):
    clients = [v.VelaClientCpp(hub, node) for node in NODES]
    for client in clients:
        assert client.connect()
        assert client.configure_state_feed(v.hertz(20.0))
    hub.clear_received_stats()

    wrong = []
    for turn in range(400):
        command, answer = COMMANDS[turn % 2]
        try:
            got = hub.send_ascii_command(command, 1.0)
        except v.TimeoutException as error:
            got = error
        if got != answer:
            wrong.append((turn, command, got))
    received = hub.received_stats()

    assert wrong == []
    # The feeds ran all along, so node packets kept reaching the gateway between commands.
    assert all(received.get(from_node(node, STATE_ID), 0) >= 20 for node in NODES), received
    # A controller answers every text it is handed as a console command of its own; none did.
    assert {node: received.get(from_node(node, TEXT_ID), 0) for node in NODES} == dict.fromkeys(NODES, 0)
