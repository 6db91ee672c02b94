"""The random walk's bench itself: its hub waits for the held simulation, whose steps a starved
machine runs slowly, for as long as simulated time takes to end a wait."""
import threading

import _vela_pybind as v
from id_move_walk import LIMIT_S, bench_of
from waits import CallOnAThread, eventually

SCAN_REPLY_ID = ord(v.VelaPacketID.ScanBus.value)  # a scan's answers come from no node in particular
# The transport's own real-time floor (AsyncPacketHandler::default_real_time_floor) and the tenth
# on top of it: what a wait on a simulation that stands still lasts at most without the bench's.
DEFAULT_FLOOR_S = 10.0 * 1.1


def last_line(outcome):
    """An error's own text, without the back trace above it; anything else as it is."""
    return str(outcome).strip().splitlines()[-1].strip() if isinstance(outcome, Exception) else repr(outcome)


def scans_sent(hub):
    return v._testing.sent_stats(hub).get(SCAN_REPLY_ID, 0)


def test_a_scan_outlasts_the_default_real_time_floor_while_its_simulation_stands_still():
    """Nothing steps the held simulation while a scan waits for its quiet time, past the floor a
    hub has of itself, as on a machine that gives the stepping thread no core: the scan then ends
    by its simulated quiet time once the steps come, finding both nodes."""
    with bench_of("behind a gateway") as bench:
        sent = scans_sent(bench.hub)
        scanning = CallOnAThread(bench.hub.scan_vela_can)
        assert eventually(lambda: scans_sent(bench.hub) > sent, limit=LIMIT_S), "the scan was not sent"
        # A second on top: the wait begins a little after the request is counted.
        threading.Event().wait(DEFAULT_FLOOR_S + 1)
        stood_still = not scanning.is_alive()
        outcome, _ = bench.step_until_it_ends(scanning)
        assert not stood_still, f"the scan ended while its simulation stood still: {last_line(outcome)}"
        assert not isinstance(outcome, Exception), f"the scan failed once the simulation ran: {last_line(outcome)}"
        assert [node.id[0] for node in outcome] == [2, 3]
