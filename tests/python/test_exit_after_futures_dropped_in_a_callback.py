"""The interpreter's exit after futures of the client's asynchronous calls were dropped in its
fault callback, on the hub's reader: neither the drops nor the exit wait for the tasks, which
await replies that only the reader routes."""
import subprocess
import sys
import time

import pytest

from fresh_interpreter import environment

# How long the tasks' waits last at most: the transport's real-time floor
# (AsyncPacketHandler::default_real_time_floor), beyond the client's shorter reply time-outs. A
# drop that waits for its task holds the reader, and so the task, until then.
TASK_TIME_OUT_S = 10.0

SCRIPT = """
import threading
import time
import _vela_pybind as v
from mock_group_hub import connected_client

v.register_mock_device("COM_DROPS=VELA_K_110:a2", track_real_time=False)
hub = v.VelaSerialHub("COM_DROPS")
assert hub.connect()
client = connected_client(hub, 2)
hub.set_auto_heartbeat(False)
began = threading.Event()
dropped = threading.Event()

def on_fault(fault):
    # Every fed state calls it; the first drops two futures, each at once.
    if began.is_set():
        return
    began.set()
    start = time.monotonic()
    for _ in range(2):
        {start_call}
    print("dropped", start, flush=True)
    dropped.set()

client.set_on_fault_callback(on_fault)
assert client.configure_state_feed(v.hertz(10.0))
assert dropped.wait(120.0), "no fed state called the callback"
"""

STARTS = {
    "collect_samples_async": "client.collect_samples_async(20, 1)",
    "pull_state_async": "client.pull_state_async()",
}


@pytest.mark.parametrize("start_call", STARTS.values(), ids=STARTS.keys())
def test_the_interpreter_exits_before_a_dropped_task_would_give_up(start_call):
    result = subprocess.run([sys.executable, "-c", SCRIPT.format(start_call=start_call)], env=environment(),
                            capture_output=True, encoding="utf-8", timeout=300)
    ended = time.monotonic()
    assert result.returncode == 0, result.stderr
    words = result.stdout.split()
    assert words[:1] == ["dropped"], result.stdout
    # From the first drop to the process's end: a drop or an exit that waits for a task lasts
    # until the task gives up, the whole time-out.
    assert ended - float(words[1]) < TASK_TIME_OUT_S
