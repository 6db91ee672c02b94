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



def run_to_the_end(threads, limit=300.0):
    """Starts the threads and waits for each to end; true when all ended. The limit only bounds a
    hang."""
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=limit)
    return not any(thread.is_alive() for thread in threads)
