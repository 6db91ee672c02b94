"""The kit's tour (examples/tour.py) end to end against the simulated example group: it runs as a
user runs it, in its own interpreter, and each step's printed results are checked."""
import pathlib
import re
import subprocess
import sys
import types

import pytest

import _vela_pybind as v
from fresh_interpreter import environment

TOUR = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tour.py"
STEP_LINE = re.compile(r"^step (\d): (.+) \((\d+\.\d\d) s\)$")


@pytest.fixture(scope="module")
def tour():
    """The run, then per step: its title, the lines printed while it ran (the updater's progress)
    and its results (the indented lines after its own line)."""
    # A generous bound: the simulations run through their second well within it; a hang fails.
    run = subprocess.run([sys.executable, str(TOUR)], env=environment(), capture_output=True, encoding="utf-8",
                         timeout=600)
    titles, progress, results = {}, {}, {}
    pending, previous = [], None
    for line in run.stdout.splitlines() + ["step 0: end (0.00 s)"]:
        match = STEP_LINE.match(line)
        if not match:
            pending.append(line)
            continue
        if previous is not None:
            results[previous] = [text.strip() for text in pending if text.startswith("    ")]
        number = int(match.group(1))
        titles[number] = match.group(2)
        progress[number] = [text.strip() for text in pending if not text.startswith("    ")]
        pending, previous = [], number
    del titles[0]
    return run, titles, progress, results


def test_every_step_runs_in_order_and_the_tour_exits_with_zero(tour):
    run, titles, _, _ = tour
    assert run.returncode == 0, run.stdout + run.stderr
    assert sorted(titles) == list(range(1, 9))
    assert titles[8] == "disconnect everything"


def test_step_1_lists_the_example_group_on_its_mock_port(tour):
    assert tour[3][1] == [
        "port COM_MOCK: vela_gw: gateway_1 + vela_mc: actuator_1 + vela_mc: actuator_2",
        "simulations: gateway_1 with actuator_1, actuator_2",
    ]


def test_step_2_finds_both_actuators_with_names_and_versions(tour):
    assert tour[3][2] == [
        "gateway: gateway_1 2023.3.0",
        "node 2: actuator_1 2023.3.0",
        "node 3: actuator_2 2023.3.0",
    ]


def test_step_3_stores_the_lowered_limits_and_saves_them_with_six_decimals(tour):
    # The models' default limits, 13.6 A and 6.8 A, each lowered by 1.234567 A.
    assert tour[3][3] == [
        "actuator_1: stored and saved actuator_1.yaml (phase_current_max: 12.365433 A)",
        "actuator_2: stored and saved actuator_2.yaml (phase_current_max: 5.565433 A)",
    ]


def test_step_4_shows_one_actuator_speeding_up_and_the_other_moving_to_its_position(tour):
    rows = [line.split() for line in tour[3][4][2:]]
    # Each sleep of the follower lasts its 0.2 s of simulated time, give or take a step.
    assert [float(row[0]) for row in rows] == pytest.approx([0.2, 0.4, 0.6, 0.8, 1.0], abs=0.02)
    speeds = [float(row[1]) for row in rows]
    positions = [float(row[3]) for row in rows]
    assert speeds == sorted(speeds) and 300.0 < speeds[-1] <= 600.0
    assert positions == sorted(positions) and 30.0 < positions[-1] < 95.0


def test_step_5_summarises_the_collected_samples(tour):
    lines = tour[3][5]
    assert lines[0] == "200 samples"
    ranges = {name: tuple(float(x) for x in text.split(" to ")) for name, text in (line.split(": ") for line in lines[1:])}
    assert list(ranges) == ["motor_current", "phase_voltage_U", "e_angle"]
    assert ranges["motor_current"][0] > 0.0
    assert 0.0 <= ranges["e_angle"][0] < ranges["e_angle"][1] < 360.0


def test_step_6_shows_the_console_answer_and_the_supply_fault(tour):
    assert tour[3][6] == [
        "console 'help': Valid commands are: help echo stop isr_profile ram_profile cpu_profile ...",
        "fault callback of actuator_1: FaultType.UnderVoltage",
    ]


def test_step_7_stages_the_update_package_with_the_updaters_progress(tour):
    assert tour[2][7] == [
        "checking update package...",
        "...update package ok",
        "erasing old update package...",
        "...erase successful",
        "sending new update package...",
        "...successfully sent 5160 bytes",
    ]
    assert tour[3][7] == ["staged vela_mc-2023.3.1-h725-vela.v0.6_B_A1.update (5160 bytes)"]


def test_step_8_leaves_no_port_registered(tour):
    assert tour[3][8] == ["done"]


def test_a_failing_step_ends_the_tour_naming_it(capsys, monkeypatch):
    module = types.ModuleType("tour")
    exec(compile(TOUR.read_text(), str(TOUR), "exec"), module.__dict__)
    monkeypatch.setattr(module, "PORT", "COM_ELSEWHERE")
    try:
        with pytest.raises(SystemExit) as exit_info:
            module.main()
    finally:
        v.clear_mock_devices()
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == (
        "step 1 failed (register the example simulated devices and list the ports): "
        "StepFailed: the example group is on COM_MOCK, not COM_ELSEWHERE\n")
