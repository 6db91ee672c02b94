"""A node behind a gateway restarted while it streams samples to the host: the restart cuts one
of its packets in the middle, and its pieces stay in the gateway's reassembly buffer. The node's
next answer must still reach the host; only the cut packet is lost, and the gateway says so.
The group stands still while the host sends, so the restart meets the stream at a known moment
of simulated time."""
import threading

import _vela_pybind as v
from fed_states import read_everything
from mock_group_hub import connected_client, hub_on_mock_group
from waits import eventually

PORT = "COM_CUT_PACKET"
GROUP = f"{PORT}=VELA_GW:gw+VELA_K_110:a2"
NODE = 2
SAMPLES = 500
# Sample packets the host has before the restart: the stream runs.
STREAMING = 2
STEP_S = 0.001
STEPS = 1000
# Past the node's restart.
RESTART_S = 1.0
SAMPLES_KEY = NODE << 8 | ord(v.VelaPacketID.CollectSamples.value)
QUERY_KEY = NODE << 8 | ord(v.VelaPacketID.PullSingleParam.value)
CUT_PACKET = f"ERROR - message size mismatch {NODE} seen by 1 "


def run_until(group, hub, key, count):
    """Steps the standing group until the host has count packets of kind key. The host reads all
    the group sent before each step, so the group stops at the step that sent the packet, however
    late the host's reader gets a core."""
    for _ in range(STEPS):
        read_everything(group, hub)
        if hub.received_stats().get(key, 0) >= count:
            return
        group.run_for_time(STEP_S)
    raise AssertionError(f"{count} packets of kind {key:#x} not received in {STEPS * STEP_S} s")


def sent_while_standing(hub, call):
    """Starts call(); returns once the host sent its first packet to the standing group, so that
    the packet arrives at a known moment of simulated time."""
    sent = hub.get_rx_tx_stats().num_tx_packets
    result = call()
    assert eventually(lambda: hub.get_rx_tx_stats().num_tx_packets > sent), "nothing was sent"
    return result


def reboot_while_standing(group, hub, client):
    """client.reboot(): it first asks the node where it comes back; the group runs until the node
    answered, then stands while the reboot request leaves."""
    answered = hub.received_stats().get(QUERY_KEY, 0) + 1
    rebooting = threading.Thread(target=client.reboot)
    sent_while_standing(hub, rebooting.start)
    run_until(group, hub, QUERY_KEY, answered)
    rebooting.join(60)
    assert not rebooting.is_alive(), "the reboot did not end"


def test_the_first_answer_after_a_restart_that_cut_a_packet_arrives(capfd):
    with hub_on_mock_group(GROUP) as hub:
        group = v.get_mock_device(PORT).sim_instance
        client = connected_client(hub, NODE)
        hub.set_auto_heartbeat(False)  # the host sends nothing of its own accord
        group.run_for_time(STEP_S)  # stands still from here
        samples = hub.received_stats().get(SAMPLES_KEY, 0)
        # Cut by the restart, it waits for its samples until its time-out, in simulated time;
        # dropped once the hub is gone, it ends at once.
        collecting = sent_while_standing(hub, lambda: client.collect_samples_async(SAMPLES, 0))
        run_until(group, hub, SAMPLES_KEY, samples + STREAMING)
        reboot_while_standing(group, hub, client)
        group.wait_time(RESTART_S)  # runs on from here
        try:
            name = client.pull_name()
        except v.TimeoutException as error:
            name = str(error).splitlines()[-1]
    del collecting
    cut = capfd.readouterr().out.count(CUT_PACKET)
    assert cut == 1, f"{cut} packets cut by the restart: the test shows nothing"
    assert name == "a2", f"the first answer after the restart: {name}"
