"""A serial hub on a group of simulated devices registered behind a mock port for the hub's
lifetime, in simulated time, and connected clients of its nodes."""
import contextlib
import gc

import _vela_pybind as v


@contextlib.contextmanager
def hub_on_mock_group(group, real_time_floor=None):
    """Registers the group ("PORT=..."), yields a hub connected to its port, then disconnects
    and drops every mock device. A real_time_floor (a timedelta) replaces the hub's own from its
    connection on."""
    v.clear_mock_devices()
    v.register_mock_device(group, track_real_time=False)
    hub = v.VelaSerialHub(group.split("=", 1)[0])
    if real_time_floor is not None:
        v._testing.set_real_time_floor(hub, real_time_floor)
    assert hub.connect()
    try:
        yield hub
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()
        gc.collect()


def connected_client(hub, node):
    client = v.VelaClientCpp(hub, node)
    assert client.connect()
    return client


def without_heartbeat_watch(client):
    """Sets the node's heartbeat time-out to 0, which turns its watch off. A simulation running
    free passes the time-out's simulated second within milliseconds of wall time, so a test that
    does not test the watch must not leave its commands to a host thread getting a core in time."""
    conf = client.pull_configuration()
    conf.heartbeat_timeout = type(conf.heartbeat_timeout)(0.0)
    client.push_configuration(conf, False)
    assert float(client.pull_configuration().heartbeat_timeout) == 0.0
