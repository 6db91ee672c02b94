"""A client on node id 0 behind a gateway, where no node is: its requests would await the gateway's
own reply ids, whose answers never come. Each is refused at once, with nothing sent, naming the
step that leads on; the gateway's own requests, a reconnection and the other clients go on as if
the client had never asked. In simulated time, behind the example group's gateway."""
import _vela_pybind as v
from id_move_walk import bench_of, name_of

REFUSED = ("no packet goes to node id 0 behind the gateway, which is no node's id (a node's id is 1 to 254): "
           "point the client at a node's id with set_node_id")


def message_of(outcome):
    return str(outcome).strip().splitlines()[-1].strip() if isinstance(outcome, Exception) else repr(outcome)


def asked(bench, calls):
    """Makes each call; returns what each gave (its error's own text) and how many packets the hub
    sent meanwhile."""
    sent = bench.hub.get_rx_tx_stats().num_tx_packets
    outcomes = [(name, message_of(bench.call(call)[0])) for name, call in calls]
    return outcomes, bench.hub.get_rx_tx_stats().num_tx_packets - sent


def test_the_gateway_answers_and_connects_again_after_a_client_on_id_0_asked():
    with bench_of("behind a gateway") as bench:
        zero = v.VelaClientCpp(bench.hub, 0)
        outcomes, sent = asked(bench, [("connect()", zero.connect), ("pull_name()", zero.pull_name),
                                       ("push_node_id(9)", lambda: zero.push_node_id(9))])
        gateway_id = bench.hub.get_node_id()
        for _ in range(2):
            assert message_of(bench.call(bench.hub.pull_can_id)[0]) == repr(gateway_id)
            assert message_of(bench.call(bench.hub.pull_name)[0]) == repr("gw")
            bench.hub.disconnect(True)
            assert message_of(bench.call(bench.hub.connect)[0]) == "True"
        assert outcomes == [(name, REFUSED) for name, _ in outcomes] and sent == 0, (outcomes, sent)


def test_another_client_connects_after_a_client_pointed_at_id_0_asked():
    with bench_of("behind a gateway") as bench:
        pointed, other = bench.clients
        pointed.client.set_node_id(0)
        outcomes, sent = asked(bench, [("connect()", pointed.client.connect),
                                       ("pull_name()", pointed.client.pull_name)])
        pointed.client.disconnect(True)
        assert message_of(bench.call(other.client.connect)[0]) == "True"
        names = [name_of(conf) for conf in bench.live_configurations()]
        assert message_of(bench.call(other.client.pull_name)[0]) == repr(names[other.node])
        assert outcomes == [(name, REFUSED) for name, _ in outcomes] and sent == 0, (outcomes, sent)
