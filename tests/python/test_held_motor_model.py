"""A value that the motor model can only judge while it runs, given through env_inputs to an
actuator reached through a mock port, alone or in a gateway group, while it rests or turns: the
model is held at rest only while the value is bad, and once the environment is good again the
next speed command turns the actuator. The host's heartbeat stays off, as a new user has it, and
so does the firmware's watch of it: the simulations run free, and the tests must not depend on how
fast the host's thread gets through them."""
import math
import time

import pytest

import _vela_pybind as v
from placed_actuator import PLACEMENTS, SAMPLES, connected_actuator, turns_over_samples

PORT = "COM_HELD"
COMMANDED_RPM = 300.0
# Into the command when the samples start.
SETTLE_S = 0.3
# Clearly turning towards the command (a K_330 is at about 200 rpm by then, 0.1 turns over the
# samples); a motor held at rest does not turn at all.
MIN_TURNS = 0.02

VALUES = [
    ("external_load", 0.05),  # a good one
    ("external_load", 1e30), ("external_load", -1e30), ("external_load", 3.4e38), ("external_load", -3.4e38),
    ("brake_torque", -1e30), ("ambient_temp", 3.4e38),
]


def given(record, member, value):
    """value in the unit class of the record's member."""
    return type(getattr(record, member))(value)


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("turning", [False, True], ids=["resting", "turning"])
@pytest.mark.parametrize("member,value", VALUES, ids=repr)
def test_the_next_speed_command_after_a_good_environment_turns_the_actuator(placement, turning, member, value):
    with connected_actuator(PORT, placement) as (device, actuator, client):
        if turning:
            assert client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), 0.1)
            device.sleep_for(0.1)
        good = getattr(actuator.env_inputs, member)
        setattr(actuator.env_inputs, member, given(actuator.env_inputs, member, value))
        device.sleep_for(0.1)
        setattr(actuator.env_inputs, member, good)

        assert client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), 0.1)
        device.sleep_for(SETTLE_S)
        turns = turns_over_samples(device, actuator)
        state = client.pull_state()
        assert turns > MIN_TURNS, (
            f"{member} {value} given while the actuator was {'turning' if turning else 'resting'}, then {good}: "
            f"the output turned {turns:.4f} times over {SAMPLES} samples {SETTLE_S} s into a {COMMANDED_RPM} rpm "
            f"command; its state: {state.speed}, duty cycle {state.dutycycle}, input current "
            f"{state.input_current}, fault {state.fault}")


# Values that left the motor stuck or slow before: a tiny inertia under a command (the failed step
# moved the angles by its runaway speed), a huge load under a current command (the model ran just
# under its sub-step limit, a simulated tenth of a second taking minutes). Each with a good value
# of the same member as its control.
COMMANDS = {
    "speed": lambda client: client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), 0.1),
    "current": lambda client: client.command_current(v.amperes(2.0), 0.1),
}
VALUES_UNDER_A_COMMAND = [
    ("inertia", 1077.55, "speed"),  # a good one
    ("inertia", 1e-3, "speed"), ("inertia", 3e-4, "speed"), ("inertia", 3e-3, "speed"), ("inertia", 1e-3, "current"),
    ("external_load", 0.5, "current"),  # a good one
    ("external_load", 1e4, "current"), ("external_load", -1e4, "current"), ("external_load", 1e4, "speed"),
]
GIVEN_S = 0.1
GIVEN_SLICE_S = 0.01
# A guard against a crawling model, far above the tens of milliseconds the tenth of a second
# takes: it only ends a run that would otherwise take minutes, with a message.
GIVEN_WALL_BOUND_S = 60.0


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("member,value,command", VALUES_UNDER_A_COMMAND, ids=repr)
def test_a_value_given_under_a_command_runs_at_pace_and_the_next_speed_command_turns_the_actuator(
        placement, member, value, command):
    with connected_actuator(PORT, placement) as (device, actuator, client):
        assert COMMANDS[command](client)
        device.sleep_for(0.1)
        good = getattr(actuator.env_inputs, member)
        setattr(actuator.env_inputs, member, given(actuator.env_inputs, member, value))
        started = time.monotonic()
        given_s = 0.0
        while given_s < GIVEN_S and time.monotonic() - started < GIVEN_WALL_BOUND_S:
            device.sleep_for(GIVEN_SLICE_S)
            given_s += GIVEN_SLICE_S
        setattr(actuator.env_inputs, member, good)
        assert given_s >= GIVEN_S, f"{member} {value}: {given_s:.2f} simulated s passed in {GIVEN_WALL_BOUND_S} s"

        assert client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), 0.1)
        device.sleep_for(SETTLE_S)
        turns = turns_over_samples(device, actuator)
        state = client.pull_state()
        assert turns > MIN_TURNS and math.isfinite(float(state.speed)), (
            f"{member} {value} given under a {command} command, then {good}: the output turned {turns:.4f} "
            f"times over {SAMPLES} samples {SETTLE_S} s into a {COMMANDED_RPM} rpm command; its state: "
            f"{state.speed}, duty cycle {state.dutycycle}, input current {state.input_current}, fault {state.fault}")



