"""A board colder than its temperature sensor tells, as a user gets it through env_inputs: a lone
simulated actuator on a mock port in an ambient near absolute zero, until its winding, which the
board's sensor reads, has cooled far below the sensor's range. The board must read the sensor's
cold end, absolute zero as an open sensor reads, and no fault may come: never the hot end with
BoardOverheat. Below about -234 C the sensor's curve leaves the float range, where the hot end
used to come out. The firmware's heartbeat is off (time-out 0) and so is the host's, so no other
fault can come."""
import math

import pytest

import _vela_pybind as v
from lone_actuator import FaultRecorder, lone_actuator, unit_of
from mock_group_hub import without_heartbeat_watch

PORT = "COM_COLD_BOARD"
ROWS = {
    # ambient (degrees Celsius), the winding's temperature after COOL_S
    "beyond the float range of the sensor's curve": -265.0,  # about -245 C
    "colder than any count, within the curve": -200.0,  # about -185 C
}
# The K_330's winding follows its ambient with a time constant of about 33 s (10 J/C over
# 0.3 W/C): from 25 C it is within a fifteenth of the way to it by then.
COOL_S = 90.0
# What count 4095, an open sensor's, reads.
ABSOLUTE_ZERO_C = -273.15


@pytest.mark.parametrize("row", ROWS)
def test_a_board_colder_than_its_sensor_reads_the_cold_end_and_raises_nothing(row):
    ambient = ROWS[row]
    with lone_actuator(PORT) as bench:
        device, actuator, client = bench.device, bench.actuator, bench.client
        without_heartbeat_watch(client)
        recorder = FaultRecorder()
        client.set_on_fault_callback(recorder)

        actuator.env_inputs.ambient_temp = unit_of(actuator.env_inputs, "ambient_temp", ambient)
        device.sleep_for(COOL_S)
        state = client.pull_state()
        assert math.isclose(float(state.board_temp), ABSOLUTE_ZERO_C, abs_tol=0.01), (
            f"the board reads {state.board_temp} with an ambient of {ambient} C, fault {state.fault}")
        assert state.fault == v.FaultType.NoFault
        assert recorder.raised() == [], [str(f) for f in recorder.raised()]
