"""A simulated K_330 reached through a mock port, alone or in a gateway group, with a connected
client, the host's heartbeat and the node's watch of it off; and how far its output turns."""
import contextlib

import _vela_pybind as v
from mock_group_hub import hub_on_mock_group, without_heartbeat_watch
from motor_turns import output_turns

# spec with {port} for the port's name, node of the client (None: the actuator is the port's own
# device)
PLACEMENTS = {
    "lone": ("{port}=VELA_K_330:a", None),
    "group": ("{port}=VELA_GW:gw+VELA_K_330:a2+VELA_T_220:a3", 2),
}
SAMPLES = 1000
SAMPLES_BOUND_S = 0.5


@contextlib.contextmanager
def connected_actuator(port, placement):
    """The placement's group with a connected client of its K_330: yields the group's simulation,
    the actuator's and the client."""
    spec, node = PLACEMENTS[placement]
    with hub_on_mock_group(spec.format(port=port)) as hub:
        device = v.get_mock_device(port).sim_instance
        actuator = v.get_mock_actuator(port) if node is None else device.mock_mc_sims[0]
        client = v.VelaClientCpp(hub) if node is None else v.VelaClientCpp(hub, node)
        assert client.connect()
        hub.set_auto_heartbeat(False)
        without_heartbeat_watch(client)
        yield device, actuator, client


def turns_over_samples(device, actuator):
    """Output turns over the next SAMPLES samples of the actuator, taken as its group runs."""
    actuator.start_sampling(SAMPLES)
    start = device.simulated_time()
    while (len(actuator.sampled_currents) < SAMPLES
           and (device.simulated_time() - start).total_seconds() < SAMPLES_BOUND_S):
        device.sleep_for(0.01)
    assert len(actuator.sampled_currents) == SAMPLES, f"{len(actuator.sampled_currents)} samples taken"
    return output_turns(actuator)
