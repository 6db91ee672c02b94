"""A lone simulated K_110 or K_330 on a mock port, without real-time pacing, with its hub: the
bench of the tests of the feed through transfers."""
import gc

import pytest

import _vela_pybind as v

PORT = "COM_S"


@pytest.fixture(params=["VELA_K_110", "VELA_K_330"])
def actuator(request):
    """The simulation and a hub on its port."""
    v.clear_mock_devices()
    simulation = v.register_mock_device(f"{PORT}={request.param}", track_real_time=False).sim_instance
    hub = v.VelaSerialHub(PORT)
    try:
        yield simulation, hub
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()
        gc.collect()


def connected(hub):
    client = v.VelaClientCpp(hub)
    assert client.connect()
    return client
