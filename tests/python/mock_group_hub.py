"""A serial hub on a group of simulated devices registered behind a mock port for the hub's
lifetime, in simulated time, and connected clients of its nodes."""
import contextlib
import gc

import _vela_pybind as v


@contextlib.contextmanager
def hub_on_mock_group(group):
    """Registers the group ("PORT=..."), yields a hub connected to its port, then disconnects
    and drops every mock device."""
    v.clear_mock_devices()
    v.register_mock_device(group, track_real_time=False)
    hub = v.VelaSerialHub(group.split("=", 1)[0])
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
