"""SimulationController and VelaMCSim from Python: the class surface, run control in simulated
time, duration checks, sampling, fault entries, the motion shortcuts, configuration and the
objects that refer into a simulation. Every simulation here runs in simulated time only."""
import gc
import math
import re
import threading
import time
from datetime import timedelta

import pytest

import _vela_pybind as v
from motor_turns import output_turns


@pytest.fixture
def sim():
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    simulation.init(False)
    simulation.run_until_init_done()
    yield simulation
    del simulation
    gc.collect()


def test_classes_and_their_constructors():
    assert issubclass(v.VelaMCSim, v.SimulationController)
    for cls in (v.SimulationController, v.sampled_fault_entry_t):
        with pytest.raises(TypeError, match=": No constructor defined!$"):
            cls()
    with pytest.raises(TypeError):
        v.VelaMCSim(name="m", model=v.VelaModel.VELA_T_220)  # positional only


@pytest.mark.parametrize("method,doc", [
    (v.VelaMCSim.start_sampling,
     "start_sampling(self: _vela_pybind.VelaMCSim, num_samples: int = 0) -> None\n\n"
     "start simulation state sampling - optionally specify a number of samples. If left at its default of zero, "
     "sample indefinitely\n"),
    (v.VelaMCSim.reset_sampling_buffer,
     "reset_sampling_buffer(self: _vela_pybind.VelaMCSim, circular buffer capacity: int) -> None\n"),
    (v.SimulationController.run_for_time,
     "run_for_time(self: _vela_pybind.SimulationController, arg0: datetime.timedelta) -> None\n"),
    (v.SimulationController.sleep_for,
     "sleep_for(self: _vela_pybind.SimulationController, arg0: float) -> None\n"),
], ids=lambda item: getattr(item, "__name__", "doc"))
def test_signatures_and_docstrings(method, doc):
    assert method.__doc__ == doc


def test_a_new_simulation_before_and_after_its_start():
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    assert simulation.name == "m"
    assert simulation.description() == "vela_mc: m"
    assert simulation.simulated_time() == timedelta(0)
    assert simulation.real_time() == timedelta(0)
    assert not simulation.is_running()
    simulation.init(False)
    simulation.run_until_init_done()
    assert simulation.is_running() and simulation.is_paused()
    assert simulation.simulated_time() > timedelta(0)
    assert simulation.real_time() > timedelta(0)


def test_run_for_time_takes_a_float_or_a_timedelta_and_pauses(sim):
    start = sim.simulated_time()
    sim.run_for_time(0.005)
    assert sim.simulated_time() - start == timedelta(milliseconds=5)
    sim.run_for_time(timedelta(milliseconds=5))
    assert sim.simulated_time() - start == timedelta(milliseconds=10)
    assert sim.is_paused()


@pytest.mark.parametrize("duration,error", [
    (5, TypeError),
    ("5", TypeError),
    (math.nan, ValueError),
    (math.inf, OverflowError),
    (-math.inf, OverflowError),
    (1e13, OverflowError),  # microseconds beyond 64 bits
    (timedelta.max, OverflowError),
], ids=repr)
@pytest.mark.parametrize("method", ["run_for_time", "wait_time", "sim_sleep_for"])
def test_durations_that_do_not_convert_are_refused_before_anything_runs(sim, method, duration, error):
    start = sim.simulated_time()
    with pytest.raises(error):
        getattr(sim, method)(duration)
    assert sim.simulated_time() == start and sim.is_paused()


def test_wait_time_leaves_the_simulation_running_and_sleeps_follow_its_clock(sim):
    start = sim.simulated_time()
    sim.wait_time(0.002)
    assert not sim.is_paused()
    sim.sleep_for(0.003)
    assert sim.simulated_time() - start >= timedelta(milliseconds=5)
    sim.sim_sleep_for(timedelta(milliseconds=2))
    assert sim.simulated_time() - start >= timedelta(milliseconds=7)
    sim.run_for_time(0.001)  # pauses it again
    assert sim.is_paused()


