"""A node behind a gateway restarted while it sends a sample packet: the restart cuts the packet,
and its pieces stay in the gateway's reassembly buffer. The node's next answer must still reach
the host; only the cut packet is lost, and the gateway says so.

The group runs in held steps of simulated time, and each step ends where the host's reader
passes, so that the reader passes at the very moment the group stands at. Before the next step
the host has done all that the pass set off: the restart, which the client sends once the reader
passes on the answer to its question, enters the gateway at a set simulated moment, however late
the host's threads get a core. A sparse collection sends one short packet every 3.3 simulated ms,
and the node takes about half a millisecond of it to put one on the bus: the collection starts at
a chosen point after a reader's pass and the question at a chosen point after a packet the gateway
forwarded, until a restart lands inside a packet; the gateway's log tells which restart cut one."""
from datetime import timedelta

import _vela_pybind as v
from mock_group_hub import connected_client, hub_on_mock_group
from waits import CallOnAThread, eventually

PORT = "COM_CUT_PACKET"
GROUP = f"{PORT}=VELA_GW:gw+VELA_K_110:a2"
NODE = 2
NAME = "a2"
SAMPLES, SAMPLE_STEP = 400, 99
PERIOD_US = 3333
# The collection starts shift_us after a pass of the host's reader, which passes once per
# simulated millisecond, and the question after_us after a packet the gateway forwarded, in µs:
# the restart goes at the reader's first pass after the answer, so that the shifts move it through
# a millisecond of the stream's period. Two or three of every 20 shifts land inside a packet, the
# same ones from run to run; each further point after a packet moves that window.
PLACES_US = [(shift, after) for after in range(0, PERIOD_US, 500) for shift in range(0, 1000, 50)]
FINE = timedelta(microseconds=50)
STEP = timedelta(milliseconds=1)
ZERO = timedelta(0)
RESTART = timedelta(seconds=1)  # a restart takes a few simulated milliseconds
# Bounds only a broken test, in seconds of the host's clock.
LIMIT_S = 60
CUT = f"ERROR - message size mismatch {NODE} seen by 1 "
# The key of the node's answers to the question a restart asks first (where it comes back).
QUESTION = NODE << 8 | ord(v.VelaPacketID.PullSingleParam.value)


def sent(hub):
    return hub.get_rx_tx_stats().num_tx_packets


def forwarded(group):
    """The packets the gateway sent to the host."""
    return group.link_stats().num_rx_packets


def answers(hub):
    return hub.received_stats().get(QUESTION, 0)


def reader_done_with(hub, now):
    """The host's reader passed at or before now and idles past it."""
    idle = hub.reader_idle_until()
    return idle is not None and idle > now


def run_beside_the_reader(group, hub, length, settled=lambda: True, stop=lambda: False):
    """Runs the held group for length in steps that end wherever the host's reader passes. At
    each stand it waits until the reader is done with that moment, the node's clock has caught
    up with the gateway's, and settled() holds: the host does what the pass set off while the
    group stands, and the node stands where its own steps put it, not where its thread got to.
    Returns standing, early once stop() holds."""
    end = group.simulated_time() + length
    while True:
        now = group.simulated_time()
        assert eventually(lambda: reader_done_with(hub, now) and lead(group) >= ZERO and settled(), LIMIT_S), (
            f"at {now} the host's reader did not pass, the node's clock did not catch up, or what the pass set "
            "off did not happen")
        if now >= end or stop():
            return
        group.run_for_time(min(end, hub.reader_idle_until()) - now)


def run_while(group, call, step):
    """Runs call() on a thread while the held group runs in steps, and returns what it returned
    (or raises its error): its waits end by the node's answers or by simulated time, never by a
    host thread that lacks a core while the simulation runs free."""
    calling = CallOnAThread(call)
    for _ in range(3000):
        if eventually(lambda: not calling.is_alive(), limit=0.001):
            break
        group.run_for_time(step)
    return calling.outcome(LIMIT_S)


def lead(group):
    """How far the node's clock is ahead of the gateway's."""
    return group.mock_mc_sims[0].simulated_time() - group.simulated_time()


