"""A gateway with four motor controllers, configured while the others are commanded: one host
thread pushes whole configurations to one node (a 487-byte packet the gateway forwards over CAN
for several milliseconds) while other threads send echoes and single values to the other nodes
as fast as they are answered. Every request is answered in time and nothing a device receives is
lost, however long the gateway's USB side is busy forwarding."""
import gc
from datetime import timedelta
import threading

import _vela_pybind as v
from gateway_traffic import assert_echo, assert_no_link_loss, turns
from waits import run_to_the_end

PORT = "COM_CONF_PUSH"
NODES = (2, 3, 4, 5)
CONFIGURED = 4
GROUP = PORT + "=VELA_GW:gateway+" + "+".join(f"VELA_K_330:actuator_{n}" for n in NODES)
SIMULATED = timedelta(seconds=20)


def test_whole_configurations_pushed_beside_requests_to_other_nodes_lose_nothing():
    v.clear_mock_devices()
    group = v.register_mock_device(GROUP, track_real_time=False).sim_instance
    hub = v.VelaSerialHub(PORT)
    failures = []
    pushed = []
    try:
        assert hub.connect()
        clients = {node: v.VelaClientCpp(hub, node) for node in NODES}
        for client in clients.values():
            assert client.connect()
        end = group.simulated_time() + SIMULATED

        def configure(client):
            try:
                for turn in turns(group, end, 4):
                    conf = client.pull_configuration()
                    conf.phase_current_max = v.amperes(3.0 + turn % 30 / 10)
                    client.push_configuration(conf, store_it=False)
                    pushed.append(conf)
            except Exception as error:  # a request that raised was not answered rightly
                failures.append(f"node {CONFIGURED}: {type(error).__name__}: {error}")

        def command(client, node):
            try:
                for turn in turns(group, end, 8):
                    assert_echo(client, f"node{node}turn{turn}")
                    assert client.push_max_current(v.amperes(3.0 + turn % 30 / 10))
            except Exception as error:
                failures.append(f"node {node}: {type(error).__name__}: {error}")

        threads = [threading.Thread(target=configure, args=(clients[CONFIGURED],))]
        threads += [threading.Thread(target=command, args=(clients[node], node))
                    for node in NODES if node != CONFIGURED]
        assert run_to_the_end(threads, progress=group.simulated_time)
        assert failures == []
        assert len(pushed) >= 4
        assert clients[CONFIGURED].pull_configuration() == pushed[-1]
        assert_no_link_loss(hub, group)
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()
        gc.collect()
