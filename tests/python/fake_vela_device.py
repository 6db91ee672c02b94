"""A motor controller played on a pseudo-terminal for the hub and client tests.

The code under test opens the terminal's slave by its name, as it opens a real port; the
device reads and answers on the master, framing packets as every Vela link does: start byte 2
and a one-byte length (3 and a two-byte big-endian length above 255 bytes), the payload, its
CRC-16/XMODEM big-endian, end byte 3. The device runs on a Python thread, so a request that
it answers while the caller waits also shows that the caller released the interpreter lock.
"""
import binascii
import os
import select
import struct
import threading
import tty

import _vela_pybind as v


def packet_id(name):
    """The byte of a VelaPacketID member."""
    return ord(getattr(v.VelaPacketID, name).value)


def frame(payload):
    """The framed packet of a payload."""
    payload = bytes(payload)
    size = len(payload)
    head = bytes([2, size]) if size <= 255 else bytes([3]) + size.to_bytes(2, "big")
    return head + payload + binascii.crc_hqx(payload, 0).to_bytes(2, "big") + b"\x03"


class Deframer:
    """Takes bytes as they come and returns the payloads of the complete, intact frames."""

    def __init__(self):
        self.pending = bytearray()

    def feed(self, data):
        self.pending += data
        payloads = []
        while self.pending:
            start = self.pending[0]
            if start not in (2, 3):
                del self.pending[0]
                continue
            head = 2 if start == 2 else 3
            if len(self.pending) < head:
                break
            size = self.pending[1] if start == 2 else int.from_bytes(self.pending[1:3], "big")
            end = head + size + 3
            if len(self.pending) < end:
                break
            payload = bytes(self.pending[head:head + size])
            crc = int.from_bytes(self.pending[head + size:head + size + 2], "big")
            if self.pending[end - 1] != 3 or crc != binascii.crc_hqx(payload, 0):
                del self.pending[0]  # not a frame here: look for the next start byte
                continue
            del self.pending[:end]
            payloads.append(payload)
        return payloads


# The members that a client's state feed and state pulls carry unless told otherwise, in
# declaration order: board_temp, input_current, dutycycle, speed, input_voltage, fault,
# position, input_power and timestamp.
FEED_FORMAT = "<5fb2fI"


def state_bytes(fault=0, speed=120.0, timestamp=7):
    """The byte form of a state under the client's default feed mask."""
    return struct.pack(FEED_FORMAT, 31.5, 1.25, 0.1, speed, 24.0, fault, 90.0, 30.0, timestamp)


class FakeController:
    """A motor controller on a pseudo-terminal. It answers the version request, console lines,
    feed configurations, state requests, sample requests and acknowledged motion commands;
    `replies[packet id]` (a function of the packet returning a list of payloads) answers any
    packet in its place. `received` lists every packet it got; `handled_count` counts those it
    has answered (or left unanswered) in full, `sent_count` the packets it sent, each counted
    before it goes out."""

    VERSION = "vela_mc-1.2.0-stm32h723|GCC 10.3"

    def __init__(self):
        self.master, self.slave = os.openpty()
        # Raw before the code under test configures it, so nothing is echoed or translated.
        # The slave stays open here too: the master then never sees a hang-up while the code
        # under test closes and reopens the port.
        tty.setraw(self.slave)
        self.port_name = os.ttyname(self.slave)
        self.replies = {}
        self.console_lines = ["node console"]
        self.samples = []
        self.received = []
        self.received_event = threading.Condition()
        self.handled_count = 0
        self.sent_count = 0
        self._write_lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)

    def send(self, payload):
        """Sends a packet to the host unasked."""
        with self._write_lock:
            self.sent_count += 1
            os.write(self.master, frame(payload))

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(received packets) holds; the time-out only bounds a broken test."""
        with self.received_event:
            return self.received_event.wait_for(lambda: predicate(self.received), timeout)

    def count(self, head):
        """The received packets that begin with these bytes."""
        with self.received_event:
            return sum(1 for packet in self.received if packet.startswith(bytes(head)))

    def _run(self):
        deframer = Deframer()
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.01)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            for packet in deframer.feed(data):
                with self.received_event:
                    self.received.append(packet)
                    self.received_event.notify_all()
                for answer in self.answer(packet):
                    self.send(answer)
                with self.received_event:
                    self.handled_count += 1

    def answer(self, packet):
        pid = packet[0]
        if pid in self.replies:
            return self.replies[pid](packet)
        if pid == packet_id("GetVersion"):
            return [bytes([pid]) + self.VERSION.encode()]
        if pid == packet_id("AsciiProtocol"):
            return [bytes([pid]) + line.encode() for line in self.console_lines]
        if pid == packet_id("ConfigureStateUpload") and len(packet) > 1:
            return [bytes([pid, 0])]
        if pid == packet_id("GetState") and len(packet) == 1:
            return [bytes([pid]) + state_bytes()]
        if pid == packet_id("CollectSamples"):
            return [bytes([packet_id("CollectSamples")]) + sample.serialize() for sample in self.samples]
        motion = ("SetDutyCycle", "SetSpeed", "SetPosition", "SetCurrent", "SetTorque", "SetMaxBrakeCurrent")
        if pid in [packet_id(name) for name in motion] and len(packet) == 6:
            return [bytes([pid, 0])]
        return []


class FakeGateway(FakeController):
    """A gateway on a pseudo-terminal with motor controllers on its CAN bus, `nodes` mapping
    node id to name. It answers its version and CAN id, bus scans (one answer per node), and,
    wrapped for a node, the node's version, name and console lines."""

    VERSION = "vela_gw-1.0.0-stm32f4"
    NODE_VERSION = "vela_mc-1.2.0-stm32h723"
    WRAP = 34

    def __init__(self, gateway_id, nodes):
        self.gateway_id = gateway_id
        self.nodes = dict(nodes)
        super().__init__()

    def answer(self, packet):
        pid = packet[0]
        if pid == self.WRAP and len(packet) >= 3:
            node = packet[1]
            if node not in self.nodes:
                return []
            return [bytes([self.WRAP, node]) + inner for inner in self.node_answer(node, packet[2:])]
        if pid == packet_id("GetVersion"):
            return [bytes([pid]) + self.VERSION.encode()]
        if pid == packet_id("PullSingleParam") and packet[2:] == b"\x01":
            return [bytes([pid, self.gateway_id])]
        if pid == packet_id("ScanBus") and len(packet) == 1:
            return [bytes([pid, node]) for node in self.nodes]
        return []

    def node_answer(self, node, packet):
        pid = packet[0]
        if pid == packet_id("GetVersion"):
            return [bytes([pid]) + self.NODE_VERSION.encode()]
        if pid == packet_id("PullSingleParam") and packet[2:] == bytes([112]):
            return [bytes([pid]) + self.nodes[node].encode().ljust(32, b"\0")]
        if pid == packet_id("AsciiProtocol"):
            return [bytes([pid]) + f"node {node}: {packet[1:-1].decode()}".encode()]
        return []
