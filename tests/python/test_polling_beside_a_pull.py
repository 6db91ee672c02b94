"""The hub's state polling switched by the user on one thread while another thread's call
suspends it: once both returned, polling runs as the user last set it. The gateway group runs in
simulated time, held while the user switches and stepped afterwards, so the other call is still
inside its suspension when the user switches."""
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import connected_client, hub_on_mock_group
from waits import eventually

GROUP = "COM_P=VELA_GW:gw+VELA_K_110:a2+VELA_T_220:a3"

# A console command suspends polling for its whole wait. (A configuration pull beside polling
# in flight while the simulation is held outlives its time-out on the simulated clock as
# stepped here, old code and new: the C++ tests cover its suspension.)
BESIDE = {
    "send_ascii_command": lambda client: client.send_ascii_command("help", 500),
}

# Polling before, the user's switch during the other call, and whether polling runs after.
SWITCHES = {
    "deactivated": (True, lambda hub: hub.deactivate_state_polling(), False),
    "activated": (False, lambda hub: hub.activate_state_polling(timedelta(milliseconds=50)), True),
}


@pytest.mark.parametrize("switch", SWITCHES)
@pytest.mark.parametrize("beside", BESIDE)
def test_polling_runs_as_the_user_last_set_it_beside_a_suspending_call(beside, switch):
    on_before, user_switch, on_after = SWITCHES[switch]
    with hub_on_mock_group(GROUP) as hub:
        group = v.get_mock_device(GROUP.split("=", 1)[0]).sim_instance
        client = connected_client(hub, 2)
        if on_before:
            hub.activate_state_polling(timedelta(milliseconds=50))
        group.run_for_time(timedelta(milliseconds=1))  # held from here on
        sent = hub.get_rx_tx_stats().num_tx_packets
        outcome = []

        def call():
            try:
                outcome.append(BESIDE[beside](client))
            except Exception as error:  # the test shows it
                outcome.append(error)

        other = threading.Thread(target=call)
        other.start()
        # A state request in flight when the simulation was held waits out its real-time limit
        # before the suspension has polling stopped and the call sends.
        assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent and not hub.has_state_polling(),
                          limit=60), "the call sent nothing"
        user_switch(hub)
        # Stepped, each step read to the end: the call's wait runs on the simulated clock.
        for _ in range(500):
            if not other.is_alive():
                break
            group.run_for_time(timedelta(milliseconds=20))
            read_everything(group, hub)
        other.join(60)
        assert not other.is_alive(), "the call did not end"
        assert not isinstance(outcome[0], Exception), outcome[0]
        assert hub.has_state_polling() == on_after