# A command given while the model is held is released at once, and the hold's end gives the
# firmware nothing: the host's next command, at any moment after the good value, runs at once
# without a fault, and a stop right after it stands. The group stands still while the test gives
# the good value and the next command, so that they come at exact moments of simulated time.
HELD_LINE = "motor model held at rest until its environment changes; released the firmware's command:"
HOT = 3.4e38
NEXT_COMMANDS = {
    "speed": lambda client, start: client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), NO_ACK),
    "position": lambda client, start: client.command_position(v.degrees(start + 90.0), NO_ACK),
    "current": lambda client, start: client.command_current(v.amperes(2.0), NO_ACK),
    "duty cycle": lambda client, start: client.command_dutycycle(v.dutycycles(0.1), NO_ACK),
}
NO_ACK = 0.0
AFTER_THE_GOOD_VALUE_S = [0.0, 0.001, 0.003, 0.01, 1.0]
ACK_S = 0.1
# Past any fault the old restart raised within milliseconds, and a position's quarter turn.
FOLLOW_S = 1.0
# The output's reading as the motor rests: a stop that stands keeps it within this.
RESTING_DEGREES = 1.0


def hold_under_a_command(device, actuator, client, command):
    """Holds the model on a hot ambient, gives the command through the client meanwhile and stands
    the group still; returns the good ambient and the output's position at rest."""
    start = float(client.pull_state().position)
    good = actuator.env_inputs.ambient_temp
    actuator.env_inputs.ambient_temp = given(actuator.env_inputs, "ambient_temp", HOT)
    device.sleep_for(0.1)
    command(client, start)
    device.sleep_for(0.1)
    device.run_for_time(0.001)  # stands still from here
    return good, start


# The firmware's own record of its faults, which its console word "faults" lists: it records
# every fault, whether or not the simulation samples (its sampled faults record only then).
NO_FAULTS = "No faults since startup"
FAULT_LINE = "Fault            : "
CONSOLE_S = 0.5


def firmware_faults(client):
    """The faults the firmware recorded since it started, oldest first. Lines left by a console
    line sent without waiting (a console stop's) come first and are passed over."""
    lines = [line.rstrip("\n") for line in client.send_ascii_command("faults", CONSOLE_S)]
    faults = [line[len(FAULT_LINE):] for line in lines if line.startswith(FAULT_LINE)]
    assert faults or NO_FAULTS in lines, f"the console's faults answered {lines}"
    return faults


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("after_s", AFTER_THE_GOOD_VALUE_S, ids=lambda s: f"{s * 1000:g} ms")
@pytest.mark.parametrize("command", NEXT_COMMANDS)
def test_after_a_hold_the_hosts_next_command_runs_at_once_without_a_fault(placement, after_s, command, capfd):
    with connected_actuator(PORT, placement) as (device, actuator, client):
        give = NEXT_COMMANDS[command]
        capfd.readouterr()
        good, start = hold_under_a_command(device, actuator, client, give)
        held_lines = [line for line in capfd.readouterr().out.splitlines() if HELD_LINE in line]
        assert len(held_lines) == 1, held_lines

        actuator.env_inputs.ambient_temp = good
        if after_s > 0.0:
            device.run_for_time(after_s)
        give(client, start)
        device.wait_time(FOLLOW_S)  # runs on from here
        state = client.pull_state()
        moved = float(state.position) - start
        faults = firmware_faults(client)
        assert faults == [] and abs(moved) > 10.0, (
            f"{command} given {after_s * 1000:g} ms after the good value: faults {faults}, output "
            f"moved {moved:.1f} deg in {FOLLOW_S} s; its state: {state.speed}, fault {state.fault}")


STOPS = {
    "client's release": lambda device, actuator, client: client.release_motor(NO_ACK),
    "simulation's release_motor": lambda device, actuator, client: actuator.release_motor(),
    "console stop": lambda device, actuator, client: client.send_ascii_command("stop", 0.0),
}


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("stop", STOPS)
def test_a_stop_right_after_a_hold_stands(placement, stop):
    with connected_actuator(PORT, placement) as (device, actuator, client):
        good, start = hold_under_a_command(device, actuator, client, NEXT_COMMANDS["position"])
        actuator.env_inputs.ambient_temp = good
        STOPS[stop](device, actuator, client)
        device.wait_time(FOLLOW_S)  # runs on from here
        state = client.pull_state()
        moved = float(state.position) - start
        faults = firmware_faults(client)
        assert abs(moved) < RESTING_DEGREES and faults == [], (
            f"{stop} right after the good value: a +90 deg position command given while held moved the output "
            f"{moved:.1f} deg; faults {faults}")
