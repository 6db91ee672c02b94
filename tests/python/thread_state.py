"""What the system says of a thread of this process: a test tells by it that a call on another
thread has blocked on what it waits for, rather than still running or waiting for a core."""


def is_blocked(native_id):
    """Whether the thread with this native id sleeps, blocked ('S' in its stat line: on a lock, a
    condition or a sleep), or has ended. A runnable thread, on a core or not, shows 'R'."""
    try:
        with open(f"/proc/self/task/{native_id}/stat", encoding="ascii", errors="replace") as stat:
            line = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    # The state follows the name's closing parenthesis (a name may hold one itself).
    name_end = line.rfind(")")
    return name_end < 0 or line[name_end + 2:name_end + 3] in ("S", "")
