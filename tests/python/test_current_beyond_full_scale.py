"""A phase current beyond what the converter can read, as a user gets it: a lone simulated K_330
on a mock port with its rotor braked, so that the whole current heats the winding, and an
over-current threshold above the converter's reach (about 16.5 A a phase). The readings clip at
full scale; the current must not read as safe: OverCurrent stops the bridge and reaches the
client's callback, and the board, which reads the winding, stays cool. Within full scale the
command drives its current and no fault comes. The firmware's heartbeat is off (time-out 0) and
so is the host's, so no other fault can come."""
import math

import pytest

import _vela_pybind as v
from lone_actuator import FaultRecorder, lone_actuator, unit_of

PORT = "COM_FULL_SCALE"
BRAKE_NM = 1000.0
ROWS = {
    # phase_current_fault, phase_current_max (the supply limit is twice it), command (amperes),
    # faults expected
    "beyond full scale": (40.0, 30.0, 30.0, [v.FaultType.OverCurrent]),
    "within full scale": (16.0, 13.6, 12.0, []),
}
DRIVE_S = 0.2
# The simulation runs free while the host reads: the bound on the board's warming follows the
# simulated time that passed. 12 A warms the braked winding by about 1.4 C/s; an unread current
# heated it by about 250 C/s.
WARMING_BOUND_C_PER_S = 3.0
WARMING_MARGIN_C = 1.0
# A current the command drives reads within this of it.
CURRENT_TOLERANCE_A = 0.5
# Samples of the phase currents, one per control step, and the simulated time they may take.
SAMPLES = 100
SAMPLES_BOUND_S = 0.5
# Only bounds a broken test: the report leaves the device within milliseconds of simulated time.
CALLBACK_BOUND_S = 60.0


def sampled_current_amplitude(device, actuator):
    """The mean amplitude of the motor's phase currents over SAMPLES samples taken from now on, as
    the simulation steps: the feed carries no motor current by default."""
    actuator.start_sampling(SAMPLES)
    start = device.simulated_time()
    while (len(actuator.sampled_currents) < SAMPLES
           and (device.simulated_time() - start).total_seconds() < SAMPLES_BOUND_S):
        device.sleep_for(0.01)
    currents = actuator.sampled_currents
    assert len(currents) == SAMPLES, f"{len(currents)} samples taken"
    # alpha = a, beta = (b - c) / sqrt(3): the space vector's length is the amplitude.
    return sum(math.hypot(a, (b - c) / math.sqrt(3.0)) for a, b, c in currents) / len(currents)


@pytest.mark.parametrize("row", ROWS)
def test_a_current_beyond_full_scale_never_reads_as_safe(row):
    threshold, phase_max, command, expected_faults = ROWS[row]
    with lone_actuator(PORT) as bench:
        device, actuator, client = bench.device, bench.actuator, bench.client
        conf = client.pull_configuration()
        for member, value in [("heartbeat_timeout", 0.0), ("phase_current_fault", threshold),
                              ("phase_current_max", phase_max), ("phase_current_min", -phase_max),
                              ("supply_current_max", 2.0 * phase_max), ("supply_current_min", -2.0 * phase_max)]:
            setattr(conf, member, unit_of(conf, member, value))
        client.push_configuration(conf, False)
        pulled = client.pull_configuration()
        assert float(pulled.heartbeat_timeout) == 0.0 and float(pulled.phase_current_fault) == threshold
        actuator.env_inputs.brake_torque = unit_of(actuator.env_inputs, "brake_torque", BRAKE_NM)
        recorder = FaultRecorder()
        client.set_on_fault_callback(recorder)

        start_board = float(client.pull_state().board_temp)
        start = device.simulated_time()
        assert client.command_current(v.amperes(command), 0.1)
        device.sleep_for(DRIVE_S)
        state = client.pull_state()
        elapsed = (device.simulated_time() - start).total_seconds()
        warmest = start_board + WARMING_BOUND_C_PER_S * elapsed + WARMING_MARGIN_C
        assert float(state.board_temp) < warmest, (
            f"the board went from {start_board} to {state.board_temp} in {elapsed:.3f} s, fault {state.fault}")
        if expected_faults:
            # The fault clears itself after its hold-off, perhaps before the pull: its report stays.
            assert recorder.reported.wait(CALLBACK_BOUND_S), "no fault reached the callback"
        else:
            assert state.fault == v.FaultType.NoFault
            driven = sampled_current_amplitude(device, actuator)
            assert abs(driven - command) < CURRENT_TOLERANCE_A, f"the motor current is {driven} A"
        # Only the faults count, the one expected and nothing else.
        raised = recorder.raised()
        assert raised[:1] == expected_faults and all(fault == raised[0] for fault in raised), [str(f) for f in raised]