@pytest.mark.parametrize("paced,seconds", [(True, 4.0), (False, 61.0)], ids=["paced", "unpaced"])
def test_a_sleep_longer_than_the_real_time_bound_lasts_its_whole_simulated_time(paced, seconds):
    # Paced, 4 s of simulated time take 4 s of real time; unpaced, the firmware's simulation runs
    # 61 s in more real time than that too.
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    simulation.set_track_real_time(paced)
    simulation.init(False)
    simulation.run_until_init_done()
    simulation.wait_time(0.001)
    start = simulation.simulated_time()
    simulation.sleep_for(seconds)
    assert simulation.simulated_time() - start >= timedelta(seconds=seconds)
    simulation.run_for_time(0.001)


@pytest.mark.parametrize("method,duration", [("sleep_for", 1.0), ("sim_sleep_for", timedelta(seconds=1))],
                         ids=["sleep_for", "sim_sleep_for"])
def test_a_sleep_on_a_paused_simulation_raises_that_its_time_did_not_advance(sim, method, duration):
    start = sim.simulated_time()
    with pytest.raises(RuntimeError, match=r"m: simulated time did not advance for 3s of real time, stuck at \S+ "
                                           r"of a sleep until \S+ \(is the simulation paused\?\)"):
        getattr(sim, method)(duration)
    assert sim.simulated_time() == start and sim.is_paused()


@pytest.mark.parametrize("seconds,error", [
    (math.nan, ValueError),
    (math.inf, OverflowError),
    (2147.5, OverflowError),  # beyond the signed 32-bit microsecond count
    (-2147.5, OverflowError),
    ("1", TypeError),
], ids=repr)
def test_sleeps_beyond_the_microsecond_count_are_refused(sim, seconds, error):
    with pytest.raises(error):
        sim.sleep_for(seconds)


def test_run_for_steps_and_its_unsigned_count(sim):
    sim.run_for_steps(3)
    assert sim.is_paused()
    with pytest.raises(TypeError):
        sim.run_for_steps(-1)


def test_control_errors_carry_the_simulations_texts(sim):
    with pytest.raises(RuntimeError, match="called on wrong thread"):
        sim.init(True)
    idle = v.VelaMCSim("idle", v.VelaModel.VELA_T_220)
    for sleep in (lambda: idle.sim_sleep_for(0.001), lambda: idle.sleep_for(0.001)):
        with pytest.raises(RuntimeError, match="waiting while not running"):
            sleep()
    with pytest.raises(RuntimeError, match="motor model is not set - was the simulation started\\?"):
        idle.env_inputs


def test_verbosity_and_real_time_tracking(sim):
    sim.set_verbose(0)
    assert sim.get_verbose() == 0
    assert not sim.is_tracking_real_time()
    sim.set_track_real_time(True)
    assert sim.is_tracking_real_time()
    sim.set_track_real_time(False)
    assert not sim.is_tracking_real_time()


def test_sampling_a_fixed_count_and_the_shape_of_the_currents(sim):
    sim.start_sampling(num_samples=5)
    sim.run_for_time(0.01)
    currents = sim.sampled_currents
    assert len(currents) == 5
    assert all(isinstance(triple, list) and len(triple) == 3 and all(isinstance(x, float) for x in triple)
               for triple in currents)
    assert sim.sampled_currents is not currents  # a new list on each read


def test_sampling_without_end_until_stopped(sim):
    sim.start_sampling()
    sim.run_for_time(0.001)
    taken = len(sim.sampled_currents)
    assert taken > 0
    sim.stop_sampling()
    sim.run_for_time(0.001)
    assert len(sim.sampled_currents) == taken


def test_the_sampling_buffer_keeps_the_latest_samples(sim):
    sim.reset_sampling_buffer(4)
    sim.start_sampling()
    sim.run_for_time(0.001)
    assert len(sim.sampled_currents) == 4
    sim.reset_sampling_buffer(**{"circular buffer capacity": 2})
    assert sim.sampled_currents == []
    sim.run_for_time(0.001)
    assert len(sim.sampled_currents) == 2


