"""How far a simulated actuator's output turned, read from its motor's sampled phase currents."""
import math


def output_turns(sim):
    """Turns of the output shaft while the phase currents were sampled. Their space vector turns
    with the rotor's electrical angle, pole_pairs times per rotor turn, and the gearbox turns the
    output gear_ratio times slower (against the rotor when the ratio is negative)."""
    hardware = sim.initial_sim_state.hardware
    assert hardware.direct_rotation  # phases wired in order: the currents turn as the rotor does
    electrical = 0.0
    previous = None
    for a, b, c in sim.sampled_currents:
        angle = math.atan2(b - c, math.sqrt(3.0) * a)  # alpha = a, beta = (b - c) / sqrt(3)
        if previous is not None:
            electrical += math.remainder(angle - previous, math.tau)
        previous = angle
    return electrical / math.tau / hardware.pole_pairs / hardware.gear_ratio
