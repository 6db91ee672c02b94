"""The kit's main use, in simulated time: a gateway with four motor controllers, each streaming
its state feed while a host thread of its own asks it for echoes, states and configuration
values. Every packet crosses the CAN bus whole, whatever the other threads of its sender send at
the same time. The nodes' heartbeat watch is off: the group runs free, and a host thread kept
from its core for a few milliseconds would miss a simulated second of heartbeats."""
import gc
from datetime import timedelta
import threading

import _vela_pybind as v
from gateway_traffic import assert_echo, assert_no_link_loss, turns
from mock_group_hub import without_heartbeat_watch
from waits import run_to_the_end

PORT = "COM_BUSY"
NODES = (2, 3, 4, 5)
GROUP = PORT + "=VELA_GW:gateway+" + "+".join(f"VELA_K_330:actuator_{n}" for n in NODES)


def test_feeds_and_requests_together_reach_every_device_whole():
    v.clear_mock_devices()
    group = v.register_mock_device(GROUP, track_real_time=False).sim_instance
    hub = v.VelaSerialHub(PORT)
    failures = []
    try:
        assert hub.connect()
        end = group.simulated_time() + timedelta(seconds=20)

        def requests(node):
            client = v.VelaClientCpp(hub, node)
            try:
                assert client.connect()
                without_heartbeat_watch(client)
                assert client.configure_state_feed(v.hertz(20.0))
                # A turning motor changes its state from one tick to the next.
                assert client.command_dutycycle(v.dutycycles(0.1), timedelta(milliseconds=100))
                for turn in turns(group, end, 8):
                    assert_echo(client, f"node{node}turn{turn}")
                    assert client.pull_state().fault == v.FaultType.NoFault
                    # Now and then only: a push pauses the feed around it, and the feed's restart
                    # would fix its phase to that of the pulls.
                    if turn % 8 == 0:
                        pushed = 3.0 + turn // 8 % 30 / 10
                        assert client.push_max_current(v.amperes(pushed))
                        pulled = float(client.pull_max_current())
                        assert abs(pulled - pushed) < 1e-4, f"pushed {pushed} A, pulled {pulled} A"
                assert client.stop_state_feed()
            except Exception as error:  # a request that raised was not answered rightly
                failures.append(f"node {node}: {type(error).__name__}: {error}")

        assert run_to_the_end([threading.Thread(target=requests, args=(node,)) for node in NODES],
                              progress=group.simulated_time)
        assert failures == []
        # A pull whose reply the bus lost would still be answered by the next fed state.
        assert_no_link_loss(hub, group)
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()
        gc.collect()
