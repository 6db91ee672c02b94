"""A state feed the user stops on one thread while another thread pulls the node's
configuration, which suspends the feed around its transfer: the stop holds once both calls
returned, in every round, as it does beside a state request that suspends nothing. The gateway
group runs in simulated time; each round counts the node's states in two simulated seconds."""
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_states import states_in_two_seconds
from mock_group_hub import connected_client, hub_on_mock_group
from waits import eventually, run_to_the_end

GROUP = "COM_F=VELA_GW:gw+VELA_K_110:a2+VELA_T_220:a3"
ROUNDS = 10

BESIDE = {
    "pull_configuration": lambda client: client.pull_configuration(),
    "pull_state": lambda client: client.pull_state(),
}


@pytest.mark.parametrize("beside", BESIDE)
def test_a_stop_beside_another_threads_call_holds(beside):
    with hub_on_mock_group(GROUP) as hub:
        group = v.get_mock_device(GROUP.split("=", 1)[0]).sim_instance
        client = connected_client(hub, 2)
        for round_ in range(ROUNDS):
            assert client.configure_state_feed(v.hertz(10.0))
            assert eventually(client.is_state_feed_active), f"round {round_}: the feed did not start"
            outcomes = {}
            sent = hub.get_rx_tx_stats().num_tx_packets

            def call():
                outcomes["call"] = BESIDE[beside](client)

            def stop():
                # Once the other call has sent its first packet: within its suspension, if any.
                assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent)
                outcomes["stop"] = client.configure_state_feed(v.hertz(0.0))

            assert run_to_the_end([threading.Thread(target=call), threading.Thread(target=stop)],
                                  progress=group.simulated_time), "a call hung"
            assert set(outcomes) == {"call", "stop"}, f"round {round_}: a call failed: {outcomes}"
            assert outcomes["stop"] is True
            states = states_in_two_seconds(group, hub, node=2)
            group.wait_time(timedelta(0))  # runs free again
            assert states == 0, f"round {round_}: {states} states in 2 s after the stop beside {beside}"
