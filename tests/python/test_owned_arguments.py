"""Calls that run without the interpreter lock read only arguments of their own: another thread
that changes the caller's text (a bytearray overwritten in place, or resized, which frees its
buffer) or record while the call runs changes nothing the call reads. A str or a bytes text,
which no thread can change, is the control. The text cases run in a fresh interpreter under
Python's debug allocator, which fills freed memory with 0xDD bytes: a read of the freed buffer
shows in what the call prints, returns or stores."""
import ast
import os
import subprocess
import sys
import threading

import pytest

import _vela_pybind as v
from fake_vela_device import packet_id
from hand_clock import HandClock

# argv: the kind of text, its content, the content another thread overwrites it with (of the
# same length), then the script's own arguments. `text` is the argument; `change()` is the other
# thread's change, run on a thread of its own.
PRELUDE = """
import sys
import threading

kind, original, other = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
text = {"str": original.decode(), "bytes": original}.get(kind, bytearray(original))


def change_text():
    if kind == "bytearray overwritten":
        text[:] = other  # the same length: the buffer stays
    elif kind == "bytearray resized":
        text.extend(b"x" * 100000)  # moved to a larger buffer: the old one is freed


def change():
    changer = threading.Thread(target=change_text)
    changer.start()
    changer.join()


def wait_until(condition, why):
    for _ in range(60000):
        if condition():
            return
        threading.Event().wait(0.001)
    sys.exit(why)
"""

# The standard output is a pipe of one page that the first printed line fills: the printer waits
# to write the second line, with the text parsed, while another thread changes the text.
PRINT = PRELUDE + """
import array, fcntl, os, resource, termios
import _vela_pybind as v

reader, writer = os.pipe()
capacity = fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, resource.getpagesize())
filler = capacity - len(b"  Software: vela_mc\\n")
os.write(writer, b"f" * filler)
result = os.dup(1)
os.dup2(writer, 1)


def queued():
    count = array.array("i", [0])
    fcntl.ioctl(reader, termios.FIONREAD, count)
    return count[0]


printer = threading.Thread(target=v.print_vela_version, args=(text,))
printer.start()
wait_until(lambda: queued() == capacity, "the first line did not come in 60 s")
change()
read = []
drainer = threading.Thread(target=lambda: read.append(b"".join(iter(lambda: os.read(reader, 65536), b""))))
drainer.start()
printer.join()
os.dup2(result, 1)
os.close(writer)
drainer.join()
print(repr(read[0][filler:]))
"""

# The flag is converted after the version text: its truth value lets another thread change the
# text before the call runs.
SELECT = PRELUDE + """
import _vela_pybind as v


class Verbose:
    def __bool__(self):
        change()
        return False


try:
    print(repr(v.select_binaries(text, "*", sys.argv[4], Verbose())))
except RuntimeError as error:
    print(repr(str(error).splitlines()[-1]))
"""

# The gateway acknowledges the name once another thread has changed it: the client waits for the
# acknowledgement, then keeps the pushed name in the hub's list of scanned nodes.
PUSH_NAME = PRELUDE + """
import _vela_pybind as v
from fake_vela_device import FakeGateway, packet_id
from hand_clock import HandClock


class NamingGateway(FakeGateway):
    def node_answer(self, node, packet):
        if packet[0] == packet_id("PushSingleParam"):
            change()
            return [packet[:1] + b"\\0"]
        return super().node_answer(node, packet)


gateway = NamingGateway(9, {2: "actuator_1"})
clock = HandClock(gateway)
hub = clock.install(v.VelaSerialHub(gateway.port_name))
with clock.running():
    assert hub.connect()
client = v.VelaClientCpp(hub, 2)
pushed = client.push_name(text, False)
name_push = bytes([packet_id("PushSingleParam")])
sent = [packet[5:].rstrip(b"\\0") for packet in gateway.received if packet[2:3] == name_push]
try:
    kept = [node.name for node in hub.get_scanned_vela_nodes()]
except UnicodeDecodeError as error:
    kept = str(error)
print(repr((pushed, sent, kept)))
hub.disconnect(True)
gateway.close()
"""

