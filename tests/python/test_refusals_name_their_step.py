"""Every refusal of the hub and the client names a step that ends it: each case here meets a
refusal, checks its text, takes the step it names, and the call refused then works. The gateway's
ids are in test_gateway_ids.py and, for a gateway moved off its id, vela_serial_hub_gateway_id_move_test."""
import re

import pytest

import _vela_pybind as v
from mock_group_hub import connected_client, hub_on_mock_group
from waits import eventually

GATEWAY_GROUP = "COM_STEPS=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"
LONE_GROUP = "COM_STEPS_LONE=VELA_K_110:a"


def raises_exactly(message):
    return pytest.raises(RuntimeError, match=re.escape(message) + "$")


def answers(client):
    try:
        return client.pull_name() is not None
    except (RuntimeError, v.TimeoutException):  # a restarting device answers nothing meanwhile
        return False


def onto_a_pointed_client(hub):
    """A client pointed at an id where no node is: a node's move there is refused until it goes."""
    mover, pointed = connected_client(hub, 2), connected_client(hub, 3)
    pointed.set_node_id(7)

    def step():
        pointed.set_node_id(3)

    return (lambda: mover.push_node_id(7),
            "A client already exists for node id 7 - point that client elsewhere (set_node_id), then ask again", step)


def onto_another_client(hub):
    """A client pointed at another client's id."""
    first, second = connected_client(hub, 2), connected_client(hub, 3)

    def step():
        first.set_node_id(9)

    return (lambda: second.set_node_id(2) is None,
            "client already registered for 2 - point that client elsewhere (set_node_id), then ask again", step)


def onto_a_node_moved_by_other_means(hub):
    """Node 3 moved to 5 by its own simulation, which the hub does not see: 3 stays taken for the
    hub until the link is connected again, whose scan lists the bus afresh."""
    mover = connected_client(hub, 2)
    node = v.get_mock_device("COM_STEPS").sim_instance.mock_mc_sims[1]
    conf = node.get_configuration()
    conf.can_bus_id = b"\x05"
    node.set_configuration(conf, False)
    assert eventually(lambda: [entry.id for entry in hub.scan_vela_can()] == [b"\x02", b"\x05"], limit=30)

    def step():
        hub.disconnect(True)
        assert hub.connect()
        assert [node.id for node in hub.get_scanned_vela_nodes()] == [b"\x02", b"\x05"]

    return (lambda: mover.push_node_id(3),
            "id 3 is already assigned: node 3 answered from it since the link came up - it stays taken until a move "
            "of that node by this hub is confirmed, or until the link is connected again once every node is idle, "
            "which ends it for a node moved by other means too", step)


def gateway_name_on_a_lone_link(hub):
    """The gateway's name asked of a lone controller: its client reads the controller's."""
    client = connected_client(hub, 1)
    return (lambda: hub.pull_name(),
            "hub.pull_name() reads or writes the gateway's configuration, and this link ends at a motor controller: "
            "no request sent - a client's pull_name() reads the controller's name",
            lambda: None, lambda: client.pull_name() == "a")


def gateway_name_pushed_on_a_lone_link(hub):
    """The gateway's name given to a lone controller, which would take it as another member."""
    client = connected_client(hub, 1)
    return (lambda: hub.push_name("b"),
            "hub.push_name() reads or writes the gateway's configuration, and this link ends at a motor controller: "
            "no request sent - a client's push_name() names the controller",
            lambda: None, lambda: client.push_name("b", False) and client.pull_name() == "b")


CASES = {
    "A client already exists": (GATEWAY_GROUP, onto_a_pointed_client),
    "client already registered": (GATEWAY_GROUP, onto_another_client),
    "answered from it, moved by other means": (GATEWAY_GROUP, onto_a_node_moved_by_other_means),
    "hub.pull_name() on a lone link": (LONE_GROUP, gateway_name_on_a_lone_link),
    "hub.push_name() on a lone link": (LONE_GROUP, gateway_name_pushed_on_a_lone_link),
}


@pytest.mark.parametrize("case", CASES)
def test_the_step_a_refusal_names_ends_it(case):
    group, make = CASES[case]
    with hub_on_mock_group(group) as hub:
        call, message, step, *instead = make(hub)
        with raises_exactly(message):
            call()
        step()
        assert (instead[0] if instead else call)() is True
