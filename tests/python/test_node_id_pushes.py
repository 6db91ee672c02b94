"""Node ids pushed to actuators behind a gateway, on a gateway group in simulated time: an id that
another node has, or the CAN broadcast id 255, would make the pushing client's later packets
reach the other actuators. Each such push is refused before anything is sent and leaves every
node as it was; moves to free ids and back keep working. A client without a node id, whose
packets would go to 255, sends nothing, console lines included, while the console line of a
client of a node reaches that node alone."""
import re

import pytest

import _vela_pybind as v
from mock_group_hub import connected_client, hub_on_mock_group
from waits import eventually

GROUP = "COM_B=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"


def answered_id_refusal(node_id):
    """How a move onto the id of a node that answered since the link came up is refused."""
    return (f"id {node_id} is already assigned: node {node_id} answered from it since the link came up - it stays "
            "taken until a move of that node by this hub is confirmed, or until the link is connected again once "
            "every node is idle, which ends it for a node moved by other means too")


def client_there_refusal(node_id):
    """How a client is refused the id of another client."""
    return f"client already registered for {node_id} - point that client elsewhere (set_node_id), then ask again"


@pytest.fixture
def hub():
    with hub_on_mock_group(GROUP) as hub:
        yield hub


@pytest.fixture
def client(hub):
    return connected_client(hub, 2)


def name_and_current(client):
    conf = client.pull_configuration()
    return v.vela_name_to_string(conf.vela_name), float(conf.phase_current_max)


def yaml_with_can_bus_id(conf, text, folder):
    """The configuration saved to a file, its can_bus_id line replaced by text, loaded back."""
    path = folder / "conf.yaml"
    v.save_configuration_to_file(conf, str(path))
    path.write_text(re.sub(r"(?m)^can_bus_id: .*$", "can_bus_id: " + text, path.read_text()))
    return v.load_configuration_from_file(str(path))


def with_can_bus_id(value):
    def push(client, folder):
        conf = client.pull_configuration()
        conf.can_bus_id = bytes([value])
        client.push_configuration(conf, store_it=False)
    return push


def from_yaml(text):
    def push(client, folder):
        conf = yaml_with_can_bus_id(client.pull_configuration(), text, folder)
        assert conf.can_bus_id == b"\xff"
        client.push_configuration(conf, store_it=True)
    return push


BROADCAST = "the configuration member can_bus_id must not be 255, the CAN id that addresses every node"
NO_NODES_ID = "can_bus_id 0 is no node's id: a node's id is 1 to 254"


@pytest.mark.parametrize("push,client_of_node_3,message", [
    (with_can_bus_id(255), False, BROADCAST),
    (with_can_bus_id(255), True, BROADCAST),
    (from_yaml("-1"), False, BROADCAST),
    (lambda client, folder: client.push_node_id(255), False,
     "can_bus_id 255 is the CAN id that addresses every node: a node's id is 1 to 254"),
    # Node 3 is on the bus, found by the hub's scan, though this hub has no client for it.
    (with_can_bus_id(3), False, answered_id_refusal(3)),
    (with_can_bus_id(0), False, NO_NODES_ID),
    (lambda client, folder: client.push_node_id(0), False, NO_NODES_ID),
], ids=["push 255", "push 255 beside a client of node 3", "YAML can_bus_id -1", "push_node_id 255",
        "push the id of a scanned node", "push 0", "push_node_id 0"])
def test_a_push_onto_a_taken_id_is_refused_and_changes_no_node(hub, client, tmp_path, push, client_of_node_3,
                                                               message):
    node_3 = v.VelaClientCpp(hub, 3) if client_of_node_3 else None
    before = name_and_current(client)
    assert before[0] == "a2"
    with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
        push(client, tmp_path)
    assert client.get_node_id() == b"\x02"
    # The node's own configuration pushed back reaches that node alone.
    client.push_configuration(client.pull_configuration(), store_it=False)
    assert [node.id for node in hub.scan_vela_can()] == [b"\x02", b"\x03"]
    assert name_and_current(client) == before
    node_3 = node_3 or v.VelaClientCpp(hub, 3)
    assert node_3.connect()
    name, current = name_and_current(node_3)
    assert name == "a3"
    assert current != before[1]
    assert node_3.pull_configuration(True).can_bus_id == b"\x03"


def push_free_id(client, conf):
    conf.can_bus_id = b"\x07"
    client.push_configuration(conf, store_it=False)


