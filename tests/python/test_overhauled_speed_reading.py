"""A released K_330 overhauled by a load on its output, given through env_inputs: the motor model
turns at the speed where its viscous friction takes the load, load / friction (a step of the model
puts it a little above). While the idle controller's angle keeps up with the rotor, the client's
state feed reads that speed: below 8,571 rpm from the sensor's angle, above from the flux observer,
which an idle bridge feeds with the measured terminal voltages. From about 6,200 rpm the back-EMF
passes the full scale of the board's converter, and beyond about 14,000 rpm the observer's angle,
taken from what is left of it, stops turning: the feed's speed no longer tells the rotor's there.
The output turns on at the model's speed all the same, which the position sensor's own speed
shows. The host's heartbeat and the node's watch of it are off: no fault may stop anything."""
import pytest

import _vela_pybind as v
from lone_actuator import lone_actuator, unit_of
from mock_group_hub import without_heartbeat_watch

PORT = "COM_OVERHAULED"
ROWS = {
    # load on the output (N m), whether the client's feed reads the speed
    "on the sensor angle": (5.0, True),
    "on the observer": (10.0, True),
    "beyond the converter's range": (20.0, False),
}
# Of the model's speed: its step puts it 0.15 % above load / friction, the controller's estimate
# wanders by less than 0.3 % once settled.
TOLERANCE = 0.02
STEP_S = 0.05
# The load brings the rotor up within a tenth of a second; the controller's speed estimate, which
# cannot follow that acceleration, pulls in within 0.45 s of simulated time on either row it reads.
SETTLE_BOUND_S = 3.0
# Readings that must all hold once one has come within the tolerance.
HELD_READINGS = 10


def model_speed(actuator):
    """The output speed, in rpm, at which the model's viscous friction takes the load."""
    env = actuator.env_inputs
    return float(env.external_load) / float(env.friction)


def sensor_speed(device, actuator, client):
    """The position sensor's output speed, in rpm, as the simulation's copy of the device's state
    tells it after a pull has refreshed that state."""
    client.pull_state()
    device.sleep_for(STEP_S)  # the simulation copies the refreshed state on a later step
    return float(actuator.get_latest_state().encoder_speed)


def settled_readings(device, read, expected):
    """HELD_READINGS readings, STEP_S apart, from the first that comes within the tolerance of
    expected; fails when none does within SETTLE_BOUND_S of simulated time."""
    waited = 0.0
    reading = read()
    while abs(reading - expected) > TOLERANCE * expected:
        assert waited < SETTLE_BOUND_S, f"reads {reading:.0f} rpm {waited:.2f} s into the load, not {expected:.0f}"
        device.sleep_for(STEP_S)
        waited += STEP_S
        reading = read()
    readings = [reading]
    for _ in range(HELD_READINGS - 1):
        device.sleep_for(STEP_S)
        readings.append(read())
    return readings


@pytest.mark.parametrize("row", ROWS)
def test_an_overhauled_released_actuator_reads_the_speed_of_its_model(row):
    load, fed = ROWS[row]
    with lone_actuator(PORT) as bench:
        device, actuator, client = bench.device, bench.actuator, bench.client
        without_heartbeat_watch(client)
        actuator.env_inputs.external_load = unit_of(actuator.env_inputs, "external_load", load)
        expected = model_speed(actuator)

        def read():
            return float(client.pull_state().speed) if fed else sensor_speed(device, actuator, client)

        readings = settled_readings(device, read, expected)
        assert all(abs(r - expected) <= TOLERANCE * expected for r in readings), (expected, readings)
        assert client.pull_state().fault == v.FaultType.NoFault
        # Still released: nothing but the load turned the motor.
        assert actuator.get_latest_state().control_mode == getattr(v.ControlMode, "None")
