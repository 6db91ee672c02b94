"""A hand-moved clock for hubs on a device played on a pseudo-terminal. No reply times out and no
pause ends before the test moves the clock past it, so a test's outcome does not depend on how
soon the device's thread, the hub's reader or the caller gets a core."""
import contextlib
import threading

import _vela_pybind as v
from thread_state import is_blocked
from waits import eventually

hooks = v._testing


class HandClock:
    """The time source of the hubs a test puts it in, which face one device. It stands still
    unless the test moves it (advance) or lets it run through a block (running)."""

    # How far the clock moves per step while it runs: less than every wait for an answer that a
    # test runs the clock through (50 ms and more), so that none of them times out.
    STEP = 0.01

    def __init__(self, device):
        self.source = hooks.hand_clock()
        self.device = device
        self.hub = None
        self.baseline = None

    def install(self, hub):
        """Makes the clock the hub's time source and returns the hub. The running clock counts
        what is in flight between the hub and the device from here on: a test that runs it
        installs it while nothing is (before the hub connects)."""
        hooks.set_time_source(hub, self.source)
        self.hub = hub
        self.baseline = self._counts()
        return hub

    def advance(self, seconds):
        self.source.advance(seconds)

    def elapsed(self):
        return self.source.elapsed()

    def _counts(self):
        # Each receiver's count is read before its sender's, and both senders count a packet
        # before it goes out: a packet on its way always shows as a difference.
        return (self.device.handled_count, sum(hooks.sent_stats(self.hub).values()),
                sum(self.hub.received_stats().values()), self.device.sent_count)

    def nothing_in_flight(self):
        """The device has handled every packet the hub sent, and the hub has counted (so filed, or
        begun to hand to a client) every packet the device sent."""
        handled, sent, counted, answered = (now - then for now, then in zip(self._counts(), self.baseline))
        return handled == sent and counted == answered

    @contextlib.contextmanager
    def running(self):
        """Moves the clock in steps of STEP on another thread while the block runs, a step only
        while nothing is in flight and the block's thread has blocked: a request sent meanwhile
        sees at most one step pass before its answer is filed, and a call that took the start of
        a wait and lacks a core sees none. So the waits that end are those on the clock alone:
        pauses after a reply, and time-outs of requests the device leaves unanswered. Yields a
        function that tells how far the clock has moved since the block began."""
        begun = self.elapsed()
        caller = threading.get_native_id()
        done = threading.Event()
        stalled = []

        def step():
            while not done.is_set():
                if not eventually(lambda: done.is_set() or (self.nothing_in_flight() and is_blocked(caller))):
                    stalled.append(True)
                    return
                if not done.is_set():
                    self.advance(self.STEP)
                    done.wait(0.001)  # paces the steps; whatever it lasts, no outcome changes

        stepper = threading.Thread(target=step, daemon=True)
        stepper.start()
        try:
            yield lambda: self.elapsed() - begun
        finally:
            done.set()
            stepper.join(10)
        assert not stepper.is_alive(), "the clock's stepper did not end"
        assert not stalled, "the clock stood still: a packet stayed in flight, or the block's thread ran, for 10 s"
