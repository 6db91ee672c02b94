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