@pytest.mark.parametrize("call,error,message", [
    (lambda s: s.reset_sampling_buffer(0), ValueError, "the sampling buffer needs a capacity above 0"),
    (lambda s: s.reset_sampling_buffer(capacity=100), TypeError, "incompatible function arguments"),
    (lambda s: s.reset_sampling_buffer(-1), TypeError, "incompatible function arguments"),
    (lambda s: s.start_sampling(2**31), OverflowError, "2147483648 samples do not fit the sampling counter"),
    (lambda s: s.start_sampling(2**32 + 5), OverflowError, "do not fit the sampling counter"),
    (lambda s: s.start_sampling(-1), TypeError, "incompatible function arguments"),
], ids=["capacity 0", "plain keyword", "negative capacity", "2^31 samples", "beyond 32 bits", "negative count"])
def test_sampling_requests_that_are_refused(sim, call, error, message):
    with pytest.raises(error, match=message):
        call(sim)


def test_a_supply_fault_is_sampled_with_its_time(sim):
    sim.start_sampling()
    sim.run_for_time(0.005)
    assert sim.get_sampled_faults() == []
    sim.env_inputs.v_supply = v.volts(80.0)
    changed_at = sim.simulated_time()
    sim.run_for_time(0.02)
    faults = sim.get_sampled_faults()
    assert [entry.fault for entry in faults] == [v.FaultType.OverVoltage]
    assert isinstance(faults[0].time, v.seconds)
    assert changed_at.total_seconds() <= float(faults[0].time) <= sim.simulated_time().total_seconds()


def test_env_inputs_write_through_and_keep_the_simulation_alive():
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    simulation.init(False)
    simulation.run_until_init_done()
    inputs = simulation.env_inputs
    inputs.ambient_temp = v.celsius(31.0)
    assert simulation.env_inputs.ambient_temp == v.celsius(31.0)
    simulation.reset()
    del simulation
    gc.collect()
    assert inputs.ambient_temp == v.celsius(31.0)  # the simulation lives on in the view


# A held env_inputs reads the environment of the latest start, whole, in every form Python reads
# a record; a write after the start changes one member of it; the record read passes as a copy.
def test_a_held_env_inputs_follows_restarts():
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    simulation.init(False)
    inputs = simulation.env_inputs
    inputs.v_supply = v.volts(30.0)
    simulation.reset()
    assert inputs.v_supply == v.volts(30.0)  # the record as it stood
    started = v.env_state_t()
    started.v_supply = v.volts(36.0)
    started.inertia = v.grams_cm2(1e5)  # above the rotor's, which a start would take instead
    simulation.initial_sim_state.environment = started
    simulation.init(False)
    assert inputs == started and inputs.as_dict() == started.as_dict() and str(inputs) == str(started)
    assert inputs["v_supply"] == v.volts(36.0) and inputs.serialize() == started.serialize()
    inputs.ambient_temp = v.celsius(31.0)
    assert inputs.differing_members(started) == ["ambient_temp"]
    assert (simulation.env_inputs.v_supply, simulation.env_inputs.ambient_temp) == (v.volts(36.0), v.celsius(31.0))
    simulation.initial_sim_state.environment = inputs
    assert simulation.initial_sim_state.environment.ambient_temp == v.celsius(31.0)


