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
