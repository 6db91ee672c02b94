"""Calls made on the hub's reader, in a client's fault callback, and the restarts the hub sent, by
which a restart asked there shows that it went."""
import contextlib

import _vela_pybind as v

REBOOT = ord(v.VelaPacketID.Reboot.value)
JUMP_TO_BOOTLOADER = ord(v.VelaPacketID.JumpToBootloader.value)


def restarts_sent(hub):
    """The reboots and jumps to the bootloader the hub sent, to any node."""
    return sum(count for reply_id, count in v._testing.sent_stats(hub).items()
               if reply_id % 256 in (REBOOT, JUMP_TO_BOOTLOADER))


@contextlib.contextmanager
def in_the_next_fault_callback(fed, call):
    """Makes the call in the fed client's next fault callback, on the reader; yields the list that
    then holds what it returned or raised. The callback is taken away at the end."""
    outcomes = []

    def on_fault(fault):
        if not outcomes:
            try:
                outcomes.append(call())
            except Exception as error:  # the caller looks at it
                outcomes.append(error)

    fed.set_on_fault_callback(on_fault)
    try:
        yield outcomes
    finally:
        fed.set_on_fault_callback(None)
