"""A gateway pushed a new id, then replaced on its port by another device before its next start:
the new device runs on the id it answers, which the hub cannot tell from the id the old one would
take next. Whichever hub object connects to it holds that id as one the gateway may run on, beside
the ones held before, so that no node moves there after the hub pushed the gateway yet another id;
the refusal names the gateway's restart, and once the hub restarted it and read its id the node
moves there."""
import gc

import pytest

import _vela_pybind as v

from mock_group_hub import connected_client
from test_gateway_ids import raises_exactly, restart_the_gateway

# A port of its own: the hub's record of a gateway's ids is kept by port for the program's life.
PORT = "COM_GWSWAP"
GROUP = f"{PORT}=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"
MAY_RUN_ON = ("id {} is already assigned to the gateway, the id it may run on until its restart - hub.reboot() "
              "restarts the gateway on id 5 and hub.pull_can_id() then reads the id it runs on")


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


@pytest.mark.parametrize("next_hub", [the_same_hub, another_hub], ids=["same hub", "another hub"])
def test_a_node_stays_off_the_id_a_gateway_put_on_the_port_runs_on(first_hub, next_hub):
    client = connected_client(first_hub, 2)
    # The gateway runs on 6 and takes 1 at its next start.
    assert first_hub.push_can_id(6)
    restart_the_gateway(first_hub, client)
    assert first_hub.pull_can_id() == b"\x06"
    assert first_hub.push_can_id(1)
    del client
    first_hub.disconnect(True)

    put_a_new_gateway_on_the_port()  # it runs on 1, the id it was built with
    hub = next_hub(first_hub)
    try:
        assert hub.connect()
        assert hub.get_node_id() == b"\x01"
        assert hub.push_can_id(5)
        client = connected_client(hub, 2)
        for node_id in (1, 6):
            with raises_exactly(MAY_RUN_ON.format(node_id)):
                client.push_node_id(node_id)
        assert client.pull_configuration().can_bus_id == b"\x02"

        restart_the_gateway(hub, client)  # the step the refusal names
        assert hub.pull_can_id() == b"\x05"
        assert client.push_node_id(1)
        assert client.pull_configuration().can_bus_id == b"\x01"
        assert [node.id for node in hub.scan_vela_can()] == [b"\x01", b"\x03"]
    finally:
        hub.disconnect(True)
