"""Keeps every core of the machine busy for a test: one busy loop per core, in processes of
their own, ended when the test's block ends."""
import contextlib
import os
import subprocess
import sys


@contextlib.contextmanager
def busy_cores():
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()
