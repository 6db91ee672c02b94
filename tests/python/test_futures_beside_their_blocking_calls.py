"""Each asynchronous call of the client gives from its future's get() what its blocking call gives
on the same link in the same state: the same kind of result, or the same error, never the data of
an earlier call; and a second get() finds the future taken. Every row runs on a fresh bench per
road, alone and behind a gateway, in simulated time, after one collection and one pull whose
results a later call must not pass for its own."""
import re
import threading
from datetime import timedelta
from types import SimpleNamespace

import pytest

import _vela_pybind as v
from mock_group_hub import connected_client, hub_on_mock_group, without_heartbeat_watch
from waits import eventually

LINKS = {
    "lone": ("COM_FUTURES_LONE=VELA_K_110:a2", 2),
    "gateway": ("COM_FUTURES_GW=VELA_GW:gw+VELA_K_110:a2", 2),
}
COUNT = 20
# Bounds only a broken test.
LIMIT_S = 60

# Each asynchronous call beside its blocking call.
CALLS = {
    "samples": (lambda client: client.collect_samples(COUNT, 1), lambda client: client.collect_samples_async(COUNT, 1)),
    "state": (lambda client: client.pull_state(), lambda client: client.pull_state_async()),
}


def silent(bench):
    """The console word holds the node's link thread for a simulated second: a request sent
    meanwhile is answered only past its time-out."""
    bench.client.send_ascii_command("chrono 1", 0)


def closed(bench):
    bench.hub.disconnect(False)


def lost_once_the_request_is_out(bench):
    """Closes the port from a thread of its own once the call's request has left. The devices
    hold still from before the call, so the request is not answered, nor does its time-out pass:
    the call is still waiting when the port closes. Returns that thread."""
    bench.simulation.run_for_time(timedelta(milliseconds=1))
    sent_before = bench.hub.get_rx_tx_stats().num_tx_packets

    def close_when_sent():
        if eventually(lambda: bench.hub.get_rx_tx_stats().num_tx_packets > sent_before, LIMIT_S):
            closed(bench)

    closing = threading.Thread(target=close_when_sent)
    closing.start()
    return closing


# Each state of the link: what comes before the call, and what goes on beside it (a thread that
# the call's road joins before or after it takes the result).
STATES = {
    "connected": (lambda bench: None, None),
    "port closed before the call": (closed, None),
    "node silent": (silent, None),
    "link lost while the call waits": (lambda bench: None, lost_once_the_request_is_out),
}


def outcome(take, taken):
    """What a call gave, in a form that two benches can compare: the kind and size of its
    result, or its error's type and text without the time at which it was raised. A result is
    also appended to taken."""
    try:
        result = take()
    except Exception as error:  # compared, and raised by nothing else
        return type(error).__name__, re.sub(r" at \S+$", "", str(error).splitlines()[-1].strip())
    taken.append(result)
    return type(result).__name__, len(result) if isinstance(result, list) else None


# The roads of a call. Each runs the thread beside (if any) from before the call, and returns what
# the call gave and what a second get() gave (None for the blocking call).
def blocking(call, beside):
    def road(bench):
        besides = beside(bench) if beside else None
        given = outcome(lambda: call(bench.client), bench.taken)
        if besides:
            besides.join(LIMIT_S)
        return given, None
    return road


def future_taken_at_once(call, beside):
    """With a thread beside, the link goes while get() waits for the task."""
    def road(bench):
        besides = beside(bench) if beside else None
        future = call(bench.client)
        given = outcome(future.get, bench.taken)
        if besides:
            besides.join(LIMIT_S)
        return given, outcome(future.get, bench.taken)
    return road


def future_taken_later(call, beside):
    """get() once the thread beside is done: the link went while the future waited untaken."""
    def road(bench):
        besides = beside(bench) if beside else None
        future = call(bench.client)
        if besides:
            besides.join(LIMIT_S)
        given = outcome(future.get, bench.taken)
        return given, outcome(future.get, bench.taken)
    return road


def on_a_fresh_bench(link, state, road):
    """Runs the road after one collection and one pull on a turning motor, and returns what it
    gave, the results it took and the earlier collection's samples."""
    group, node = LINKS[link]
    prepare, _ = STATES[state]
    with hub_on_mock_group(group) as hub:
        client = connected_client(hub, node)
        hub.set_auto_heartbeat(False)
        without_heartbeat_watch(client)
        # Turning, the node's samples differ from one collection to the next.
        assert client.command_dutycycle(v.dutycycles(0.2), timedelta(milliseconds=100))
        bench = SimpleNamespace(hub=hub, client=client, simulation=v.get_mock_device(group.split("=", 1)[0]).sim_instance,
                                taken=[])
        earlier = client.collect_samples(COUNT, 1)
        assert len(earlier) == COUNT
        client.pull_state()
        prepare(bench)
        given, second = road(bench)
        return given, second, bench.taken, earlier


@pytest.mark.parametrize("state", STATES, ids=list(STATES))
@pytest.mark.parametrize("kind", CALLS, ids=list(CALLS))
@pytest.mark.parametrize("link", LINKS, ids=list(LINKS))
def test_a_futures_get_gives_what_its_blocking_call_gives(link, kind, state):
    block, start = CALLS[kind]
    _, beside = STATES[state]
    roads = [blocking(block, beside), future_taken_at_once(start, beside), future_taken_later(start, beside)]
    outcomes = []
    for road in roads:
        given, second, taken, earlier = on_a_fresh_bench(link, state, road)
        outcomes.append(given)
        if second is not None:
            assert second[0] == "RuntimeError" and re.search("[Nn]o associated state", second[1]), second
        if kind == "samples":
            for samples in taken:
                assert not [sample for sample in samples if sample in earlier], "samples of the earlier collection"
    assert outcomes[1:] == outcomes[:1] * 2, "the blocking call, the future taken at once, the future taken later"
