"""The MCU temperature a simulated actuator reads, given through env_inputs from one end of the
float range to the other and back to an ordinary value: the firmware's filtered reading follows
the values given and settles on the ordinary one, never reading NaN for good."""
import math

import pytest

import _vela_pybind as v

EACH_S = 2.0
# The filter takes a tenth of the difference every millisecond: it settles from either end of the
# float range within a simulated second.
SETTLE_S = 2.0
ORDINARY_C = 40.0
SEQUENCES = [
    (3.4e38, -3.4e38),
    (-3.4e38, 3.4e38),
    (1e38, -1e38),
]


@pytest.mark.parametrize("sequence", SEQUENCES, ids=repr)
def test_the_reading_settles_on_an_ordinary_value_after_the_ends_of_the_float_range(sequence):
    sim = v.VelaMCSim("m", v.VelaModel.VELA_K_330)
    sim.init(False)
    sim.run_until_init_done()
    readings = []
    for given in sequence:
        sim.env_inputs.mcu_temp = v.celsius(given)
        sim.run_for_time(EACH_S)
        readings.append(float(sim.get_latest_state().mcu_temp))
    sim.env_inputs.mcu_temp = v.celsius(ORDINARY_C)
    sim.run_for_time(SETTLE_S)
    reading = float(sim.get_latest_state().mcu_temp)
    assert reading == pytest.approx(ORDINARY_C, abs=0.01), (
        f"the MCU temperature reads {reading} degC {SETTLE_S} s after {ORDINARY_C} degC was given, "
        f"{readings} after {sequence}")
    assert readings == pytest.approx(list(sequence), rel=1e-6)
