"""The gateway's CAN ids beside its nodes', on a gateway group in simulated time. A pushed id is
stored by the gateway, which takes it at its next start and runs on its earlier one until then:
both are held against nodes' moves, configuration pushes and restarts, each refusal naming the
step that ends it (the gateway's restart, hub.reboot(), and a read of the id it runs on, or the
gateway kept on its id), and once that step is taken the call works and the node answers on its new
id. The simulated gateway, as the device does, starts on what it stored: after its restart it runs
on the id pushed to it, which the read then tells the hub."""
import re

import pytest

import _vela_pybind as v

from mock_group_hub import connected_client, hub_on_mock_group
from waits import eventually

GROUP = "COM_GWIDS=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"


@pytest.fixture
def hub():
    with hub_on_mock_group(GROUP) as hub:
        yield hub


def raises_exactly(message):
    return pytest.raises(RuntimeError, match=re.escape(message) + "$")


def push_node_id(client, node_id):
    assert client.push_node_id(node_id)


def push_configuration(client, node_id, store_it=False):
    conf = client.pull_configuration()
    conf.can_bus_id = bytes([node_id])
    client.push_configuration(conf, store_it=store_it)


def restart_the_gateway(hub, client):
    """The hub's restart of the gateway, the step its refusals name; its nodes run on meanwhile,
    and the gateway answers for them again once it is back."""
    hub.reboot()
    assert eventually(lambda: answers(client), limit=30), "the gateway did not come back"


def answers(client):
    try:
        return client.pull_name() is not None
    except (RuntimeError, v.TimeoutException):  # a restarting device answers nothing meanwhile
        return False


RUNNING = ("id 1 is already assigned to the gateway, the id it runs on until its restart - hub.reboot() restarts the "
           "gateway on id 6 and hub.pull_can_id() then reads the id it runs on")
BOTH = ("id {} is already assigned to the gateway - hub.push_can_id(<another id>), then hub.reboot() and "
        "hub.pull_can_id() move the gateway off it")
NEXT = ("id 6 is already assigned to the gateway, the id it takes at its next start - hub.push_can_id(1) keeps the "
        "gateway on id 1")


@pytest.mark.parametrize("move", [push_node_id, push_configuration], ids=["push_node_id", "push_configuration"])
def test_both_ids_of_a_gateway_given_a_new_one_are_held_until_its_restart(hub, move):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    assert hub.get_node_id() == b"\x06"
    for node_id, message in [(1, RUNNING), (6, NEXT)]:
        with raises_exactly(message):
            move(client, node_id)
    assert client.get_node_id() == b"\x02"
    assert client.pull_name() == "a2"

    restart_the_gateway(hub, client)
    with raises_exactly(RUNNING):
        move(client, 1)  # the id it runs on is not read yet
    assert hub.pull_can_id() == b"\x06"
    assert hub.get_node_id() == b"\x06"
    # The id it ran on is free now, and the node's whole configuration comes from there.
    move(client, 1)
    assert client.get_node_id() == b"\x01"
    assert client.pull_configuration().can_bus_id == b"\x01"
    with raises_exactly(BOTH.format(6)):
        move(client, 6)
    assert [node.id for node in hub.scan_vela_can()] == [b"\x01", b"\x03"]


