"""The gateway's ids beside its restart and its nodes' restarts into their bootloader, on a gateway
group in simulated time: a restart that the gateway takes late, node moves from another thread while
the gateway restarts, and restarts into the bootloader followed by the id calls. Whatever the timing,
no two devices end on one CAN id, and every refusal names a step that then works."""
import datetime
import threading

import pytest

import _vela_pybind as v

from gateway_id_bench import sound_bus
from mock_group_hub import connected_client
from test_gateway_ids import BOTH, NEXT, RUNNING, answers, hub, push_configuration, raises_exactly  # noqa: F401
from waits import eventually

GATEWAY_RUN_SLICE = datetime.timedelta(milliseconds=100)


class GatewayRunner:
    """Runs a paused simulated gateway on in short slices until stopped: a run leaves it paused."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run_on, daemon=True)

    def run_on(self):
        while not self.stopping.is_set():
            self.gateway.run_for_time(GATEWAY_RUN_SLICE)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=60)
        assert not self.thread.is_alive(), "the gateway's run did not end"


def paused_gateway(hub):
    gateway = v.get_mock_device(hub.get_port_name()).sim_instance
    gateway.run_for_time(datetime.timedelta(milliseconds=1))
    assert gateway.is_paused()
    return gateway


def test_a_restart_the_gateway_takes_late_releases_no_held_id(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    gateway = paused_gateway(hub)
    hub.reboot()  # written; the paused gateway reads it once it runs again
    with pytest.raises(RuntimeError, match="timeout waiting for PullSingleParam"):
        hub.pull_can_id()
    # No read of the id it runs on: both stay held, and the refusal names the read.
    with raises_exactly(RUNNING):
        client.push_node_id(1)
    assert hub.get_node_id() == b"\x06"

    with GatewayRunner(gateway):
        assert eventually(lambda: answers(client), limit=30), "the gateway did not come back"
        running = hub.pull_can_id()[0]  # the step the refusal names
        free = ({1, 6} - {running}).pop()
        assert client.push_node_id(free)
        assert sound_bus(hub, [client]) == sorted([free, 3])


def outcome(call):
    try:
        return call()
    except (v.TimeoutException, RuntimeError) as error:  # a time-out: a move the restarting gateway lost, kept
        return str(error).strip().splitlines()[-1].strip()


def test_node_moves_from_another_thread_while_the_gateway_restarts_leave_one_device_per_id(hub):
    mover = connected_client(hub, 2)
    other = connected_client(hub, 3)
    assert hub.push_can_id(6)
    outcomes = {}

    def move_on():
        for target in (1, 6, 7):
            outcomes[target] = outcome(lambda: mover.push_node_id(target))

    thread = threading.Thread(target=move_on)
    thread.start()
    hub.reboot()
    thread.join(timeout=120)
    assert not thread.is_alive(), "the moves did not end"
    # The id it takes at its next start is refused as such before the restart went, and as the one it
    # came back on and keeps after it.
    assert outcomes[1] == RUNNING and outcomes[6] in (NEXT, BOTH.format(6)), outcomes
    assert outcomes[7] is True or outcomes[7].endswith("node 2 may still move to 7 - its client follows it when "
                                                       "it confirms"), outcomes[7]
    assert eventually(lambda: answers(other), limit=30), "the gateway did not come back"
    ids = sound_bus(hub, [mover, other])
    assert ids in ([2, 3], [3, 7])


def test_a_gateway_restarted_into_its_bootloader_holds_its_ids_until_it_is_back_and_read(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    hub.jump_to_bootloader(v.BootKey.system_bootloader)
    for node_id, message in [(1, RUNNING), (6, BOTH.format(6))]:  # it comes back on 6
        with raises_exactly(message):
            client.push_node_id(node_id)
    assert eventually(lambda: answers(client), limit=30), "the gateway did not come back"
    running = hub.pull_can_id()[0]
    free = ({1, 6} - {running}).pop()
    assert client.push_node_id(free)
    assert sound_bus(hub, [client]) == sorted([free, 3])


def test_a_node_restart_into_its_bootloader_onto_the_gateways_next_id_is_refused_until_the_step_it_names(hub):
    client = connected_client(hub, 2)
    push_configuration(client, 5, store_it=False)  # runs on 5, 2 stored
    assert hub.push_can_id(2)
    with raises_exactly("node 5 would restart on id 2, the gateway's id, which it takes at its next start: no restart "
                        "sent - push_node_id(5) stores the id it is on, or hub.push_can_id(1) keeps the gateway on id 1"):
        client.reboot_in_dfu()
    assert client.push_node_id(5)  # the step the refusal names
    client.reboot_in_dfu()
    assert eventually(lambda: answers(client), limit=30), "the node did not come back"
    assert client.get_node_id() == b"\x05"
    assert client.push_node_id(4)
    assert client.pull_configuration().can_bus_id == b"\x04"
    assert [node.id for node in hub.scan_vela_can()] == [b"\x03", b"\x04"]


def connects(hub):
    try:
        return hub.connect()
    except RuntimeError as error:  # the restarting gateway answers nothing, or serves no link yet: connect again
        last_line = str(error).splitlines()[-1]
        assert (last_line.endswith("- connect again once the device answers: a busy one answers once its routine ended")
                or last_line.endswith(f"{hub.get_port_name()}: the device is restarting (its USB link is down during "
                                      "its restart) - connect again once the device has restarted")), str(error)
        return False


def test_a_link_dropped_during_the_gateway_restart_keeps_its_ids_held_until_it_is_back_and_read(hub):
    client = connected_client(hub, 2)
    assert hub.push_can_id(6)
    hub.reboot()
    hub.disconnect(True)
    with raises_exactly(RUNNING):
        client.push_node_id(1)
    assert eventually(lambda: connects(hub), limit=30), "the gateway did not come back"
    assert client.connect()
    # The connection read the id the gateway came back on: the restart's hold ended.
    running = hub.get_node_id()[0]
    free = ({1, 6} - {running}).pop()
    assert client.push_node_id(free)
    assert sound_bus(hub, [client]) == sorted([free, 3])
