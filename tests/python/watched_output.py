"""What the process writes on its standard output, the hub's log among it, kept as it comes: the
output goes through a pipe that a thread reads and passes on to where it went before. A test
waits for a line there while pytest keeps capturing: taking pytest's capture as it goes would
drop a line that another thread writes meanwhile."""
import contextlib
import os
import threading


class WatchedOutput:
    def __init__(self):
        self._chunks = []  # appended by the reading thread

    def keep(self, chunk):
        self._chunks.append(chunk)

    def mark(self):
        """Where the output is now: since() reads what came after."""
        return sum(len(chunk) for chunk in list(self._chunks))

    def since(self, mark):
        return b"".join(list(self._chunks))[mark:].decode(errors="replace")


@contextlib.contextmanager
def watched_output():
    """Yields the WatchedOutput of the standard output while the block runs."""
    reader, writer = os.pipe()
    before = os.dup(1)
    output = WatchedOutput()

    def pass_on():
        for chunk in iter(lambda: os.read(reader, 65536), b""):
            output.keep(chunk)
            while chunk:
                chunk = chunk[os.write(before, chunk):]

    passing = threading.Thread(target=pass_on, daemon=True)
    passing.start()
    os.dup2(writer, 1)
    os.close(writer)
    try:
        yield output
    finally:
        os.dup2(before, 1)  # closes the pipe's last writing end: the reader reads to its end
        passing.join()
        os.close(reader)
        os.close(before)
