"""An env_inputs kept across restarts that another thread makes, each start with an environment of
its own: every read of it as a whole gives the environment of one start, never members of two."""
import threading

import _vela_pybind as v
from waits import run_to_the_end

RESTARTS = 100


def environment(offset):
    """An environment whose every member differs from that of another offset; its inertia above
    the rotor's, which a start would take instead."""
    record = v.env_state_t()
    for member in record.as_dict():
        setattr(record, member, type(getattr(record, member))(float(getattr(record, member)) + offset))
    record.inertia = v.grams_cm2(1e5 + offset)
    return record


def test_as_dict_of_a_kept_env_inputs_reads_one_start_whole():
    starts = [environment(1.0), environment(2.0)]
    wholes = [start.as_dict() for start in starts]
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    simulation.initial_sim_state.environment = starts[0]
    simulation.init(False)
    inputs = simulation.env_inputs
    restarted = threading.Event()
    done = threading.Event()

    def restart():
        for count in range(1, RESTARTS + 1):
            simulation.reset()
            simulation.initial_sim_state.environment = starts[count % 2]
            simulation.init(False)
            restarted.set()
        done.set()

    reads = [0]
    mixed = []

    def read():
        restarted.wait()
        while not done.is_set():
            members = inputs.as_dict()
            reads[0] += 1
            if members not in wholes:
                mixed.append(members)

    assert run_to_the_end([threading.Thread(target=restart), threading.Thread(target=read)])
    assert inputs.as_dict() == wholes[RESTARTS % 2]
    assert mixed == [], f"{len(mixed)} of {reads[0]} reads mix two starts, the first {mixed[0]}"
