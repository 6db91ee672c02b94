"""The hub's state polling switched by the user on one thread while another thread's call to a node
behind the gateway suspends polling: once both returned, polling runs as the user last set it.
The gateway is played on a pseudo-terminal and holds the node's answer until the user's switch
has returned, so the switch always falls inside the other call's suspension; the hub runs on a
hand clock, on which no wait of the call times out meanwhile."""
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from fake_vela_device import FakeGateway, packet_id, state_bytes
from hand_clock import HandClock

WRAP = FakeGateway.WRAP
NODE = 2


class HoldingGateway(FakeGateway):
    """Answers node 2's state requests at once, for polling, and its configuration pulls and
    console lines once `release` is set."""

    def __init__(self):
        super().__init__(9, {NODE: "actuator_1", 3: "actuator_2"})
        self.release = threading.Event()

    def node_answer(self, node, packet):
        pid = packet[0]
        if pid == packet_id("GetState"):
            return [packet[:1] + state_bytes()]
        if pid in (packet_id("GetVelaConf"), packet_id("AsciiProtocol")):
            if not self.release.wait(10):
                return []
            if pid == packet_id("GetVelaConf"):
                return [packet[:1] + v.vela_mc_conf_t().serialize()]
        return super().node_answer(node, packet)


# The other thread's call, and the packet id by which the gateway sees it sent.
BESIDE = {
    "pull_configuration": (lambda client: client.pull_configuration() is not None, "GetVelaConf"),
    "send_ascii_command": (lambda client: client.send_ascii_command("help", 0.5) == [f"node {NODE}: help"],
                           "AsciiProtocol"),
}

# Polling before the other call, the user's switch during it, and whether polling runs after.
SWITCHES = {
    "deactivated": (True, lambda hub: hub.deactivate_state_polling(), False),
    "activated": (False, lambda hub: hub.activate_state_polling(timedelta(milliseconds=50)), True),
}


@pytest.fixture
def gateway():
    device = HoldingGateway()
    yield device
    device.release.set()
    device.close()


@pytest.fixture
def clock(gateway):
    return HandClock(gateway)


@pytest.fixture
def hub(gateway, clock):
    hub = clock.install(v.VelaSerialHub(gateway.port_name))
    with clock.running():  # the bus scan ends after a quiet pause
        assert hub.connect()
    yield hub
    hub.disconnect(True)


@pytest.mark.parametrize("switch", SWITCHES)
@pytest.mark.parametrize("beside", BESIDE)
def test_polling_runs_as_the_user_last_set_it_beside_a_suspending_call(gateway, clock, hub, beside, switch):
    call, sent_id = BESIDE[beside]
    on_before, user_switch, on_after = SWITCHES[switch]
    client = v.VelaClientCpp(hub, NODE)
    assert client.connect()
    if on_before:
        hub.activate_state_polling(timedelta(milliseconds=50))
    assert hub.has_state_polling() == on_before
    outcome = []

    def other_call():
        try:
            outcome.append(call(client))
        except Exception as error:  # the test shows it
            outcome.append(error)

    other = threading.Thread(target=other_call)
    other.start()
    request = bytes([WRAP, NODE, packet_id(sent_id)])
    assert gateway.wait_for(lambda packets: any(packet.startswith(request) for packet in packets)), "the call sent nothing"
    assert not hub.has_state_polling(), "the call does not suspend polling"
    user_switch(hub)
    assert other.is_alive(), "the call ended before the user's switch"
    gateway.release.set()
    with clock.running():  # a console answer ends after a quiet pause
        other.join(10)
    assert not other.is_alive(), "the call did not end"
    assert outcome == [True]
    assert hub.has_state_polling() == on_after
