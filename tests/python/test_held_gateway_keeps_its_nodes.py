"""A script holds a gateway's simulation between its calls while the gateway's controllers run
free: they wait for the held gateway's clock, also when the script's thread lacks a core for longer
than the coupling's real-time bound (as under load). Run ahead, a node that feeds its state sent
the states of its lead at once, and the gateway passes them on to the host before a pull's answer
that comes behind them: the pull, asked of another node meanwhile, timed out on the gateway's clock."""
import time
from datetime import timedelta

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import hub_on_mock_group
from test_kept_moves_settle import held
from test_where_a_moved_node_is import BENCHES, catch_up_with_the_nodes, started_on_a_thread

# How long a coupled simulation waits for a partner whose clock stands still, in real time.
REAL_TIME_BOUND_S = 3.0
STEP = timedelta(milliseconds=20)


def test_the_nodes_of_a_held_gateway_wait_for_it_past_the_bound():
    group, node, _, name = BENCHES["behind a gateway"]
    with hub_on_mock_group(group) as hub:
        client = v.VelaClientCpp(hub, node)
        assert client.connect()
        gateway = v.get_mock_device(group.split("=", 1)[0]).sim_instance
        gateway.run_for_time(STEP)  # held from now on, between the steps
        fed = v.VelaClientCpp(hub, 3)
        assert held(gateway, hub, lambda: fed.configure_state_feed(v.hertz(10.0)))
        catch_up_with_the_nodes(gateway, hub)
        calling, outcome = started_on_a_thread(hub, client.pull_name, until_it_sent=True)
        # As on a machine too starved to give the script's thread a core within the bound: the
        # gateway stays held meanwhile.
        time.sleep(REAL_TIME_BOUND_S + 1.0)
        leads = [node_sim.simulated_time() - gateway.simulated_time() for node_sim in gateway.mock_mc_sims]
        for _ in range(100):  # two simulated seconds, four times the pull's time-out
            if not calling.is_alive():
                break
            gateway.run_for_time(STEP)
            read_everything(gateway, hub)
        calling.join(60)
        assert not calling.is_alive(), "the pull did not end"
        assert outcome == [name], f"the nodes led the held gateway by {leads}"
        assert max(leads) <= STEP, f"the nodes ran ahead of the held gateway by {leads}"
