"""A node busy with a console routine answers, once free, the questions it was asked meanwhile, in
turn and before anything asked since. Its late answer to a name pull that timed out must not be
taken for the stored can_bus_id that a later restart asks: the node comes back on its own id, and
its client must be there. Lone and behind a gateway, in simulated time."""
import pytest

from id_move_walk import RESTART_S, ROUTINE, bench_of, pulls_on_two_threads, wrong_on_two_threads

REBOOTS = 12  # half a simulated second apart: the routine ends within a few


def last_line(outcome):
    """A value as it is, an error by its own text, without the back trace above it."""
    return str(outcome).strip().splitlines()[-1] if isinstance(outcome, Exception) else repr(outcome)


@pytest.mark.parametrize("setup, node", [("lone with an id", 0), ("behind a gateway", 1)])
def test_a_restart_after_a_name_pull_timed_out_goes_where_the_node_comes_back(setup, node):
    with bench_of(setup) as bench:
        walker = bench.clients[node]
        own_id = walker.node_id()
        walker.client.send_ascii_command(ROUTINE, 0)
        bench.keep_busy(node, 1)
        timed_out, _ = bench.call(lambda: walker.client.pull_name(True))
        assert isinstance(timed_out, Exception) and "timed out" in str(timed_out), timed_out
        refusals = []
        for _ in range(REBOOTS):
            outcome, _ = bench.call(walker.client.reboot)
            if not isinstance(outcome, Exception):
                break
            refusals.append(str(outcome))
            bench.run(0.5)  # the user tries again a while later
        else:
            pytest.fail(f"no reboot went: {refusals[-1]}")
        assert all("no restart sent" in refusal or "nothing sent" in refusal for refusal in refusals), refusals
        bench.busy.clear()
        bench.run(RESTART_S)
        assert walker.node_id() == own_id
        assert bench.live_ids()[node] == own_id
        pulled, _ = bench.call(lambda: walker.client.pull_name(True))
        assert pulled == bench.live_nodes()[node][1]


def test_a_node_moved_onto_an_id_where_questions_went_unanswered_answers_there():
    """Questions asked on an id where no node is (a name pull, the probe of the next, a connection's
    version) stay unanswered. A node moved there later owes none of them: it answers there."""
    with bench_of("behind a gateway") as bench:
        walker = bench.clients[1]
        own_id = walker.node_id()
        taken = set(bench.live_ids()) | {other.node_id() for other in bench.clients}
        empty = next(node_id for node_id in range(2, 255) if node_id not in taken)  # 1 is the gateway's
        walker.client.set_node_id(empty)
        for name, call in [("a name pull", lambda: walker.client.pull_name(True)),
                           ("the next pull, whose probe", lambda: walker.client.pull_name(True)),
                           ("a connection", walker.client.connect)]:
            outcome, _ = bench.call(call)
            assert isinstance(outcome, Exception) and "timed out" in str(outcome), (name, outcome)
        walker.client.set_node_id(own_id)
        moved, _ = bench.call(lambda: walker.client.push_node_id(empty))
        assert moved is True
        assert bench.live_ids()[1] == empty
        pulled, _ = bench.call(lambda: walker.client.pull_name(True))
        assert pulled == bench.live_nodes()[1][1]


@pytest.mark.parametrize("setup, node", [("lone with an id", 0), ("behind a gateway", 1)])
def test_two_threads_on_one_client_get_their_answers_once_the_node_answered(setup, node):
    """A configuration pull timed out on the busy node; then two threads call the same client, one
    pulling the name, the other the current limit, while the node is busy and once it is free. A
    request of the configuration's id asks the node past the late answer with a probe of the
    name's id, which the other thread's requests hold: it waits for its turn, or for the other
    thread's answer, which tells that the node answered what it was asked before. No call is
    refused; while the node is busy a call may time out, and once the node answered either
    thread, every call gets the node's value."""
    with bench_of(setup) as bench:
        walker = bench.clients[node]
        walker.client.send_ascii_command(ROUTINE, 0)
        bench.keep_busy(node, 1)
        timed_out, _ = bench.call(walker.client.pull_configuration)
        assert isinstance(timed_out, Exception) and "timed out" in str(timed_out), timed_out
        calls_made, _ = bench.call(lambda: pulls_on_two_threads(walker, 20))
        wrong = wrong_on_two_threads(calls_made, bench.live_configurations()[node])
        assert not wrong, "\n".join(f"{pull} pull {start}: {last_line(outcome)}" for pull, start, outcome in wrong)
        answered = [end for _, _, end, outcome in calls_made if not isinstance(outcome, Exception)]
        assert answered, "the node answered no call"
        for pull in ("name", "current"):
            after = [call for call in calls_made if call[0] == pull and call[1] > min(answered)]
            assert after, f"no {pull} pull once the node answered"
