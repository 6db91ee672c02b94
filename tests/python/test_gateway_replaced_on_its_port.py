"""A gateway pushed a new id, then replaced on its port by another device before its next start:
the new device runs on the id it answers, which the hub cannot tell from the id the old one would
take next. Whichever hub object connects to it holds that id as one the gateway may run on, beside
the ones held before, so that no node moves there after the hub pushed the gateway yet another id;
each refusal names a step, and once it is taken the node moves there."""
import gc

import pytest

import _vela_pybind as v

from mock_group_hub import connected_client
from test_gateway_ids import raises_exactly, restart_the_gateway

# A port of its own: the hub's record of a gateway's ids is kept by port for the program's life.
PORT = "COM_GWSWAP"
GROUP = f"{PORT}=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"
MAY_RUN_ON = ("id {} is already assigned to the gateway, the id it may run on until its restart - hub.reboot() "
              "restarts the gateway on id {} and hub.pull_can_id() then reads the id it runs on")
NEXT = ("id 5 is already assigned to the gateway, the id it takes at its next start - hub.push_can_id(<another id>) "
        "stores another id in its place")
MAY_RUN_ON_AND_NEXT = ("id {} is already assigned to the gateway, the id it may run on until its restart and takes at its "
                       "next start - hub.push_can_id(<another id>), then hub.reboot() and hub.pull_can_id() move the "
                       "gateway off it")


def put_a_new_gateway_on_the_port():
    v.clear_mock_devices()
    v.register_mock_device(GROUP, track_real_time=False)


def the_same_hub(hub):
    return hub


def another_hub(hub):
    return v.VelaSerialHub(PORT)


@pytest.fixture
def first_hub():
    put_a_new_gateway_on_the_port()
    hub = v.VelaSerialHub(PORT)
    assert hub.connect()
    yield hub
    hub.disconnect(True)
    v.clear_mock_devices()
    gc.collect()


@pytest.fixture(params=[the_same_hub, another_hub], ids=["same hub", "another hub"])
def replaced(request, first_hub):
    """The first hub leaves the gateway running on 6 and taking 1 at its next start; a new gateway,
    running on 1, takes its place; a hub connects to it and pushes it 5. Yields that hub and a
    client of the node on 2."""
    client = connected_client(first_hub, 2)
    assert first_hub.push_can_id(6)
    restart_the_gateway(first_hub, client)
    assert first_hub.pull_can_id() == b"\x06"
    assert first_hub.push_can_id(1)
    del client
    first_hub.disconnect(True)

    put_a_new_gateway_on_the_port()
    hub = request.param(first_hub)
    try:
        assert hub.connect()
        assert hub.get_node_id() == b"\x01"
        assert hub.push_can_id(5)
        yield hub, connected_client(hub, 2)
    finally:
        hub.disconnect(True)


def test_a_node_stays_off_the_id_a_gateway_put_on_the_port_runs_on(replaced):
    hub, client = replaced
    for node_id in (1, 6):
        with raises_exactly(MAY_RUN_ON.format(node_id, 5)):
            client.push_node_id(node_id)
    assert client.pull_configuration().can_bus_id == b"\x02"

    restart_the_gateway(hub, client)  # the step the refusal names
    assert hub.pull_can_id() == b"\x05"
    assert client.push_node_id(1)
    assert client.pull_configuration().can_bus_id == b"\x01"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x01", b"\x03"]


def test_the_id_it_takes_next_is_freed_by_pushing_it_another(replaced):
    hub, client = replaced
    with raises_exactly(NEXT):
        client.push_node_id(5)

    assert hub.push_can_id(7)  # the step the refusal names
    assert client.push_node_id(5)
    assert client.pull_configuration().can_bus_id == b"\x05"
    with raises_exactly(MAY_RUN_ON.format(1, 7)):
        client.push_node_id(1)


def test_the_id_pushed_and_read_again_at_a_reconnection_is_freed_by_the_step_its_refusal_names(first_hub):
    """Read at the reconnection, the pushed id is one the gateway may run on as well as the one it
    takes next: only another push and a restart move the gateway off it."""
    hub = first_hub
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    hub.disconnect(True)
    assert hub.connect()
    assert hub.pull_can_id() == b"\x06"
    with raises_exactly(MAY_RUN_ON_AND_NEXT.format(6)):
        client.push_node_id(6)

    assert hub.push_can_id(7)  # the steps the refusal names
    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x07"
    assert client.push_node_id(6)
    assert client.pull_configuration().can_bus_id == b"\x06"
