"""A load the motor can follow, given while the firmware does not drive the bridge (as a start
value, or while the device reboots), when the rotor coasts in the long intervals of a device whose
firmware is down: the motor model follows the speed the load drives the rotor to, and a speed
command turns the actuator afterwards, as it does when the same load comes once the firmware runs.
Each simulation here stands still while the test gives its values, so that they come at known
moments of simulated time."""
import gc
import threading

import pytest

import _vela_pybind as v
import mock_group_hub
from motor_turns import output_turns
from placed_actuator import PLACEMENTS, SAMPLES, connected_actuator

COMMANDED_RPM = 300.0
# Into the command when the samples start.
SETTLE_S = 0.3
# The samples span SAMPLES periods of the 30 kHz control loop, 0.17 output turns at the command
# (every row turns at least that fast by then); a motor held at rest does not turn at all.
MIN_TURNS = 0.1

# model, load (N m): each within what the motor turns 300 rpm against.
START_LOADS = [("VELA_K_330", 0.5), ("VELA_K_110", 2.0), ("VELA_T_220", 20.0)]
# The firmware's first encoder readings after its start: a command given at the very instant the
# start ends meets a controller that has not read the rotor's speed yet.
FIRST_READINGS_S = 0.01


def without_heartbeat_watch(sim):
    configuration = sim.get_configuration()
    configuration.heartbeat_timeout = type(configuration.heartbeat_timeout)(0.0)
    sim.set_configuration(configuration, False)


def turns_under_a_speed_command(sim):
    """Output turns over SAMPLES samples taken SETTLE_S into a COMMANDED_RPM speed command."""
    sim.set_speed(v.revolutions_per_minute(COMMANDED_RPM))
    sim.run_for_time(SETTLE_S)
    sim.start_sampling(SAMPLES)
    sim.run_for_time(SAMPLES / 30000.0 + 0.01)
    assert len(sim.sampled_currents) == SAMPLES
    return output_turns(sim)


@pytest.mark.parametrize("given", ["start value", "after the start"])
@pytest.mark.parametrize("model,load", START_LOADS, ids=repr)
def test_a_load_given_at_the_start_lets_a_speed_command_turn_the_actuator(model, load, given):
    sim = v.VelaMCSim("m", getattr(v.VelaModel, model))
    if given == "start value":
        sim.initial_sim_state.environment.external_load = v.newton_meters(load)
    sim.init(False)
    sim.run_until_init_done()
    if given == "after the start":
        sim.env_inputs.external_load = v.newton_meters(load)
    without_heartbeat_watch(sim)
    sim.run_for_time(FIRST_READINGS_S)

    turns = turns_under_a_speed_command(sim)
    faults = [entry.fault for entry in sim.get_sampled_faults()]
    assert turns > MIN_TURNS and faults == [], (
        f"{load} N m on a {model} given {given}: the output turned {turns:.4f} times over {SAMPLES} samples "
        f"{SETTLE_S} s into a {COMMANDED_RPM} rpm command; faults {faults}")
    del sim
    gc.collect()


PORT = "COM_REBOOTED_UNDER_LOAD"
LOAD_NM = 0.5
# The brake holds the rotor against the load until it is released.
BRAKE_NM = 100.0
CHANGES = {
    # before the reboot, at the moment
    "load written": (lambda inputs: None, lambda inputs: setattr(inputs, "external_load", v.newton_meters(LOAD_NM))),
    "brake released": (
        lambda inputs: (setattr(inputs, "brake_torque", v.newton_meters(BRAKE_NM)),
                        setattr(inputs, "external_load", v.newton_meters(LOAD_NM))),
        lambda inputs: setattr(inputs, "brake_torque", v.newton_meters(0.0))),
}
# After the request; the firmware is down for the first 20 ms of its restart.
MOMENTS_S = [0.0, 0.01, 0.02, 0.03]
# Past the restart, in one run: no pause splits the intervals the rotor coasts in.
RESTART_S = 1.0
# Clearly turning by the command; a motor held at rest reads none.
MIN_RPM = 0.5 * COMMANDED_RPM
ACK_TIMEOUT_S = 0.1


PULL_SINGLE_PARAM = ord(v.VelaPacketID.PullSingleParam.value)


def reboot_at_a_standstill(device, client):
    """client.reboot(), whose request leaves while the simulation stands still. The client first
    asks the node where it comes back: the simulation runs in steps of a millisecond until the node
    answered, then stands while the restart leaves."""
    hub = client.get_vela_hub()
    direct = hub.has_direct_vela_mc_connection()
    key = PULL_SINGLE_PARAM if direct else client.get_node_id()[0] << 8 | PULL_SINGLE_PARAM
    answered = hub.received_stats().get(key, 0) + 1
    errors = []

    def reboot():
        try:
            client.reboot()
        except Exception as error:  # raised on the test's thread
            errors.append(error)

    rebooting = threading.Thread(target=reboot)
    rebooting.start()
    for _ in range(1000):  # a simulated second; the answers take a few milliseconds
        if hub.received_stats().get(key, 0) >= answered or not rebooting.is_alive():
            break
        device.run_for_time(0.001)
    rebooting.join(60)
    assert not rebooting.is_alive(), "the reboot did not end"
    assert not errors, errors


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("moment", MOMENTS_S, ids=lambda s: f"{s * 1000:g} ms")
@pytest.mark.parametrize("change", CHANGES)
def test_a_load_given_during_a_reboot_lets_a_speed_command_turn_the_actuator(placement, moment, change):
    prepare, give = CHANGES[change]
    with connected_actuator(PORT, placement) as (device, actuator, client):
        prepare(actuator.env_inputs)
        device.sleep_for(0.1)
        device.run_for_time(0.001)  # stands still from here
        reboot_at_a_standstill(device, client)
        if moment > 0.0:
            device.run_for_time(moment)
        give(actuator.env_inputs)
        device.wait_time(RESTART_S)  # runs on from here
        # The reboot brought back the stored configuration, and with it the node's watch of the
        # host's heartbeat, which stays off here.
        mock_group_hub.without_heartbeat_watch(client)

        assert client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), ACK_TIMEOUT_S)
        device.sleep_for(SETTLE_S)
        # The output's speed as the actuator reads it, not the sampled phase currents: this load
        # drives the free rotor forward to about 500 rpm, and a speed loop that does not brake may
        # leave it there with no current at all, turning while the currents show no turn.
        state = client.pull_state()
        assert float(state.speed) > MIN_RPM, (
            f"{change} {moment * 1000:g} ms into a reboot of the {placement} actuator: its state {SETTLE_S} s "
            f"into a {COMMANDED_RPM} rpm command: {state.speed}, duty cycle {state.dutycycle}, input current "
            f"{state.input_current}, fault {state.fault}")