def catch_up_with_the_node(group):
    """Runs the held gateway until the node's clock no longer leads its own by a step. A node's
    simulation runs on alone while the gateway's clock stands still for long in real time (a
    host thread that lacks a core), and the stream it sends is then history to the gateway."""
    for _ in range(lead(group) // STEP + 3000):  # the lead, then 3 simulated seconds
        if lead(group) < STEP:
            return
        group.run_for_time(STEP)
    raise AssertionError(f"the gateway's clock stayed behind the node's: it leads by {lead(group)}")


def reboot_inside_the_stream(group, hub, client, shift_us, after_us):
    """Starts a collection shift_us after a pass of the host's reader, lets the gateway forward
    two of its packets, then runs after_us further and reboots the node. Returns the collection
    and the node's lead at the reboot."""
    group.run_for_time(STEP)
    catch_up_with_the_node(group)
    # To the reader's next pass, then on from there.
    assert eventually(lambda: reader_done_with(hub, group.simulated_time()), LIMIT_S), "the host's reader idles not"
    run_beside_the_reader(group, hub, hub.reader_idle_until() - group.simulated_time())
    run_beside_the_reader(group, hub, timedelta(microseconds=shift_us))
    before = sent(hub)
    collection = client.collect_samples_async(SAMPLES, SAMPLE_STEP)
    assert eventually(lambda: sent(hub) > before, LIMIT_S), "the collection was not asked"
    streamed = forwarded(group) + 2
    for _ in range(20000):  # 1 simulated second
        if forwarded(group) >= streamed:
            break
        run_beside_the_reader(group, hub, FINE)
    assert forwarded(group) >= streamed, "the node sends no samples"
    run_beside_the_reader(group, hub, timedelta(microseconds=after_us))
    # Asked while the group stands, so that the question goes at this point of simulated time.
    asked = sent(hub) + 1
    answered = answers(hub) + 1
    ahead = lead(group)
    rebooting = CallOnAThread(client.reboot)
    assert eventually(lambda: sent(hub) >= asked or not rebooting.is_alive(), LIMIT_S), "the reboot asked nothing"
    # Once the reader passed the answer on, the restart is sent before the group goes on.
    run_beside_the_reader(group, hub, timedelta(seconds=1),
                          settled=lambda: answers(hub) < answered or sent(hub) > asked or not rebooting.is_alive(),
                          stop=lambda: sent(hub) > asked or not rebooting.is_alive())
    assert sent(hub) > asked or not rebooting.is_alive(), "the node's answer did not come in a simulated second"
    run_while(group, rebooting.outcome, STEP)
    group.run_for_time(RESTART)
    return collection, ahead


def test_the_first_answer_after_a_restart_that_cut_a_packet_arrives(capfd):
    with hub_on_mock_group(GROUP) as hub:
        group = v.get_mock_device(PORT).sim_instance
        client = connected_client(hub, NODE)
        hub.set_auto_heartbeat(False)  # the host sends nothing of its own accord
        tries = []
        for shift_us, after_us in PLACES_US:
            capfd.readouterr()
            collection, ahead = reboot_inside_the_stream(group, hub, client, shift_us, after_us)
            try:
                name = run_while(group, client.pull_name, STEP * 20)
            except v.TimeoutException as error:
                name = str(error).splitlines()[-1]
            out = capfd.readouterr().out
            assert out.count("is rebooting") == 1, out
            tries.append(((shift_us, after_us), out.count(CUT), name, ahead.total_seconds()))
            del collection  # the restart ended it
            if out.count(CUT):
                break
        # Every restart, whether it cut a packet or not, is followed by an answer.
        assert [(offset, name) for offset, _, name, _ in tries] == [(offset, NAME) for offset, *_ in tries], tries
        assert tries[-1][1] == 1, f"no restart cut a packet: the test shows nothing ({tries})"
        try:
            group.validate_comm_stats()
            counted = "no drop"
        except Exception as error:  # the check names what the gateway counted
            counted = str(error)
        assert " 1 CAN multi-frame drops" in counted, counted
