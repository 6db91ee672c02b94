"""Counting the states a simulated device sends, with its simulation held between counts."""
from datetime import timedelta

import _vela_pybind as v
from waits import eventually

STATE = ord(v.VelaPacketID.GetState.value)


def read_everything(simulation, hub):
    """Waits until the host has read every packet the device sent."""
    assert eventually(lambda: simulation.link_stats().num_rx_packets == hub.get_rx_tx_stats().num_rx_packets,
                      limit=60), "the host did not read what the device sent"


def states_in_two_seconds(simulation, hub, node=None):
    """The states the device (behind a gateway: the node) sends in the next two simulated
    seconds; the simulation is held afterwards."""
    key = STATE if node is None else node << 8 | STATE
    simulation.run_for_time(timedelta(milliseconds=1))
    read_everything(simulation, hub)
    before = hub.received_stats().get(key, 0)
    simulation.run_for_time(timedelta(seconds=2))
    read_everything(simulation, hub)
    return hub.received_stats().get(key, 0) - before