def test_the_next_id_is_free_again_once_the_gateway_is_kept_on_its_own(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    with raises_exactly(NEXT):
        client.push_node_id(6)
    assert hub.push_can_id(1)  # the step the refusal names
    assert client.push_node_id(6)
    assert client.pull_configuration().can_bus_id == b"\x06"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x03", b"\x06"]


def test_a_refusal_while_unlinked_names_a_step_that_the_connection_it_needs_leaves_true(hub):
    """Unlinked, the step a refusal names needs the link up, and the connection reads the gateway's
    id again, holding the id it takes next as one it may run on too: a push back of the id it runs
    on would free nothing then. The step named frees the id either way."""
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    hub.disconnect(True)
    with raises_exactly("id 6 is already assigned to the gateway, the id it takes at its next start - "
                        "hub.push_can_id(<another id>), then hub.reboot() and hub.pull_can_id() move the gateway off "
                        "it"):
        client.push_node_id(6)
    assert hub.connect()  # the link the step needs
    assert hub.push_can_id(7)  # the step the refusal names
    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x07"
    assert client.push_node_id(6)
    assert client.pull_configuration().can_bus_id == b"\x06"


def store_the_id_it_is_on(hub, client):
    assert client.push_node_id(5)
    return 5


def keep_the_gateway_on_its_id(hub, client):
    assert hub.push_can_id(1)
    return 2


@pytest.mark.parametrize("step", [store_the_id_it_is_on, keep_the_gateway_on_its_id],
                         ids=["push_node_id to the id it is on", "hub.push_can_id back"])
def test_a_restart_onto_the_id_the_gateway_takes_next_is_refused_until_the_step_it_names(hub, step):
    client = connected_client(hub, 2)
    push_configuration(client, 5, store_it=False)  # runs on 5, 2 stored
    assert client.get_node_id() == b"\x05"
    assert hub.push_can_id(2)
    with raises_exactly("node 5 would restart on id 2, the gateway's id, which it takes at its next start: no restart "
                        "sent - push_node_id(5) stores the id it is on, or hub.push_can_id(1) keeps the gateway on id 1"):
        client.reboot()
    assert client.pull_configuration().can_bus_id == b"\x05"
    comes_back_on = step(hub, client)
    client.reboot()
    assert eventually(lambda: answers(client), limit=30), "the node did not come back"
    assert client.get_node_id() == bytes([comes_back_on])
    assert client.pull_configuration().can_bus_id == bytes([comes_back_on])
    assert [node.id for node in hub.scan_vela_can()] == sorted([bytes([comes_back_on]), b"\x03"])


# The gateway's id pushed after the hub restarted it, before a read of the id it came back on: the
# restart alone tells not which id it runs on (one stored by another program, say), so the push
# reads it first and holds it until the next restart, whose read then frees it.
def test_a_push_right_after_the_restart_holds_the_id_the_gateway_came_back_on(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    restart_the_gateway(hub, client)
    assert hub.push_can_id(7)  # no read of the gateway's id since its restart
    with raises_exactly(
            "id 6 is already assigned to the gateway, the id it runs on until its restart - hub.reboot() restarts "
            "the gateway on id 7 and hub.pull_can_id() then reads the id it runs on"):
        client.push_node_id(6)
    assert client.pull_configuration().can_bus_id == b"\x02"
    assert client.push_node_id(1)  # the id it ran on before its restart: free
    assert client.pull_configuration().can_bus_id == b"\x01"

    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x07"
    assert client.push_node_id(6)
    assert client.pull_configuration().can_bus_id == b"\x06"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x03", b"\x06"]


# Restarted by the hub, the gateway runs on the id it stored, before a read of it too: a push back
# of the id it ran on before would leave it running there, and only its move off frees the id.
def test_the_id_the_gateway_came_back_on_is_held_as_the_one_it_runs_on_before_a_read(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    restart_the_gateway(hub, client)
    with raises_exactly(BOTH.format(6)):
        client.push_node_id(6)
    assert hub.push_can_id(7)  # the step the refusal names
    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x07"
    assert client.push_node_id(6)
    assert client.pull_configuration().can_bus_id == b"\x06"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x03", b"\x06"]


# A client pointed at one of the gateway's ids would address the gateway, and a node's move, push or
# restart refused for that id would name a step that the client then blocks. Every road that puts a
# client on an id refuses them as a node's move does, naming the same step, after which it works.
def point_with_set_node_id(hub, client, node_id):
    client.set_node_id(node_id)
    return client


def point_with_reassign_client_id(hub, client, node_id):
    hub.reassign_client_id(client.get_node_id(), bytes([node_id]))
    return client


def point_a_new_client(hub, client, node_id):
    return v.VelaClientCpp(hub, node_id)


def take_no_push(hub, client):
    pass


def push_the_next_id(hub, client):
    assert hub.push_can_id(6)


def keep_the_gateway_on_1(hub, client):
    assert hub.push_can_id(1)


def restart_and_read_the_gateway(hub, client):
    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x06"


def move_the_gateway_to_7(hub, client):
    assert hub.push_can_id(7)
    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x07"


GATEWAY_IDS_TO_POINT_AT = {
    "the id it runs on and keeps": (take_no_push, 1, BOTH.format(1), move_the_gateway_to_7),
    "the id it runs on until its restart": (push_the_next_id, 1, RUNNING, restart_and_read_the_gateway),
    "the id it takes at its next start": (push_the_next_id, 6, NEXT, keep_the_gateway_on_1),
}


@pytest.mark.parametrize("point", [point_with_set_node_id, point_with_reassign_client_id, point_a_new_client],
                         ids=["set_node_id", "hub.reassign_client_id", "a new client"])
@pytest.mark.parametrize("held", GATEWAY_IDS_TO_POINT_AT)
def test_a_client_pointed_at_a_gateways_id_is_refused_until_the_step_it_names(hub, held, point):
    before, node_id, message, step = GATEWAY_IDS_TO_POINT_AT[held]
    answering, pointed = connected_client(hub, 2), connected_client(hub, 3)
    before(hub, answering)
    with raises_exactly(message):
        point(hub, pointed, node_id)
    assert pointed.get_node_id() == b"\x03"
    assert hub.num_registered_clients() == 2  # a new client refused is filed nowhere

    step(hub, answering)
    assert point(hub, pointed, node_id).get_node_id() == bytes([node_id])
    assert answering.pull_name() == "a2"
