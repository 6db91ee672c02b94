"""Calls on one client from several threads at once, on a simulated lone actuator and behind a
simulated gateway: a configuration push beside a pull or a console command of the same client is
acknowledged as its own and applied, and a future of the client dropped in its fault callback
holds neither the hub's reader nor another thread's call."""
import threading

import pytest

import _vela_pybind as v
from mock_group_hub import connected_client, hub_on_mock_group, without_heartbeat_watch
from waits import eventually, run_to_the_end

LINKS = {
    "lone": ("COM_CALLS_LONE=VELA_K_110:a2", 2),
    "gateway": ("COM_CALLS_GW=VELA_GW:gw+VELA_K_110:a2+VELA_T_220:a3", 2),
}
PUSHES = 60


def pull(client, turn):
    client.pull_configuration()


def echo(client, turn):
    assert client.send_ascii_command(f"echo turn{turn}")


@pytest.mark.parametrize("partners", [(pull,), (echo,), (pull, echo)], ids=["pull", "console", "pull-and-console"])
@pytest.mark.parametrize("link", LINKS, ids=list(LINKS))
def test_a_push_beside_other_transfers_of_the_client_is_acknowledged_and_applied(link, partners):
    """Behind a gateway the node takes a whole configuration only while it sends no long answer
    of the client's (its CAN receive ring would overflow and drop the push)."""
    group, node = LINKS[link]
    with hub_on_mock_group(group) as hub:
        client = connected_client(hub, node)
        without_heartbeat_watch(client)
        conf = client.pull_configuration()
        failures = []
        pushed = []

        def push():
            try:
                for turn in range(PUSHES):
                    conf.phase_current_max = v.amperes(3.0 + turn / 10)
                    client.push_configuration(conf, False)
                    pushed.append(float(conf.phase_current_max))
            except Exception as error:  # a push that raised was lost or not acknowledged
                failures.append(f"push: {type(error).__name__}: {error}")

        def beside(partner):
            try:
                for turn in range(PUSHES):
                    partner(client, turn)
            except Exception as error:
                failures.append(f"{partner.__name__}: {type(error).__name__}: {error}")

        threads = [threading.Thread(target=push)]
        threads += [threading.Thread(target=beside, args=(partner,)) for partner in partners]
        assert run_to_the_end(threads)
        assert failures == []
        assert len(pushed) == PUSHES
        assert float(client.pull_configuration().phase_current_max) == pytest.approx(pushed[-1])


@pytest.mark.parametrize("start", [lambda client: client.collect_samples_async(20, 1),
                                   lambda client: client.pull_state_async()],
                         ids=["collect_samples_async", "pull_state_async"])
def test_a_future_dropped_in_the_fault_callback_holds_neither_the_reader_nor_another_thread(start):
    """The callback drops futures of tasks that await replies only the reader routes, while
    another thread's feed stop awaits its acknowledgement: the reader goes on at once and routes
    it. A reader held until the tasks' real-time limits would leave the stop unacknowledged past
    its own limit."""
    group, node = LINKS["lone"]
    with hub_on_mock_group(group) as hub:
        client = connected_client(hub, node)
        hub.set_auto_heartbeat(False)
        armed = threading.Event()
        in_callback = threading.Event()
        stop_sent = threading.Event()
        dropped = threading.Event()
        failures = []

        def on_fault(fault):
            # Once the feed's start was acknowledged, and once.
            if not armed.is_set() or in_callback.is_set():
                return
            in_callback.set()
            if not stop_sent.wait(60.0):
                failures.append("the feed stop was never sent")
            # Two in turn: a reader held by each until its task's real-time limit would still be
            # held when the stop's own limit, which began before the first task, has passed.
            for _ in range(2):
                future = start(client)
                del future
            dropped.set()

        stopped = []

        def stop_feed():
            try:
                stopped.append(client.stop_state_feed())
            except Exception as error:
                stopped.append(f"{type(error).__name__}: {error}")

        client.set_on_fault_callback(on_fault)
        assert client.configure_state_feed(v.hertz(10.0))
        armed.set()
        assert in_callback.wait(60.0), "no fed state called the callback"
        sent_before = hub.get_rx_tx_stats().num_tx_packets
        stopper = threading.Thread(target=stop_feed)
        stopper.start()
        assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent_before, 60.0), "the stop was not sent"
        stop_sent.set()
        stopper.join(60.0)
        assert not stopper.is_alive(), "the feed stop never returned"
        assert dropped.wait(60.0), "the callback never dropped its future"
        client.set_on_fault_callback(None)
        assert failures == []
        assert stopped == [True]


REFUSED_ON_THE_READER = ("a result cannot be awaited in a client's packet filter or fault callback, on the reader that "
                         "receives its replies: take it once the callback has returned")
# Each asynchronous call, and what tells its result.
STARTS = {
    "collect_samples_async": (lambda client: client.collect_samples_async(20, 1),
                              lambda result: len(result) == 20),
    "pull_state_async": (lambda client: client.pull_state_async(),
                         lambda result: type(result).__name__ == "feed_state_t_fview"),
}


@pytest.mark.parametrize("taken", ["in the callback", "after the callback"])
@pytest.mark.parametrize("kind", STARTS, ids=list(STARTS))
@pytest.mark.parametrize("link", LINKS, ids=list(LINKS))
def test_a_futures_get_in_the_fault_callback_is_refused_at_once_and_the_future_kept(link, kind, taken):
    """The task awaits replies that only the reader routes, so a get() there could only end by
    the task's real-time limit, with the reader, and another thread's call sent meanwhile,
    stalled until then. Refused, the callback returns at once: the other thread's call is
    answered, and the future gives its result off the reader."""
    group, node = LINKS[link]
    start, is_its_result = STARTS[kind]
    with hub_on_mock_group(group) as hub:
        client = connected_client(hub, node)
        hub.set_auto_heartbeat(False)
        name = client.pull_name()
        armed = threading.Event()
        in_callback = threading.Event()
        futures = []
        outcomes = []
        pulled = []

        def pull_name():
            try:
                pulled.append(client.pull_name())
            except Exception as error:
                pulled.append(f"{type(error).__name__}: {error}")

        puller = threading.Thread(target=pull_name)

        def on_fault(fault):
            # Once the feed's start was acknowledged, and once.
            if not armed.is_set() or in_callback.is_set():
                return
            in_callback.set()
            sent_before = hub.get_rx_tx_stats().num_tx_packets
            puller.start()
            if not eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent_before, 60.0):
                outcomes.append("the other thread's pull was not sent")
            futures.append(start(client))
            if taken == "in the callback":
                try:
                    futures[0].get()
                    outcomes.append("returned")
                except Exception as error:  # its text ends the message, after where it was thrown
                    outcomes.append(f"{type(error).__name__}: {str(error).splitlines()[-1].strip()}")
            outcomes.append("returned from the callback")

        client.set_on_fault_callback(on_fault)
        assert client.configure_state_feed(v.hertz(10.0))
        armed.set()
        assert eventually(lambda: outcomes[-1:] == ["returned from the callback"], 120.0), outcomes
        client.set_on_fault_callback(None)
        expected = [f"RuntimeError: {REFUSED_ON_THE_READER}"] if taken == "in the callback" else []
        assert outcomes == expected + ["returned from the callback"]
        puller.join(60.0)
        assert not puller.is_alive(), "the other thread's pull never returned"
        assert pulled == [name]
        assert is_its_result(futures[0].get())
