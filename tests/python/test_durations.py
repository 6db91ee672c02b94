"""Durations at the Python boundary: timedelta or float seconds in, truncated toward zero;
timedelta out; NaN, infinities and counts out of range raise instead of converting."""
from datetime import timedelta

import numpy as np
import pytest

import _vela_pybind as v

hooks = v._testing


@pytest.mark.parametrize("duration,milliseconds,microseconds", [
    (timedelta(milliseconds=1500), 1500, 1500000),
    (timedelta(microseconds=1999), 1, 1999),
    (timedelta(microseconds=-1999), -1, -1999),  # toward zero, not down
    (timedelta(days=-2, seconds=5), -172795000, -172795000000),
    (1.5, 1500, 1500000),
    (1.9999, 1999, 1999900),
    (-1.9999, -1999, -1999900),
    (1e-4, 0, 100),
    (np.float64(0.25), 250, 250000),  # a float subclass
], ids=repr)
def test_durations_convert_truncated_toward_zero(duration, milliseconds, microseconds):
    assert hooks.count_milliseconds(duration) == milliseconds
    assert hooks.count_microseconds(duration) == microseconds


def test_the_largest_time_deltas_fit_milliseconds():
    assert hooks.count_milliseconds(timedelta.max) == 86399999999999999
    assert hooks.count_milliseconds(timedelta.min) == -999999999 * 86400000


@pytest.mark.parametrize("duration,error,message", [
    (float("nan"), ValueError, "a duration cannot be NaN seconds"),
    (float("inf"), OverflowError, "inf seconds are out of the range of a duration"),
    (float("-inf"), OverflowError, "-inf seconds are out of the range of a duration"),
    (1e16, OverflowError, "1e+16 seconds are out of the range of a duration"),
    (timedelta.max, OverflowError,
     "999999999 days, 86399 s and 999999 us are out of the range of a duration"),
    (timedelta.min, OverflowError,
     "-999999999 days, 0 s and 0 us are out of the range of a duration"),
], ids=repr)
def test_values_beyond_the_count_raise(duration, error, message):
    with pytest.raises(error) as raised:
        hooks.count_microseconds(duration)
    assert str(raised.value) == message


@pytest.mark.parametrize("argument", [1, True, "1.5", None], ids=repr)
def test_only_timedeltas_and_floats_are_durations(argument):
    with pytest.raises(TypeError, match=r"count_milliseconds\(\): incompatible function arguments"):
        hooks.count_milliseconds(argument)


@pytest.mark.parametrize("count,expected", [
    (1500, timedelta(milliseconds=1500)),
    (-1, timedelta(milliseconds=-1)),
    (-86400001, timedelta(days=-1, milliseconds=-1)),
    (86399999999999999, timedelta.max - timedelta(microseconds=999)),
])
def test_durations_come_back_as_timedeltas(count, expected):
    assert hooks.milliseconds_of(count) == expected


def test_durations_beyond_timedelta_raise():
    with pytest.raises(OverflowError, match="^the duration is out of the range of datetime.timedelta$"):
        hooks.milliseconds_of(2 ** 62)
