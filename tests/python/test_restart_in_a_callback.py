"""A restart asked in a fault callback, on the hub's reader that routes the node's answers, returns
at once and runs on a thread of its own: it asks the node where it comes back, sends the restart
once the node answered and takes the client there, so that the client ends where its node
restarted. Behind a gateway and on a lone actuator, in simulated time, after a move that leaves
the node's live id apart from its stored one, beside a control row where both are the same."""
from datetime import timedelta

import pytest

from fed_states import read_everything
from on_the_reader import restarts_sent
from test_kept_moves_settle import a_fed_client, held, in_the_fault_callback, the_node
from test_where_a_moved_node_is import (LIMIT_S, STORED, bench, hub_reboot, jump_to_update,  # noqa: F401 (fixture)
                                        reboot, reboot_in_dfu, stored, unstored)
from waits import eventually

MOVES = {
    "an unstored push": (unstored, STORED),
    "a stored push (control)": (stored, 7),
}
# The restarts, and whether they are the hub's own (behind a gateway the hub's restarts the gateway).
RESTARTS = {
    "reboot": (reboot, False),
    "reboot_in_dfu": (reboot_in_dfu, False),
    "jump_to_bootloader": (jump_to_update, False),
    "hub reboot": (hub_reboot, True),
}


def step(simulation, hub):
    """Runs the held simulation for 20 ms, read by the host; never ends a wait."""
    simulation.run_for_time(timedelta(milliseconds=20))
    read_everything(simulation, hub)
    return False


@pytest.mark.parametrize("restart", RESTARTS)
@pytest.mark.parametrize("moves", MOVES)
def test_a_restart_in_a_fault_callback_takes_the_client_where_the_node_restarted(bench, moves, restart, capfd):
    simulation, hub, client, stored_id, name = bench
    move, restarts_on = MOVES[moves]
    restart_node, the_hubs = RESTARTS[restart]
    if the_hubs and not hub.has_direct_vela_mc_connection():
        pytest.skip("behind a gateway the hub's restart restarts the gateway, and asks no node")
    move(client, stored_id)
    node_id = bytes([stored_id if restarts_on == STORED else restarts_on])
    fed = a_fed_client(simulation, hub, client)
    capfd.readouterr()
    assert in_the_fault_callback(simulation, hub, fed, lambda: restart_node(simulation, hub, client)) is None
    # The restart's own thread asks the node, whose answer comes as the simulation runs; then the
    # restart goes, and takes a few simulated milliseconds.
    assert eventually(lambda: restarts_sent(hub) == 1 or step(simulation, hub), LIMIT_S), "no restart was sent"
    for _ in range(50):  # a simulated second
        step(simulation, hub)
    out = capfd.readouterr().out
    assert out.count("is rebooting") == 1, out
    node = the_node(simulation, hub)
    assert node.get_configuration().can_bus_id == node_id, "the node restarts on its stored id"
    assert client.get_node_id() == node_id, f"the client is on {client.get_node_id()!r}, its node on {node_id!r}"
    assert held(simulation, hub, client.pull_name) == name
