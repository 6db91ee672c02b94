"""The gateway's id pushed after the hub restarted it, before a read of the id it came back on:
the restart alone tells not which id the gateway runs on (the simulated one comes back on the
configuration it was built with, id 1), so the push reads it first and holds it until the next
restart."""
import re

import pytest

from mock_group_hub import connected_client, hub_on_mock_group
from test_gateway_ids import restart_the_gateway

GROUP = "COM_GWIDAFTER=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"


@pytest.fixture
def hub():
    with hub_on_mock_group(GROUP) as hub:
        yield hub


def test_a_push_right_after_the_restart_holds_the_id_the_gateway_came_back_on(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    restart_the_gateway(hub, client)
    assert hub.push_can_id(7)  # no read of the gateway's id since its restart
    with pytest.raises(RuntimeError, match=re.escape(
            "id 1 is already assigned to the gateway, the id it runs on until its restart - hub.reboot() restarts "
            "the gateway on id 7 and hub.pull_can_id() then reads the id it runs on") + "$"):
        client.push_node_id(1)
    assert client.pull_configuration().can_bus_id == b"\x02"
    assert client.push_node_id(6)  # the id it came back on is not 6: free
    assert client.pull_configuration().can_bus_id == b"\x06"
