"""A push of the gateway's id that got no answer, on a gateway group in simulated time: the request
went out, so the gateway may have stored the id, to take at its next start, while it still runs on
its earlier one. Both stay held against nodes' moves, a read of what it stored included, each
refusal naming its step; once that step is taken the move works and every id names one device."""
import pytest

from gateway_id_bench import sound_bus
from mock_group_hub import connected_client
from test_gateway_id_roads_beside_restarts import GatewayRunner, paused_gateway
from test_gateway_ids import NEXT, RUNNING, answers, hub, raises_exactly, restart_the_gateway  # noqa: F401
from waits import eventually

UNANSWERED = ("- the gateway may have stored id 6, to take at its next start, or kept the id stored before: each "
              "stays held as its own - hub.pull_can_id() reads the id it stored; hub.reboot() and then "
              "hub.pull_can_id() read the id it runs on")


def nothing_read(hub):
    pass


def read_what_it_stored(hub):
    assert hub.pull_can_id() == b"\x06"


def keep_the_gateway_on_its_id(hub, client):
    assert hub.push_can_id(1)
    return 1


def restart_and_read(hub, client):
    restart_the_gateway(hub, client)
    assert hub.pull_can_id() == b"\x06"
    return 6


# Before the move: nothing, or the read that tells what the gateway stored; the id a node's move
# then targets, its refusal, and the step that refusal names, which returns the id the gateway
# comes back on.
ROADS = [
    (nothing_read, 6, NEXT, keep_the_gateway_on_its_id),
    (read_what_it_stored, 1, RUNNING, restart_and_read),
]


@pytest.mark.parametrize("before, target, refusal, step", ROADS,
                         ids=["onto the id it may take next", "onto the id it runs on, after a read"])
def test_a_push_the_gateway_did_not_answer_holds_both_its_ids_until_the_step_named(hub, before, target, refusal,
                                                                                   step):
    client = connected_client(hub, 2)
    gateway = paused_gateway(hub)
    with pytest.raises(RuntimeError, match="timeout waiting for PushSingleParam") as timed_out:
        hub.push_can_id(6)
    assert str(timed_out.value).strip().endswith(UNANSWERED), str(timed_out.value)
    with GatewayRunner(gateway):
        assert eventually(lambda: answers(client), limit=30), "the gateway did not answer again"
        before(hub)
        with raises_exactly(refusal):
            client.push_node_id(target)
        assert client.get_node_id() == b"\x02"
        comes_back_on = step(hub, client)
        assert client.push_node_id(target)
        restart_the_gateway(hub, client)
        assert hub.get_node_id() == bytes([comes_back_on])
        assert sound_bus(hub, [client]) == sorted([3, target])
