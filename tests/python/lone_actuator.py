"""A lone simulated K_330 behind a mock port in simulated time with its client connected and the
host's heartbeat off, and a recorder of what the client's fault callback reports: the bench of
the tests that drive a reading to an end of the converter's range."""
import contextlib
import threading
from types import SimpleNamespace

import _vela_pybind as v
from mock_group_hub import hub_on_mock_group


def unit_of(record, member, value):
    """value in the unit class of the record's member."""
    return type(getattr(record, member))(value)


class FaultRecorder:
    """A fault callback that keeps every fault it is called with; `reported` is set by the first
    one that is not NoFault."""

    def __init__(self):
        self.faults = []
        self.reported = threading.Event()

    def __call__(self, fault):
        self.faults.append(fault)
        if fault != v.FaultType.NoFault:
            self.reported.set()

    def raised(self):
        """The faults called back, NoFault left out: the client calls back with the present fault
        on every fault message it gets, NoFault included."""
        return [fault for fault in self.faults if fault != v.FaultType.NoFault]


@contextlib.contextmanager
def lone_actuator(port):
    """Yields the bench: hub, device (the simulation), actuator (its inputs) and client."""
    with hub_on_mock_group(f"{port}=VELA_K_330:a") as hub:
        client = v.VelaClientCpp(hub)
        assert client.connect()
        hub.set_auto_heartbeat(False)
        yield SimpleNamespace(hub=hub, device=v.get_mock_device(port).sim_instance,
                              actuator=v.get_mock_actuator(port), client=client)
