"""Two hub objects on one simulated gateway, one after the other: the first pushes the gateway an
id, which it takes at its next start, and lets the link go; the second connects before that start.
The gateway answers the pushed id as its own while it still runs on the earlier one, or, had it
restarted by other means meanwhile, on the pushed one: the second hub must hold both, the earlier as
one the gateway may run on, and its refusal names the restart that ends the hold."""
import gc

import pytest

import _vela_pybind as v

from mock_group_hub import connected_client, hub_on_mock_group
from test_gateway_ids import raises_exactly, restart_the_gateway

GROUP = "COM_GWIDS=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3"
PORT = GROUP.split("=", 1)[0]
MAY_RUN_ON = ("id 1 is already assigned to the gateway, the id it may run on until its restart - hub.reboot() restarts "
              "the gateway on id 6 and hub.pull_can_id() then reads the id it runs on")


def disconnect_it(hubs):
    hubs[0].disconnect(True)


def drop_it(hubs):
    hubs.pop().disconnect(True)
    gc.collect()


@pytest.mark.parametrize("let_go", [disconnect_it, drop_it], ids=["disconnected", "dropped"])
def test_a_second_hub_holds_the_id_the_gateway_runs_on_after_the_first_pushed_it_another(let_go):
    with hub_on_mock_group(GROUP) as second:
        second.disconnect(True)
        first = [v.VelaSerialHub(PORT)]
        assert first[0].connect()
        assert first[0].push_can_id(6)
        let_go(first)

        assert second.connect()
        assert second.get_node_id() == b"\x06"  # what the gateway answers: the id it takes next
        client = connected_client(second, 2)
        with raises_exactly(MAY_RUN_ON):
            client.push_node_id(1)
        assert client.pull_configuration().can_bus_id == b"\x02"

        restart_the_gateway(second, client)  # the step the refusal names
        running = second.pull_can_id()[0]
        free = ({1, 6} - {running}).pop()
        assert client.push_node_id(free)
        assert client.pull_configuration().can_bus_id == bytes([free])
        assert [node.id for node in second.scan_vela_can()] == sorted([bytes([free]), b"\x03"])


def test_a_second_hub_on_the_port_at_once_is_refused_until_the_first_lets_it_go():
    with hub_on_mock_group(GROUP) as first:
        second = v.VelaSerialHub(PORT)
        with pytest.raises(RuntimeError) as refused:
            second.connect()
        last_line = str(refused.value).strip().splitlines()[-1].strip()
        assert last_line.startswith(f"{PORT}: IO Exception: {PORT} port in use with gw,")
        assert last_line.endswith("- connect again once the device is plugged in there and no other hub holds the "
                                  "port (disconnect that hub first)")
        assert not second.is_connected()
        assert first.pull_can_id() == b"\x01"  # the first hub's link is untouched

        first.disconnect(True)  # the step the refusal names
        assert second.connect()
        assert [node.id for node in second.scan_vela_can()] == [b"\x02", b"\x03"]
        second.disconnect(True)


def test_a_hub_whose_link_read_no_gateway_id_yet_files_clients_on_any_id():
    """Clients may be made before their hub's link is up: what another hub holds as the gateway's ids
    on the port is no refusal then, whose step would name a gateway this hub has not read."""
    with hub_on_mock_group(GROUP) as first:
        assert first.push_can_id(6)  # the first hub holds 1, which the gateway runs on, and 6
        fresh = v.VelaSerialHub(PORT)
        clients = [v.VelaClientCpp(fresh, node_id) for node_id in (1, 6)]
        assert [client.get_node_id() for client in clients] == [b"\x01", b"\x06"]
        assert fresh.num_registered_clients() == 2
