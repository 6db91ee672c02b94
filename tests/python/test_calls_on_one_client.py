"""Calls on one client from several threads at once, on a simulated lone actuator and behind a
simulated gateway: a configuration push beside a pull or a console command of the same client is
acknowledged as its own and applied."""
import threading

import pytest

import _vela_pybind as v
from mock_group_hub import connected_client, hub_on_mock_group, without_heartbeat_watch
from waits import run_to_the_end

LINKS = {
    "lone": ("COM_CALLS_LONE=VELA_K_110:a2", 2),
    "gateway": ("COM_CALLS_GW=VELA_GW:gw+VELA_K_110:a2+VELA_T_220:a3", 2),
}
PUSHES = 60


def pull(client, turn):
    client.pull_configuration()


def echo(client, turn):
    assert client.send_ascii_command(f"echo turn{turn}")


@pytest.mark.parametrize("partners", [(pull,), (echo,), (pull, echo)], ids=["pull", "console", "pull-and-console"])
@pytest.mark.parametrize("link", LINKS, ids=list(LINKS))
def test_a_push_beside_other_transfers_of_the_client_is_acknowledged_and_applied(link, partners):
    """Behind a gateway the node takes a whole configuration only while it sends no long answer
    of the client's (its CAN receive ring would overflow and drop the push)."""
    group, node = LINKS[link]
    with hub_on_mock_group(group) as hub:
        client = connected_client(hub, node)
        without_heartbeat_watch(client)
        conf = client.pull_configuration()
        failures = []
        pushed = []

        def push():
            try:
                for turn in range(PUSHES):
                    conf.phase_current_max = v.amperes(3.0 + turn / 10)
                    client.push_configuration(conf, False)
                    pushed.append(float(conf.phase_current_max))
            except Exception as error:  # a push that raised was lost or not acknowledged
                failures.append(f"push: {type(error).__name__}: {error}")

        def beside(partner):
            try:
                for turn in range(PUSHES):
                    partner(client, turn)
            except Exception as error:
                failures.append(f"{partner.__name__}: {type(error).__name__}: {error}")

        threads = [threading.Thread(target=push)]
        threads += [threading.Thread(target=beside, args=(partner,)) for partner in partners]
        assert run_to_the_end(threads)
        assert failures == []
        assert len(pushed) == PUSHES
        assert float(client.pull_configuration().phase_current_max) == pytest.approx(pushed[-1])
