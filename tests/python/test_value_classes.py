"""The value classes: listed ports, link counters, the wall clock, the tests' hand-moved clock
and the sample ring."""
import math
import time
from datetime import timedelta

import pytest

import _vela_pybind as v

hooks = v._testing
SampleRing = getattr(v, "circular_vector_t<vela::mc_sample_t>")


@pytest.mark.parametrize("cls", [v.PortInfo, v.rx_tx_stats_t, v.TimeSource], ids=lambda cls: cls.__name__)
def test_classes_without_a_constructor(cls):
    with pytest.raises(TypeError, match=rf"^_vela_pybind\.{cls.__name__}: No constructor defined!$"):
        cls()


def test_port_info_holds_three_read_only_texts():
    port = hooks.port_info("/dev/ttyACM0", "Vela K 330 é", "USB VID:PID=F055:5740 SER=1")
    assert (port.name, port.description, port.hardware_id) == (
        "/dev/ttyACM0", "Vela K 330 é", "USB VID:PID=F055:5740 SER=1")
    with pytest.raises(AttributeError):
        port.name = "other"


STATS = ["rx_max_write_pos", "num_resets_on_timeout:", "num_out_of_space", "num_tx_packets", "num_rx_packets",
         "invalid_count"]


def test_link_counters_by_their_names():
    stats = hooks.link_stats(1, 2, 3, 4, 5, 6)
    assert [getattr(stats, name) for name in STATS] == [1, 2, 3, 4, 5, 6]
    with pytest.raises(AttributeError):
        stats.num_resets_on_timeout  # the name ends with a colon


@pytest.mark.parametrize("name", STATS)
def test_link_counters_take_unsigned_64_bit_ints(name):
    stats = hooks.link_stats(0, 0, 0, 0, 0, 0)
    setattr(stats, name, 2 ** 64 - 1)
    assert getattr(stats, name) == 2 ** 64 - 1
    for value in [-1, 2 ** 64, 1.0, "1"]:
        with pytest.raises(TypeError):
            setattr(stats, name, value)
    assert getattr(stats, name) == 2 ** 64 - 1


@pytest.mark.parametrize("seconds,microseconds", [
    (0.001, 1000),
    (1, 1000000),  # an int converts
    (1.9999999, 1999999),  # truncated toward zero
    (-0.5, -500000),
    (0.0, 0),
    (2.0 ** 40, 2 ** 40 * 1000000),  # beyond a 32-bit count
])
def test_sleep_for_takes_seconds_in_whole_microseconds(seconds, microseconds):
    hooks.probe_clock().sleep_for(seconds)
    assert hooks.last_probe_sleep() == (microseconds, False)  # the interpreter lock was released


@pytest.mark.parametrize("seconds,error,message", [
    (math.nan, ValueError, "a duration cannot be NaN seconds"),
    (math.inf, OverflowError, "inf seconds are out of the range of a duration"),
    (-1e13, OverflowError, "-10000000000000 seconds are out of the range of a duration"),
])
def test_sleep_for_refuses_durations_without_a_count(seconds, error, message):
    clock = hooks.probe_clock()
    clock.sleep_for(0.25)
    with pytest.raises(error, match=f"^{message}$"):
        clock.sleep_for(seconds)
    assert hooks.last_probe_sleep()[0] == 250000  # the clock was not asked


@pytest.mark.parametrize("argument", ["1", None, [1.0]], ids=repr)
def test_sleep_for_takes_a_number(argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        hooks.probe_clock().sleep_for(argument)


def test_the_wall_clock_sleeps_at_least_as_long_as_asked():
    started = time.monotonic()
    hooks.wall_clock().sleep_for(0.02)
    assert time.monotonic() - started >= 0.02


@pytest.mark.parametrize("step,moved", [
    (0.25, timedelta(milliseconds=250)),
    (1.0000019, timedelta(seconds=1, microseconds=1)),  # truncated to whole microseconds
    (timedelta(days=365), timedelta(days=365)),
    (0.0, timedelta(0)),
], ids=repr)
def test_the_hand_clock_moves_only_as_far_as_advanced(step, moved):
    clock = hooks.hand_clock()
    assert clock.elapsed() == timedelta(0)
    clock.advance(step)
    assert clock.elapsed() == moved


@pytest.mark.parametrize("step,message", [
    (-0.000001, "a hand clock cannot go back"),
    (timedelta(days=365, microseconds=1), "a hand clock moves at most a year at a time"),
], ids=repr)
def test_the_hand_clock_refuses_to_go_back_or_leap(step, message):
    clock = hooks.hand_clock()
    clock.advance(1.0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        clock.advance(step)
    assert clock.elapsed() == timedelta(seconds=1)


def sample(sector):
    s = v.mc_sample_t()
    s.svm_sector = bytes([sector])
    return s


def test_an_empty_ring():
    ring = SampleRing()
    assert SampleRing.__name__ == "circular_vector_t<vela::mc_sample_t>"
    assert len(ring) == 0
    assert str(ring) == "[]"
    for index in [0, -1]:
        with pytest.raises(IndexError, match="^$"):
            ring[index]
        with pytest.raises(IndexError, match="^$"):
            ring[index] = v.mc_sample_t()
    assert ring == SampleRing() and not ring != SampleRing()
    assert ring != [] and not ring == None  # noqa: E711


def test_a_wrapped_ring_reads_from_the_oldest_sample():
    ring = hooks.sample_ring(2, [sample(1), sample(2), sample(3)])
    assert len(ring) == 2
    assert [ring[i].svm_sector for i in [0, 1, -1, -2]] == [b"\x02", b"\x03", b"\x03", b"\x02"]
    for index in [2, -3]:
        with pytest.raises(IndexError):
            ring[index]
    assert str(ring) == f"[{sample(2)}, {sample(3)}]"


def test_the_text_of_a_one_sample_ring_ends_with_a_line_break():
    text = str(hooks.sample_ring(4, [sample(5)]))
    assert text.startswith("[phase_current_U: 0 A\n") and text.endswith("e_angle_hfi: 0 deg\n]")
    assert text.count("\n") == 14


def test_ring_items_are_copies():
    ring = hooks.sample_ring(3, [sample(1), sample(2)])
    item = ring[0]
    item.svm_sector = b"\x09"
    assert ring[0].svm_sector == b"\x01"
    replacement = sample(7)
    ring[-1] = replacement
    replacement.svm_sector = b"\x08"
    assert [ring[0].svm_sector, ring[1].svm_sector] == [b"\x01", b"\x07"]
    for other in [None, v.mc_sample_spec_t()]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            ring[0] = other
    with pytest.raises(TypeError):
        ring["0"]


def test_rings_compare_their_samples():
    ring = hooks.sample_ring(3, [sample(1), sample(2)])
    assert ring == hooks.sample_ring(3, [sample(1), sample(2)])
    assert ring == hooks.sample_ring(5, [sample(1), sample(2)])  # capacities aside
    assert ring != hooks.sample_ring(3, [sample(1), sample(3)])
    assert ring != hooks.sample_ring(3, [sample(1)])