# Its requests would go to the broadcast id, which the gateway hands to every node. The console
# line is wrapped by the serial transport itself, on a road of its own: every node would move its
# CAN id to 7, or answer the echo.
@pytest.mark.parametrize("call", [
    push_free_id,
    lambda client, conf: client.push_node_id(7),
    lambda client, conf: client.push_max_current(v.amperes(1.0)),
    lambda client, conf: client.push_name("everyone"),
    lambda client, conf: client.send_ascii_command("can_init 7", 0),
    lambda client, conf: client.send_ascii_command("echo hello", 0.5),
    lambda client, conf: client.run_encoder_offset_detection(),
], ids=["push_configuration", "push_node_id", "push_max_current", "push_name", "console can_init 7",
        "console echo hello", "run_encoder_offset_detection"])
def test_a_client_without_a_node_sends_nothing_behind_a_gateway(hub, client, call):
    conf = client.pull_configuration()
    unassigned = v.VelaClientCpp(hub)
    assert unassigned.get_node_id() == b"\xff"
    with pytest.raises(RuntimeError, match="no packet goes to node id 255, which addresses every node behind the "
                                           "gateway: connect the client first$"):
        call(unassigned, client.pull_configuration())
    assert unassigned.get_node_id() == b"\xff"
    assert [node.id for node in hub.scan_vela_can(with_name=True)] == [b"\x02", b"\x03"]
    assert [node.name for node in hub.get_scanned_vela_nodes()] == ["a2", "a3"]
    assert client.pull_configuration() == conf


TEXT_ID = ord(v.VelaPacketID.AsciiProtocol.value)


# The gateway's own console (the hub's) and each node's (its client's) answer their line, and no
# other node is handed it.
@pytest.mark.parametrize("node", [None, 2, 3], ids=["the hub's", "node 2's", "node 3's"])
def test_a_console_line_reaches_its_own_device_alone(hub, node):
    console = hub if node is None else connected_client(hub, node)
    hub.clear_received_stats()
    assert console.send_ascii_command("echo hello", 0.5) == ["hello"]
    received = hub.received_stats()
    assert {other: received.get(other << 8 | TEXT_ID, 0) for other in (2, 3)} == {
        other: int(other == node) for other in (2, 3)}
    assert [(node.id, node.name) for node in hub.scan_vela_can(with_name=True)] == [(b"\x02", "a2"), (b"\x03", "a3")]


def move_by_push(client, node_id):
    conf = client.pull_configuration()
    conf.can_bus_id = bytes([node_id])
    client.push_configuration(conf, store_it=False)


@pytest.mark.parametrize("move", [move_by_push, lambda client, node_id: client.push_node_id(node_id)],
                         ids=["push_configuration", "push_node_id"])
@pytest.mark.parametrize("free_id", [7, 127])
def test_a_move_to_a_free_id_and_back_works(hub, client, move, free_id):
    move(client, free_id)
    assert client.get_node_id() == bytes([free_id])
    assert client.pull_name() == "a2"
    move(client, 2)  # back at once: the hub knows the old id is free again
    assert client.get_node_id() == b"\x02"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x02", b"\x03"]
    move(client, free_id)
    assert sorted(node.id for node in hub.scan_vela_can()) == sorted([bytes([free_id]), b"\x03"])
    assert client.pull_name() == "a2"
    move(client, 2)
    assert [node.id for node in hub.scan_vela_can()] == [b"\x02", b"\x03"]
    assert client.pull_name() == "a2"


def set_node_id(client, hub, node_id):
    client.set_node_id(node_id)


def reassign_client_id(client, hub, node_id):
    hub.reassign_client_id(client.get_node_id(), bytes([node_id]))


def push_can_bus_id(client, hub, node_id):
    conf = client.pull_configuration()
    conf.can_bus_id = bytes([node_id])
    client.push_configuration(conf, store_it=False)


def push_node_id(client, hub, node_id):
    client.push_node_id(node_id)


# Every road that moves a client's id, and what it says when another client has that id.
MOVES_ONTO_A_HELD_NODE = {
    "set_node_id": (set_node_id, client_there_refusal(2)),
    "the hub's reassign_client_id": (reassign_client_id, client_there_refusal(2)),
    "a pushed can_bus_id": (push_can_bus_id, answered_id_refusal(2)),
    "push_node_id": (push_node_id, answered_id_refusal(2)),
}


@pytest.mark.parametrize("road", MOVES_ONTO_A_HELD_NODE)
def test_a_client_is_never_moved_onto_a_node_that_has_a_client(hub, client, road):
    move, message = MOVES_ONTO_A_HELD_NODE[road]
    assert client.configure_state_feed(v.hertz(10.0))
    other = connected_client(hub, 3)
    with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
        move(other, hub, 2)
    assert (client.get_node_id(), other.get_node_id()) == (b"\x02", b"\x03")
    assert other.pull_name() == "a3"
    # The first client still receives its node's states.
    seen = client.get_latest_state().timestamp
    assert eventually(lambda: client.get_latest_state().timestamp != seen), "the first client's states stopped"
    assert eventually(client.is_state_feed_active), "the first client's feed is not active"
