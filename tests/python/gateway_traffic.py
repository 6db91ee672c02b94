"""Host traffic through a gateway group in simulated time, and the checks after it."""
import itertools


def turns(group, end, at_least):
    """Turn numbers from 0 until the group's simulated time has reached end, at least at_least."""
    for turn in itertools.count():
        if turn >= at_least and group.simulated_time() >= end:
            return
        yield turn


def assert_echo(client, token):
    """The node's console answers "echo <token>" with the token alone."""
    answer = client.send_ascii_command(f"echo {token}", 1.0)
    assert answer == [token], f"echo {token} answered {answer!r}"


def assert_no_link_loss(hub, group):
    """Every device's link check passes, and the host's decoder refused nothing. A request whose
    packet was lost may still be answered by a later packet: only these counters show that every
    packet arrived."""
    for device in [group] + list(group.mock_mc_sims):
        device.validate_comm_stats()
    host = hub.get_rx_tx_stats()
    assert (host.invalid_count, host.num_out_of_space) == (0, 0)
