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



def feed_stamps(simulation, hub, client, periods, node=None):
    """The time stamps, in milliseconds of the node's clock, of the node's consecutive fed states
    over its next `periods` periods at least, as the client files them: neither the window's phase
    nor how the simulated clock cuts the feed plays a part. The simulation is held afterwards."""
    key = STATE if node is None else node << 8 | STATE
    stamps = []
    # Called on the hub's reader for every fed state, once the client filed it.
    client.set_on_fault_callback(lambda fault: stamps.append(client.get_latest_state().timestamp))
    try:
        simulation.run_for_time(timedelta(milliseconds=1))
        read_everything(simulation, hub)
        base = hub.received_stats().get(key, 0)
        for _ in range(100000):  # bounds a broken test: the node feeds at 1 Hz at least
            counted = hub.received_stats().get(key, 0) - base
            if counted > periods:
                break
            simulation.run_for_time(timedelta(milliseconds=100))
            read_everything(simulation, hub)
        assert counted > periods, "the node does not feed"
        # The reader counts a state before it routes it to the client.
        assert eventually(lambda: len(stamps) >= counted, limit=60), "the client did not file every state"
    finally:
        client.set_on_fault_callback(None)
    # Consecutive states of the feed (the first may be the one before the window, whose routing
    # ended after the callback was set).
    return stamps


def mean_period_of(stamps):
    """The mean period, in milliseconds, of consecutive states stamped so."""
    return ((stamps[-1] - stamps[0]) % 2**32) / (len(stamps) - 1)


def mean_period_ms(simulation, hub, client, periods, node=None):
    """The mean period of the node's feed over its next `periods` periods at least, in
    milliseconds of the node's clock; the simulation is held afterwards."""
    return mean_period_of(feed_stamps(simulation, hub, client, periods, node))
