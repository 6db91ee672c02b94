"""A board hotter than its temperature sensor's range, as a user gets it through env_inputs: a lone
simulated actuator's ambient far too hot for a tenth of a second. The winding heats beyond every
count of the sensor, up to the hottest the motor model allows, where it is held: meanwhile the
board must read at least the hottest temperature a count tells, BoardOverheat must reach the
device's fault state and the client's callback alone, and a speed command must not drive the
motor. Once the good value is back, the winding cools from where the hold left it, near the
model's edge, with its time constant (a hold keeps a winding's heat): the fault clears once it
cooled below the overheat limit, tens of simulated seconds later, and a speed command turns the
motor. With an ordinary ambient no fault comes. The
firmware's heartbeat is off (time-out 0) and so is the host's, so no other fault can come."""

import pytest

import _vela_pybind as v
from lone_actuator import FaultRecorder, lone_actuator, unit_of
from mock_group_hub import without_heartbeat_watch

PORT = "COM_HOT_BOARD"
HEAT_S = 0.1
# Filters and reports settle well within this.
SETTLE_S = 0.2
# The hottest temperature a board-temperature count tells (count 1), degrees Celsius.
HOTTEST_TOLD_C = 679.175
ROWS = {
    # ambient (degrees Celsius), faults expected, speed command taken
    "beyond the sensor": (1e6, [v.FaultType.BoardOverheat], False),
    "ordinary": (40.0, [], True),
}
COMMANDED_RPM = 300.0
# A K_330 taking the command is well past this SETTLE_S into it; a motor left at rest is not.
DRIVEN_RPM = 50.0
# Only bounds a broken test: the report leaves the device within milliseconds of simulated time.
CALLBACK_BOUND_S = 60.0
# Simulated time for the winding to cool from the model's edge (1085 degC) below the overheat
# limit and the derating band with its 33 s time constant, and the board's reading through its
# filter: about 100 s.
RECOVERY_BOUND_S = 300.0
RECOVERY_STEP_S = 1.0
# A winding the hold's end had put at the ambient temperature would clear the fault within this.
COOLED_AT_ONCE_S = 10.0


def speed_command_taken(client):
    """Whether the device took a speed command; in its fault hold-off it refuses motion commands
    and leaves them unanswered."""
    try:
        return client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), 0.1)
    except v.TimeoutException:
        return False


@pytest.mark.parametrize("row", ROWS)
def test_a_board_beyond_its_sensor_reads_hot_and_faults(row):
    ambient, expected_faults, driven = ROWS[row]
    with lone_actuator(PORT) as bench:
        device, actuator, client = bench.device, bench.actuator, bench.client
        without_heartbeat_watch(client)
        recorder = FaultRecorder()
        client.set_on_fault_callback(recorder)

        good = actuator.env_inputs.ambient_temp
        actuator.env_inputs.ambient_temp = unit_of(actuator.env_inputs, "ambient_temp", ambient)
        device.sleep_for(HEAT_S)
        if expected_faults:
            assert recorder.reported.wait(CALLBACK_BOUND_S), "no fault reached the callback"
        taken = speed_command_taken(client)
        device.sleep_for(SETTLE_S)
        state = client.pull_state()
        hot = float(state.board_temp) >= HOTTEST_TOLD_C
        assert hot == bool(expected_faults), f"the board reads {state.board_temp} with an ambient of {ambient} C"
        assert state.fault == (expected_faults[0] if expected_faults else v.FaultType.NoFault)
        # Only the faults count, the one expected and nothing else.
        raised = recorder.raised()
        assert raised[:1] == expected_faults and all(fault == raised[0] for fault in raised), [str(f) for f in raised]
        assert taken == driven
        assert (float(state.speed) > DRIVEN_RPM) == driven, f"the motor turns at {state.speed}"

        actuator.env_inputs.ambient_temp = good
        # Until the motor turns: the fault clears first, then the derating of the warm winding lifts.
        held_off = 0.0
        while True:
            taken = speed_command_taken(client)
            device.sleep_for(SETTLE_S)
            state = client.pull_state()
            if (taken and float(state.speed) > DRIVEN_RPM) or held_off >= RECOVERY_BOUND_S:
                break
            device.sleep_for(RECOVERY_STEP_S)
            held_off += RECOVERY_STEP_S + SETTLE_S
        assert float(state.speed) > DRIVEN_RPM and state.fault == v.FaultType.NoFault, (
            f"{held_off:.1f} s after the good ambient: {state.speed}, board {state.board_temp}, fault {state.fault}")
        if expected_faults:
            assert held_off > COOLED_AT_ONCE_S, (
                f"the fault cleared {held_off:.1f} s after the good ambient: the winding lost the heat it had "
                "when the hold began")