def test_initial_sim_state_is_read_by_reference_and_written_as_a_copy(sim):
    state = sim.initial_sim_state
    state.environment.v_supply = v.volts(30.0)
    assert sim.initial_sim_state.environment.v_supply == v.volts(30.0)
    replacement = v.initial_sim_state_t()
    replacement.environment.v_supply = v.volts(24.0)
    sim.initial_sim_state = replacement
    replacement.environment.v_supply = v.volts(12.0)
    assert sim.initial_sim_state.environment.v_supply == v.volts(24.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.initial_sim_state = None


def test_configuration_round_trip(sim):
    configuration = sim.get_configuration()
    assert configuration == v.get_default_configuration(v.VelaModel.VELA_T_220)
    configuration.phase_current_max = v.amperes(5.5)
    sim.set_configuration(configuration, False)
    assert sim.get_configuration().phase_current_max == v.amperes(5.5)
    assert sim.get_configuration() is not sim.get_configuration()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sim.set_configuration(None, True)


# A record the controller cannot run with: the firmware would apply none of it, and a record the
# simulation kept would be what its flash holds at every later start. Refused, nothing kept.
@pytest.mark.parametrize("member,value,message", [
    ("current_kp", v.ohms(math.inf), "the configuration member current_kp must be finite, not inf Ohm"),
    ("e_speed_obs_kp", v.hertz(math.nan), "the configuration member e_speed_obs_kp must be finite, not nan Hz"),
    ("gear_ratio", 0.0, "the configuration member gear_ratio must not be 0"),
], ids=["current_kp inf", "e_speed_obs_kp nan", "gear_ratio 0"])
@pytest.mark.parametrize("store", [True, False], ids=["stored", "applied"])
def test_a_configuration_the_controller_cannot_run_with_is_refused_and_not_kept(sim, member, value, message, store):
    good = sim.get_configuration()
    bad = sim.get_configuration()
    setattr(bad, member, value)
    with pytest.raises(RuntimeError, match=re.escape(message) + r"\Z"):
        sim.set_configuration(bad, store)
    assert sim.get_configuration() == good
    sim.reset()
    sim.init(False)
    sim.run_until_init_done()
    assert sim.get_configuration() == good


def test_motion_shortcuts_and_their_types(sim):
    sim.set_dutycycle(0.5)  # a float converts to dutycycles
    sim.set_dutycycle(v.dutycycles(0.1))
    sim.set_speed(v.revolutions_per_minute(100.0))
    sim.set_position(v.degrees(10.0))
    sim.set_current(v.amperes(0.5), v.amperes(0.0))
    sim.release_motor()
    sim.run_for_time(0.001)
    for call in (lambda: sim.set_dutycycle(1), lambda: sim.set_speed(100.0), lambda: sim.set_current(v.amperes(1.0))):
        with pytest.raises(TypeError):
            call()


def turns_on_a_speed_command(sim):
    """Output turns in the tenth of a second that follows 0.3 s of a 300 rpm command: the T_220
    turns at about 60 rpm by then, 0.1 turns."""
    sim.set_speed(v.revolutions_per_minute(300.0))
    sim.run_for_time(0.3)
    sim.start_sampling()
    sim.run_for_time(0.1)
    return output_turns(sim)


# The shortcuts pass the packet checks by: a value that is not finite is refused before it is
# queued, as the packets refuse it, and the next good command turns the motor.
@pytest.mark.parametrize("call,message", [
    (lambda sim: sim.set_current(v.amperes(0.5), v.amperes(math.nan)), "the second current must be finite, not nan A"),
    (lambda sim: sim.set_current(v.amperes(math.inf), v.amperes(0.0)), "the current must be finite, not inf A"),
    (lambda sim: sim.set_dutycycle(math.nan), "the dutycycle must be finite, not nan duty"),
    (lambda sim: sim.set_speed(v.revolutions_per_minute(-math.inf)), "the speed must be finite, not -inf rpm"),
    (lambda sim: sim.set_position(v.degrees(math.nan)), "the position must be finite, not nan deg"),
], ids=["d current nan", "current inf", "dutycycle nan", "speed -inf", "position nan"])
def test_motion_shortcuts_refuse_values_that_are_not_finite(sim, call, message):
    with pytest.raises(RuntimeError, match=re.escape(message) + r"\Z"):
        call(sim)
    sim.run_for_time(0.05)
    assert turns_on_a_speed_command(sim) > 0.05


# A d current of a current command is no part of the speed loop that a speed command starts:
# carried over at the current limit (1e38 A is held there), it would leave the loop no q current.
@pytest.mark.parametrize("d", [5.0, 1e38, -1e38])
def test_a_speed_command_after_a_current_with_a_d_current_turns_the_motor(sim, d):
    sim.set_current(v.amperes(0.5), v.amperes(d))
    sim.run_for_time(0.1)
    assert turns_on_a_speed_command(sim) > 0.05


@pytest.mark.parametrize("duty", [0.3, -0.3])
def test_a_duty_cycle_turns_the_motor(sim, duty):
    sim.set_dutycycle(duty)
    sim.run_for_time(0.2)
    sim.start_sampling()
    sim.run_for_time(0.1)
    # Near 90 rpm at 30 % of the supply after 0.2 s: about 0.15 turns in the sampled 0.1 s.
    assert output_turns(sim) * math.copysign(1.0, duty) > 0.1
    state = sim.get_latest_state()
    assert isinstance(state, v.feed_state_t)
    assert sim.get_latest_state() is not state


def run_until(sim, condition, limit=60.0):
    """Runs the simulation a millisecond at a time until condition holds, however late the
    threads it waits for get a core; the limit (real seconds) only bounds a broken test."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        sim.run_for_time(0.001)
    return True


def test_a_run_lets_other_python_threads_go_on(sim):
    # The sleeper waits for simulated time that only the main thread's runs make pass: with the
    # interpreter lock held by either call, neither could go on.
    done = threading.Event()

    def sleeper():
        sim.sleep_for(0.01)
        done.set()

    thread = threading.Thread(target=sleeper)
    thread.start()
    assert run_until(sim, done.is_set), "the sleeper did not wake while the simulation ran"
    thread.join(60)


def read_while_running(sim, read):
    """Calls read on another thread, over and over, while this one runs the simulation in steps
    of a millisecond, for 20 steps at least and on until the reader has read 20 times; returns
    what the reads gave."""
    stop = threading.Event()
    reads = []

    def reader():
        while not stop.is_set():
            reads.append(read())

    start = sim.simulated_time()

    def enough():
        return sim.simulated_time() - start >= timedelta(milliseconds=20) and len(reads) >= 20

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        assert run_until(sim, enough), "the reader did not read 20 times while the simulation ran"
    finally:
        stop.set()
        thread.join(60)
    return reads


def test_reading_the_latest_state_while_the_simulation_runs(sim):
    sim.env_inputs.v_supply = v.volts(30.0)
    voltages = read_while_running(sim, lambda: float(sim.get_latest_state().input_voltage))
    assert voltages and all(29.0 <= voltage <= 49.0 for voltage in voltages)
    assert float(sim.get_latest_state().input_voltage) == pytest.approx(30.0, abs=1.0)


def test_reading_samples_while_the_simulation_samples(sim):
    sim.reset_sampling_buffer(50)
    sim.start_sampling()
    reads = read_while_running(sim, lambda: len(sim.sampled_currents) + len(sim.get_sampled_faults()))
    assert reads and all(0 <= count <= 50 + 1 for count in reads)


def test_blocking_calls_from_two_threads_take_turns(sim):
    # One thread runs the simulation step by step while the other sets and reads the
    # configuration, each call a blocking run of its own: they wait for each other.
    configuration = sim.get_configuration()
    errors = []
    done = threading.Event()
    runs = 0
    ran = threading.Condition()

    def configure():
        try:
            for _ in range(30):
                with ran:
                    seen = runs
                sim.set_configuration(configuration, False)
                assert sim.get_configuration().phase_current_max == configuration.phase_current_max
                # The other thread's runs go on between these calls, however the two threads
                # are scheduled.
                with ran:
                    assert ran.wait_for(lambda: runs > seen, 60)
        except Exception as error:  # reported below with its text
            errors.append(error)
        finally:
            done.set()

    configuration.phase_current_max = v.amperes(5.5)
    thread = threading.Thread(target=configure)
    thread.start()
    while not done.is_set():
        sim.wait_time(0.001)
        with ran:
            runs += 1
            ran.notify_all()
    thread.join(60)
    assert [str(error) for error in errors] == []
    assert runs >= 30
    sim.run_for_time(0.001)
    assert sim.get_configuration().phase_current_max == v.amperes(5.5)


# ---- Environment and start values the motor model cannot run with --------------------------------

def unit_value(record, member, value):
    """value in the unit class of the record's member (a plain float where the member has none)."""
    current = getattr(record, member)
    return value if isinstance(current, float) else type(current)(value)


def assert_refused_value(refusal, reason, value):
    """The refusal's text ends in the reason, then the value as the unit texts print it (single
    precision, six decimals) with its unit."""
    found = re.search(re.escape(reason) + r" (\S+)( \S+)?\Z", str(refusal.value))
    assert found, str(refusal.value)
    refused = float(found.group(1))
    assert (math.isclose(refused, value, rel_tol=1e-6, abs_tol=1e-6)
            or math.isnan(refused) and math.isnan(value)), found.group(0)


ENVIRONMENT_REFUSALS = [
    *[("v_supply", x, "must lie within 749999 V either way, the most the motor model's sub-steps follow")
      for x in (1e30, -1e30, 3.4e38, -3.4e38, 1e6)],
    *[("inertia", x, "must be above 0") for x in (0.0, -1.0, -1e30, -3.4e38)],
    ("inertia", 1e-45, "must be large enough with hardware.gear_ratio -8 for a finite change of speed"),
    *[("friction", x, "must be 0 or above") for x in (-1.0, -1e30, -3.4e38)],
    *[(member, x, "must be finite")
      for member in ("v_supply", "inertia", "external_load", "brake_torque", "stiction_torque", "friction",
                     "ambient_temp", "mcu_temp")
      for x in (math.nan, math.inf, -math.inf)],
]


# Refused when given, with the member, the value and why; the member keeps its value and the
# simulation runs on, never meeting the value.
@pytest.mark.parametrize("member,value,why", ENVIRONMENT_REFUSALS, ids=repr)
def test_an_environment_value_the_model_cannot_run_with_is_refused_and_the_old_value_stays(sim, member, value, why):
    before = getattr(sim.env_inputs, member)
    given = unit_value(sim.env_inputs, member, value)
    for write in (lambda: setattr(sim.env_inputs, member, given),
                  lambda: sim.env_inputs.__setitem__(member, given)):
        with pytest.raises(RuntimeError) as refusal:
            write()
        assert_refused_value(refusal, f"the environment member {member} {why}, not", value)
        assert getattr(sim.env_inputs, member) == before
    assert turns_on_a_speed_command(sim) > 0.05


# Values the model runs with stay taken as before, at either end of their range.
@pytest.mark.parametrize("member,value", [
    ("v_supply", 0.0), ("v_supply", -1.0), ("v_supply", 749999.0), ("inertia", 3.4e38), ("brake_torque", -1.0),
    ("brake_torque", 3.4e38), ("stiction_torque", -3.4e38), ("friction", 3.4e38), ("ambient_temp", -1e30),
    ("mcu_temp", 3.4e38),
], ids=repr)
def test_an_environment_value_the_model_runs_with_is_taken(sim, member, value):
    given = unit_value(sim.env_inputs, member, value)
    setattr(sim.env_inputs, member, given)
    sim.run_for_time(0.05)
    assert getattr(sim.env_inputs, member) == given
    assert sim.is_running()


# A load integrated past the float range can only be judged while the model runs: the model then
# rests, the firmware lets the motor go and the device runs on; with a good value it turns again.
@pytest.mark.parametrize("member,value", [
    ("external_load", 1e30), ("external_load", -1e30), ("external_load", 3.4e38), ("external_load", -3.4e38),
    ("brake_torque", -1e30), ("brake_torque", -3.4e38), ("ambient_temp", 3.4e38), ("ambient_temp", -3.4e38),
], ids=repr)
def test_a_value_judged_while_running_holds_the_model_at_rest_until_a_good_one_comes(sim, member, value):
    good = getattr(sim.env_inputs, member)
    sim.set_speed(v.revolutions_per_minute(300.0))
    sim.run_for_time(0.05)
    setattr(sim.env_inputs, member, unit_value(sim.env_inputs, member, value))
    sim.run_for_time(0.2)
    assert sim.is_running() and not sim.get_sampled_faults()
    setattr(sim.env_inputs, member, good)
    assert turns_on_a_speed_command(sim) > 0.05


START_REFUSALS = [
    ("hardware", "ld", 0.0, "motor model parameter ld must be above 0, not"),
    ("hardware", "lq", -1.0, "motor model parameter lq must be above 0, not"),
    ("hardware", "res", -1.0, "motor model parameter res must be 0 or above, not"),
    ("hardware", "gear_ratio", 0.0, "motor model parameter gear_ratio must be a number other than 0, not"),
    ("hardware", "thermal_capacity", 0.0, "motor model parameter thermal_capacity must be above 0, not"),
    ("hardware", "mag_sat_frac", 1.0, "motor model parameter mag_sat_frac must lie between -1 and 1, not"),
    ("hardware", "heat_transfer", -1.0,
     "the initial_sim_state member hardware.heat_transfer must be 0 or above, not"),
    ("hardware", "gear_ratio", 1e-45,
     "the initial_sim_state member hardware.gear_ratio must be large enough with hardware.inertia 883.4 g_cm2 for "
     "a finite change of speed, not"),
    *[("hardware", member, x, f"the initial_sim_state member hardware.{member} must be finite, not")
      for member in ("ld", "res", "gear_ratio", "encoder_latency", "heat_transfer", "flux_linkage", "inertia")
      for x in (math.nan, math.inf)],
    ("hardware", "ld", 3.4e38,
     "the initial_sim_state member hardware.ld must be small enough that ld with saturation and ld + lq stay "
     "finite, not"),
    *[("hardware", "flux_linkage", x,
       "the initial_sim_state member hardware.flux_linkage must lie between 0 and 1023137536 mWb, whose back-EMF "
       "at 1 rpm is the largest supply the motor model follows, not") for x in (-1e30, 1e20)],
    ("physics", "init_pos", 3.4e38,
     "the initial_sim_state member physics.init_pos must stay finite in electrical degrees, not"),
    ("physics", "init_speed", -3.4e38,
     "the initial_sim_state member physics.init_speed must stay finite as an electrical speed, not"),
    *[("physics", member, math.nan, f"the initial_sim_state member physics.{member} must be finite, not")
      for member in ("init_pos", "init_speed", "init_temp")],
    *[("physics", "init_temp", x,
       "the initial_sim_state member physics.init_temp must lie between -273.15 and 1085 degC, the winding's "
       "range, not") for x in (-3.4e38, -273.5, 1086.0, 3.4e38)],
    ("environment", "v_supply", math.inf, "the initial_sim_state environment member v_supply must be finite, not"),
    ("environment", "inertia", math.nan, "motor model parameter environment inertia must be above 0, not"),
    ("environment", "external_load", -math.inf,
     "the initial_sim_state environment member external_load must be finite, not"),
    ("environment", "friction", -1.0,
     "the initial_sim_state environment member friction must be 0 or above, not"),
]


# Refused at init, before anything starts: with the good value back the simulation starts.
@pytest.mark.parametrize("record,member,value,reason", START_REFUSALS, ids=repr)
def test_a_start_value_the_model_cannot_run_with_is_refused_at_init_and_leaves_the_simulation_as_it_was(
        record, member, value, reason):
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    part = getattr(simulation.initial_sim_state, record)
    good = getattr(part, member)
    setattr(part, member, unit_value(part, member, value))
    for start in (lambda: simulation.init(False),
                  lambda: simulation.run_for_time(0.01)):  # a run's start: it leaves no condition behind
        with pytest.raises(RuntimeError) as refusal:
            start()
        assert_refused_value(refusal, reason, value)
        assert not simulation.is_running()
    setattr(part, member, good)
    simulation.reset()
    simulation.init(False)
    simulation.run_until_init_done()
    assert turns_on_a_speed_command(simulation) > 0.05
    del simulation
    gc.collect()


# Start values the model runs with start as before, at either end of their range; the sensor of a
# latency whose lag leaves the float range reads the angle that lag leaves within a turn.
@pytest.mark.parametrize("record,member,value", [
    ("hardware", "encoder_latency", 3.4e38), ("hardware", "encoder_latency", -3.4e38),
    ("hardware", "encoder_e_offset", -3.4e38), ("hardware", "gear_ratio", -3.4e38),
    ("hardware", "inertia", 0.0), ("environment", "inertia", 0.0),
    ("physics", "init_temp", -273.15), ("physics", "init_temp", 1085.0),
], ids=repr)
def test_a_start_value_the_model_runs_with_starts(record, member, value):
    simulation = v.VelaMCSim("m", v.VelaModel.VELA_T_220)
    part = getattr(simulation.initial_sim_state, record)
    setattr(part, member, unit_value(part, member, value))
    simulation.init(False)
    simulation.run_until_init_done()
    simulation.set_speed(v.revolutions_per_minute(300.0))
    simulation.run_for_time(0.3)
    assert simulation.is_running()
    del simulation
    gc.collect()
