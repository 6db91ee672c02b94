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


def answered(call):
    """Calls `call` again for as long as it ends at the transport's real-time floor: on a
    machine too busy to run the simulations fast, a reply wait can outlast the floor in real
    time before its time-out passes in simulated time, which tells nothing about the devices.
    Its result, or any other error, is the caller's."""
    while True:
        try:
            return call()
        except RuntimeError as error:
            if "failed real-time timeout" not in str(error):
                raise
