"""Waiting in tests for an event that other threads bring about."""
import threading


def eventually(condition, limit=10.0):
    """Polls condition every millisecond until it holds; the limit only bounds a broken test."""
    stop = threading.Event()
    for _ in range(int(limit * 1000)):
        if condition():
            return True
        stop.wait(0.001)
    return condition()



def run_to_the_end(threads, limit=300.0, progress=None):
    """Starts the threads and waits for each to end; true when all ended. The limit only bounds a
    hang: with progress (a function whose value moves while the work goes on, such as a
    simulation's time), the wait goes on as long as that value moves within each limit, however
    slowly the machine runs the threads."""
    for thread in threads:
        thread.start()
    seen = progress() if progress else None
    for thread in threads:
        thread.join(timeout=limit)
        while progress and thread.is_alive() and progress() != seen:
            seen = progress()
            thread.join(timeout=limit)
    return not any(thread.is_alive() for thread in threads)


class CallOnAThread:
    """Runs call() on a thread of its own from the start; outcome() waits for its end (the limit
    only bounds a hang) and returns what it returned, or raises its error on the test's thread."""

    def __init__(self, call):
        self._outcome = {}

        def run():
            try:
                self._outcome["value"] = call()
            except Exception as error:  # raised by outcome()
                self._outcome["error"] = error

        self._thread = threading.Thread(target=run)
        self._thread.start()

    def is_alive(self):
        return self._thread.is_alive()

    def outcome(self, limit=60.0):
        self._thread.join(limit)
        assert not self._thread.is_alive(), "the call hung"
        if "error" in self._outcome:
            raise self._outcome["error"]
        return self._outcome.get("value")