KINDS = ["str", "bytes", "bytearray overwritten", "bytearray resized"]
DEVICE, OTHER_DEVICE = "vela_mc-2023.3.0-h725-board", "vela_mc-2023.3.0-h725-other"


def run_changing(script, kind, original, other, *args):
    """What script printed, run in a fresh interpreter under the debug allocator."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC="debug")
    run = subprocess.run([sys.executable, "-c", script, kind, original, other, *map(str, args)], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return ast.literal_eval(run.stdout)


@pytest.mark.parametrize("kind", KINDS)
def test_print_vela_version_prints_the_text_it_was_given(kind):
    assert run_changing(PRINT, kind, DEVICE, OTHER_DEVICE) == \
        b"  Software: vela_mc\n  Version : 2023.3.0\n  Platform: h725-board\n"


@pytest.mark.parametrize("kind", KINDS)
def test_select_binaries_selects_for_the_version_it_was_given(kind, tmp_path):
    for name in ["vela_mc-2023.3.1-h725-board.update", "vela_mc-2023.3.1-h725-other.update"]:
        (tmp_path / name).touch()
    assert run_changing(SELECT, kind, DEVICE, OTHER_DEVICE, tmp_path) == ["vela_mc-2023.3.1-h725-board.update"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_pushed_node_name_is_kept_as_it_was_sent(kind):
    assert run_changing(PUSH_NAME, kind, "actuator_one", "actuator_two") == (True, [b"actuator_one"], ["actuator_one"])


# ---- Records ---------------------------------------------------------------------------------

@pytest.fixture
def feeding_client(controller):
    """A client of the controller whose state feed is on: a push or a collection turns it off
    first, and waits for the controller's acknowledgement."""
    hub = HandClock(controller).install(v.VelaSerialHub(controller.port_name))
    client = v.VelaClientCpp(hub)
    assert client.connect()
    controller.replies[packet_id("SetVelaConf")] = lambda packet: [packet[:1] + b"\0"]
    controller.samples = [v.mc_sample_t()]
    assert client.configure_state_feed()
    assert client.is_state_feed_active()
    yield client
    client.disconnect(True)


def configuration():
    return v.get_default_configuration(v.VelaModel.VELA_T_220, "pushed")


def change_configuration(conf):
    conf.gear_ratio = 0.0  # refused by the push's own check


def sampling():
    spec = v.mc_sample_spec_t()
    spec.num_samples = 1
    return spec


def change_sampling(spec):
    spec.decimation = b"\x07"


@pytest.mark.parametrize("make,change,call,packet_name", [
    (configuration, change_configuration, lambda client, conf: client.push_configuration(conf, False), "SetVelaConf"),
    (sampling, change_sampling, lambda client, spec: client.collect_samples(spec), "CollectSamples"),
], ids=["push_configuration", "collect_samples"])
def test_a_record_changed_while_the_call_waits_is_sent_as_it_was_given(controller, feeding_client, make, change,
                                                                        call, packet_name):
    """Another thread changes the record while the call waits for the feed to stop; the request
    is the one the unchanged record makes."""
    record = make()
    feed_reply = controller.replies.get(packet_id("ConfigureStateUpload"))
    changed = []

    def stop_feed(packet):
        if not changed:
            changer = threading.Thread(target=change, args=(record,))
            changer.start()
            changer.join()
            changed.append(True)
        return [packet[:1] + b"\0"]

    controller.replies[packet_id("ConfigureStateUpload")] = stop_feed
    call(feeding_client, record)
    assert changed
    controller.replies[packet_id("ConfigureStateUpload")] = feed_reply or (lambda packet: [packet[:1] + b"\0"])
    call(feeding_client, make())
    sent = [packet for packet in controller.received if packet[0] == packet_id(packet_name)]
    assert len(sent) == 2 and sent[0] == sent[1]
