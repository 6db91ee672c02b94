"""Unit classes and scalar_t: construction, text, format, number methods, operators with
their result classes, approximate equality, in-place identity and implicit conversions."""
import copy
import locale
import math
import os
import shutil
import struct
import subprocess
from decimal import Decimal

import numpy as np
import pytest

import _vela_pybind as v

INF = float("inf")
NAN = float("nan")


def f32(x):
    """x rounded to the nearest single-precision float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    """The single-precision bit pattern of x: tells -0.0 from 0.0 and one NaN sign from the other."""
    return struct.unpack("<I", struct.pack("<f", x))[0]


def held(value):
    """Class name and number of a unit object."""
    return type(value).__name__, float(value)


# ---------------------------------------------------------------------------------------
# The classes

ABBREVIATIONS = {
    "volts": "V", "grams_cm2": "g_cm2", "newton_meters": "Nm", "newton_meters_per_rpm": "Nm_per_rpm",
    "celsius": "degC", "degrees": "deg", "microseconds": "us", "milliohms": "mOhm",
    "microfarads": "uF", "watts_per_celsius": "W_per_degC", "joules_per_celsius": "J_per_degC",
    "microhenries": "uH", "milliwebers": "mWb", "revolutions_per_minute": "rpm", "amperes": "A",
    "dutycycles": "duty", "watts": "W", "ohms": "Ohm", "ohms_per_second": "ohm_per_s",
    "hertz": "Hz", "inv_secs_2": "inv_s2", "millihenries": "mH", "webers": "Wb",
    "hertz_per_weber_square": "Hz_per_Wb2", "seconds": "s", "milliseconds": "ms",
    "kilohertz": "kHz", "rpms_per_second": "rpm_per_s", "radians": "rad", "watt_hours": "Wh",
    "ampere_hours": "Ah",
}


@pytest.mark.parametrize("name,abbreviation", ABBREVIATIONS.items())
def test_each_kind_has_a_class_with_its_abbreviation(name, abbreviation):
    cls = getattr(v, name)
    assert cls.__name__ == name
    assert cls.__module__ == "_vela_pybind"
    assert cls.__doc__ is None
    assert str(cls(2.5)) == "2.5 " + abbreviation
    assert format(cls(2.5), ".1f") == "2.5 " + abbreviation


def test_scalar_t_is_a_class_without_abbreviation():
    assert v.scalar_t.__module__ == "_vela_pybind"
    assert str(v.scalar_t(2.5)) == "2.5"


# Signature texts are fixed when a class is registered: the unit classes come before
# scalar_t, so they name it by its C++ type, and hertz comes before seconds.
SCALAR_CPP = "units::unit<units::dimensionless_unit, float, units::linear_scale>"


def test_overloads_are_tried_in_registration_order():
    doc = v.seconds.__mul__.__doc__
    overloads = [line for line in doc.splitlines() if line[:1].isdigit()]
    assert overloads[0] == f"1. __mul__(self: _vela_pybind.seconds, arg0: {SCALAR_CPP}) -> _vela_pybind.seconds"
    assert overloads[1] == "2. __mul__(self: _vela_pybind.seconds, arg0: int) -> _vela_pybind.seconds"
    assert overloads[2].startswith("3. __mul__(self: _vela_pybind.seconds, arg0: _vela_pybind.seconds) -> units::unit<")
    assert len(overloads) == 3

    scalar_doc = v.scalar_t.__mul__.__doc__
    assert [line for line in scalar_doc.splitlines() if line[:1].isdigit()] == [
        "1. __mul__(self: _vela_pybind.scalar_t, arg0: _vela_pybind.scalar_t) -> _vela_pybind.scalar_t",
        "2. __mul__(self: _vela_pybind.scalar_t, arg0: int) -> _vela_pybind.scalar_t",
    ]
    assert "-> _vela_pybind.hertz" in v.seconds.__rtruediv__.__doc__
    assert "-> units::unit<units::time::seconds_, float, units::linear_scale>" in v.hertz.__rtruediv__.__doc__


# ---------------------------------------------------------------------------------------
# Construction, copies, float conversion


@pytest.mark.parametrize("argument,expected", [
    (1.5, 1.5),
    (0.1, 0.10000000149011612),  # held as a 32-bit float
    (2, 2.0),  # an int in the converting pass
    (True, 1.0),
    (v.seconds(3), 3.0),  # the copy constructor
    (v.milliseconds(5), 5.0),  # another class: its bare number, never converted
    (np.float32(0.5), 0.5),
    (1e39, INF),  # beyond the float range
    (-1e39, -INF),
], ids=repr)
def test_constructor_stores_the_number_as_single_precision(argument, expected):
    assert float(v.seconds(argument)) == expected
    assert v.seconds(argument).to_float() == expected


def test_constructor_keeps_nan():
    assert math.isnan(float(v.seconds(NAN)))


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), (("1.5",), {}), ((None,), {}), ((1.0, 2.0), {}), ((), {"x": 1.0}), ((10 ** 400,), {}),
], ids=repr)
def test_constructor_refuses_other_arguments(args, kwargs):
    with pytest.raises(TypeError) as raised:
        v.seconds(*args, **kwargs)
    assert str(raised.value).startswith(
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. _vela_pybind.seconds(arg0: float)\n"
        "    2. _vela_pybind.seconds(arg0: _vela_pybind.seconds)\n\nInvoked with:")


def test_a_second_init_leaves_the_value():
    value = v.seconds(1.5)
    assert value.__init__(5.0) is None
    assert value.__init__("any", "thing") is None
    assert float(value) == 1.5


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copies_are_independent_objects_of_the_class(copier):
    class subseconds(v.seconds):
        pass

    original = subseconds(2.0)
    duplicate = copier(original)
    assert type(duplicate) is v.seconds
    assert duplicate is not original and float(duplicate) == 2.0
    duplicate += v.seconds(1)
    assert float(original) == 2.0


def test_deep_copy_of_a_list_copies_every_value():
    values = [v.seconds(1), v.volts(2)]
    copied = copy.deepcopy(values)
    assert [held(x) for x in copied] == [("seconds", 1.0), ("volts", 2.0)]
    assert all(a is not b for a, b in zip(values, copied))


def test_to_float_converts_only_what_the_class_takes():
    assert v.dutycycles.to_float(0.25) == 0.25  # the float becomes a dutycycles
    with pytest.raises(TypeError):
        v.seconds.to_float(0.25)
    with pytest.raises(TypeError):
        v.seconds.to_float(v.hertz(1.0))


def test_values_are_unhashable_always_true_and_not_ints():
    for value in (v.seconds(1), v.scalar_t(1)):
        with pytest.raises(TypeError):
            hash(value)
        with pytest.raises(TypeError):
            int(value)
    with pytest.raises(TypeError):
        {v.seconds(1)}
    assert bool(v.seconds(0)) and bool(v.scalar_t(0))
    with pytest.raises(AttributeError):
        v.seconds(1).x = 1


# ---------------------------------------------------------------------------------------
# Text and format

TEXTS = [
    # value, class, str() and repr(), format() with no spec, format() with ".2f"
    (1.5, v.seconds, "1.5 s", "1.5 s", "1.50 s"),
    (2, v.seconds, "2 s", "2 s", "2.00 s"),
    (100, v.volts, "100 V", "100 V", "100.00 V"),
    (1 / 3, v.seconds, "0.333333 s", "0.33333334 s", "0.33 s"),
    (123.456, v.volts, "123.456001 V", "123.456 V", "123.46 V"),
    (-0.0000001, v.volts, "-0 V", "-1e-07 V", "-0.00 V"),
    (1e20, v.volts, "100000002004087734272 V", "1e+20 V", "100000002004087734272.00 V"),
    (INF, v.volts, "inf V", "inf V", "inf V"),
    (NAN, v.volts, "nan V", "nan V", "nan V"),
    (5, v.milliseconds, "5 ms", "5 ms", "5.00 ms"),
    (90, v.degrees, "90 deg", "90 deg", "90.00 deg"),
    (20, v.celsius, "20 degC", "20 degC", "20.00 degC"),
    (1.5, v.scalar_t, "1.5", "1.5", "1.50"),
    (2, v.scalar_t, "2", "2", "2.00"),
    (-0.0, v.scalar_t, "-0", "-0", "-0.00"),
    (1e-7, v.scalar_t, "0", "1e-07", "0.00"),
]


@pytest.mark.parametrize("number,cls,text,formatted,two_decimals", TEXTS, ids=lambda x: repr(x))
def test_text_and_format(number, cls, text, formatted, two_decimals):
    value = cls(number)
    assert str(value) == text
    assert repr(value) == text
    assert format(value, "") == formatted
    assert f"{value}" == formatted
    assert "{}".format(value) == formatted
    assert format(value, ".2f") == two_decimals


def test_containers_print_their_values():
    assert str([v.seconds(1.5), v.seconds(2)]) == "[1.5 s, 2 s]"


@pytest.mark.parametrize("spec,expected", [
    ("8.3f", "   1.500 s"),
    (">6", "   1.5 s"),
    (".10f", "1.5000000000 s"),
    ("}}", "1.5} s"),  # a brace in the format spec closes the field early
    (b".1f", "1.5 s"),
])
def test_format_passes_the_spec_to_fmt(spec, expected):
    assert v.seconds(1.5).__format__(spec) == expected


def test_format_shows_the_single_precision_value():
    assert format(v.seconds(0.1), ".10f") == "0.1000000015 s"


@pytest.mark.parametrize("spec,message", [
    ("d", "invalid type specifier"),
    ("x", "invalid type specifier"),
    ("}", "unmatched '}' in format string"),
    ("{}", None),
    (".{}f", None),
])
def test_format_errors_are_runtime_errors(spec, message):
    with pytest.raises(RuntimeError) as raised:
        format(v.seconds(1.5), spec)
    if message is not None:
        assert str(raised.value) == message


def test_format_spec_must_be_text():
    with pytest.raises(TypeError):
        v.seconds(1.5).__format__(3)


def test_text_follows_the_numeric_locale_and_format_does_not(tmp_path):
    # A comma locale built for this test: str() takes the C library's decimal point, fmt does not.
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                   check=True, capture_output=True)
    previous_path = os.environ.get("LOCPATH")
    previous_locale = locale.setlocale(locale.LC_NUMERIC)
    os.environ["LOCPATH"] = str(tmp_path)
    try:
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
        assert str(v.seconds(1.5)) == "1,5 s"
        assert str(v.seconds(2)) == "2 s"
        assert format(v.seconds(1.5), "") == "1.5 s"
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous_locale)
        if previous_path is None:
            del os.environ["LOCPATH"]
        else:
            os.environ["LOCPATH"] = previous_path


# ---------------------------------------------------------------------------------------
# abs, negation, round, remainder

@pytest.mark.parametrize("number,expected", [
    (-3.0, 3.0), (3.0, 3.0), (-0.0, -0.0), (INF, INF), (-INF, INF),
])
def test_abs_keeps_negative_zero(number, expected):
    result = abs(v.seconds(number))
    assert type(result) is v.seconds
    assert bits(float(result)) == bits(expected)


def test_abs_and_negation_flip_the_sign_bit_of_nan():
    nan = v.seconds(NAN)
    assert bits(float(abs(nan))) == bits(-NAN) != bits(NAN)
    assert bits(float(-nan)) == bits(-NAN)
    assert bits(float(-(-nan))) == bits(NAN)


@pytest.mark.parametrize("number,expected", [(0.0, -0.0), (-0.0, 0.0), (INF, -INF), (1.5, -1.5)])
def test_negation_flips_the_sign(number, expected):
    result = -v.volts(number)
    assert type(result) is v.volts
    assert bits(float(result)) == bits(expected)


@pytest.mark.parametrize("number,expected", [
    (2.5, 3.0), (-2.5, -3.0), (0.5, 1.0), (1.5, 2.0), (1.4, 1.0), (-0.4, -0.0), (INF, INF),
])
def test_round_takes_halves_away_from_zero(number, expected):
    for cls in (v.seconds, v.scalar_t):
        result = round(cls(number))
        assert type(result) is cls
        assert bits(float(result)) == bits(expected)
        assert bits(float(round(cls(number), None))) == bits(expected)


def test_round_takes_no_digit_count():
    with pytest.raises(TypeError, match=r"__round__\(\): incompatible function arguments"):
        round(v.seconds(1.4), 1)


REMAINDERS = [
    # dividend, divisor, expected
    (7, 3, 1.0), (-7, 3, 2.0), (5.5, 2, 1.5), (-6, 3, -0.0), (-1e-10, 1, 1.0),
    (-3, INF, INF), (3, INF, 3.0),
    # A negative divisor: the truncated remainder, with the sign of the dividend.
    (7, -3, 1.0), (-7, -3, -1.0), (-7.5, -2, -1.5), (-6, -3, -0.0), (-3, -INF, -3.0),
]


@pytest.mark.parametrize("dividend,divisor,expected", REMAINDERS)
def test_remainder(dividend, divisor, expected):
    for cls in (v.seconds, v.scalar_t):
        result = cls(dividend) % cls(divisor)
        assert type(result) is cls
        assert bits(float(result)) == bits(f32(expected))


@pytest.mark.parametrize("operation,text", [
    (lambda: round(v.seconds(2.5)), "3 s"),
    (lambda: v.seconds(-7) % v.seconds(3), "2 s"),
    (lambda: v.seconds(7) % v.seconds(-3), "1 s"),
    (lambda: v.seconds(-7) % v.seconds(-3), "-1 s"),
    (lambda: v.scalar_t(-1) % v.scalar_t(3), "2"),
])
def test_printed_results(operation, text):
    assert str(operation()) == text


@pytest.mark.parametrize("dividend,divisor", [(7, 0), (INF, 3), (NAN, 3), (3, NAN), (-INF, -3)])
def test_remainder_is_nan_without_an_error(dividend, divisor):
    assert math.isnan(float(v.seconds(dividend) % v.seconds(divisor)))


def test_remainder_takes_the_implicit_conversions():
    assert held(v.dutycycles(0.75) % 0.5) == ("dutycycles", 0.25)
    assert held(v.scalar_t(-1) % 3) == ("scalar_t", 2.0)


@pytest.mark.parametrize("divisor", [v.milliseconds(1), 2, 2.0, None], ids=repr)
def test_remainder_refuses_other_divisors(divisor):
    # __mod__ is a method, not an operator: it raises instead of returning NotImplemented.
    with pytest.raises(TypeError, match=r"^__mod__\(\): incompatible function arguments"):
        v.seconds(5) % divisor


def test_remainder_has_no_reflected_or_in_place_form():
    with pytest.raises(TypeError, match="unsupported operand"):
        2 % v.seconds(3)
    value = v.seconds(7)
    alias = value
    value %= v.seconds(3)
    assert value is not alias and float(alias) == 7.0 and float(value) == 1.0


# ---------------------------------------------------------------------------------------
# Operators and their result classes

OPERATIONS = [
    # expression, result class, number
    (lambda: v.seconds(2) * 3, "seconds", 6.0),
    (lambda: 3 * v.seconds(2), "seconds", 6.0),
    (lambda: v.seconds(2) * v.scalar_t(3), "seconds", 6.0),
    (lambda: v.seconds(2) * 1.5, "seconds", 3.0),
    (lambda: 1.5 * v.seconds(2), "seconds", 3.0),
    (lambda: v.seconds(2) * True, "seconds", 2.0),
    (lambda: v.seconds(2) * Decimal("2.5"), "seconds", 4.0),  # truncated by the int overload
    (lambda: v.seconds(2) * np.float64(1.5), "seconds", 3.0),  # a float subclass
    (lambda: v.seconds(2) * np.float32(0.5), "seconds", 0.0),  # no float: the int overload
    (lambda: v.seconds(6) / v.seconds(4), "scalar_t", 1.5),
    (lambda: v.seconds(6) / 3, "seconds", 2.0),
    (lambda: v.seconds(6) / v.scalar_t(3), "seconds", 2.0),
    (lambda: v.seconds(3) / 2, "seconds", 1.5),
    (lambda: 1 / v.seconds(4), "hertz", 0.25),
    (lambda: 1.0 / v.seconds(4), "hertz", 0.25),
    (lambda: 2 / v.seconds(8), "hertz", 0.25),
    (lambda: 1 / v.seconds(3), "hertz", 0.3333333432674408),
    (lambda: 1 / v.hertz(4), "seconds", 0.25),
    (lambda: v.hertz(2) * v.hertz(3), "inv_secs_2", 6.0),
    (lambda: v.seconds(1) + v.seconds(2), "seconds", 3.0),
    (lambda: v.seconds(1) - v.seconds(3), "seconds", -2.0),
    (lambda: v.seconds(0.1) + v.seconds(0.2), "seconds", 0.30000001192092896),
    (lambda: v.seconds(1) * 0.1, "seconds", 0.10000000149011612),
    (lambda: v.seconds(1) * (2 ** 24 + 1), "seconds", 2.0 ** 24),  # the int rounds to float first
    (lambda: v.seconds(1) * 2147483647, "seconds", 2147483648.0),
    (lambda: v.seconds(1) / 0, "seconds", INF),
    (lambda: v.seconds(-1) / 0, "seconds", -INF),
    (lambda: v.seconds(1) / v.scalar_t(0), "seconds", INF),
    (lambda: 1 / v.seconds(0), "hertz", INF),
    (lambda: v.seconds(3e38) * 2, "seconds", INF),
    (lambda: -v.seconds(1), "seconds", -1.0),
    (lambda: v.dutycycles(0.5) * v.scalar_t(2), "scalar_t", 1.0),
    (lambda: v.dutycycles(0.5) * 2.0, "scalar_t", 1.0),
    (lambda: v.dutycycles(0.5) / 2.0, "scalar_t", 0.25),
    (lambda: 2.0 * v.dutycycles(0.5), "scalar_t", 1.0),
    (lambda: v.dutycycles(0.5) * 2, "dutycycles", 1.0),
    (lambda: v.dutycycles(0.5) / 2, "dutycycles", 0.25),
    (lambda: v.dutycycles(0.5) + 0.25, "dutycycles", 0.75),
    (lambda: v.dutycycles(0.5) * v.dutycycles(0.5), "scalar_t", 0.25),
    (lambda: v.dutycycles(0.5) / v.dutycycles(0.25), "scalar_t", 2.0),
    (lambda: 1 / v.dutycycles(0.5), "scalar_t", 2.0),
    (lambda: v.scalar_t(2) * v.seconds(3), "seconds", 6.0),
    (lambda: v.scalar_t(2) / v.seconds(4), "hertz", 0.5),
    (lambda: v.scalar_t(1) + 1, "scalar_t", 2.0),
    (lambda: v.scalar_t(1) + 1.0, "scalar_t", 2.0),
    (lambda: 2.5 * v.scalar_t(2), "scalar_t", 5.0),
    (lambda: v.scalar_t(2) * 2.5, "scalar_t", 5.0),
    (lambda: 2 / v.scalar_t(4), "scalar_t", 0.5),
    (lambda: 2.0 / v.scalar_t(4), "scalar_t", 0.5),
    (lambda: v.scalar_t(1) / 0, "scalar_t", INF),
    (lambda: v.scalar_t(1) * np.float32(0.5), "scalar_t", 0.0),
]


@pytest.mark.parametrize("operation,cls,number", OPERATIONS)
def test_operator_results(operation, cls, number):
    assert held(operation()) == (cls, number)


def test_zero_over_zero_is_nan():
    assert math.isnan(float(v.seconds(0) / 0))


NO_CLASS = [
    lambda: v.seconds(2) * v.seconds(3),
    lambda: v.milliwebers(1) * v.milliwebers(1),
    lambda: v.volts(1) * v.volts(1),
    lambda: v.radians(1) * v.radians(1),
    lambda: 1 / v.kilohertz(1),
    lambda: 1 / v.milliseconds(1),
    lambda: 1 / v.volts(2),
    lambda: 1 / v.ohms(2),
    lambda: v.scalar_t(1) / v.ohms(2),
]


@pytest.mark.parametrize("operation", NO_CLASS)
def test_a_result_kind_without_a_class_raises(operation):
    with pytest.raises(TypeError) as raised:
        operation()
    assert str(raised.value).startswith(
        "Unable to convert function return value to a Python type! The signature was\n\t(self: _vela_pybind.")
    cause = raised.value.__cause__
    assert isinstance(cause, TypeError)
    assert str(cause).startswith("Unregistered type : units::unit<")


UNSUPPORTED = [
    lambda: v.seconds(1) + v.milliseconds(1),
    lambda: v.seconds(1) < v.milliseconds(1),
    lambda: v.seconds(1) + 1.0,  # no conversion to seconds
    lambda: v.seconds(1) + None,
    lambda: v.seconds(1) * None,
    lambda: v.seconds(1) * 2147483648,  # beyond 32 bits: no int, and no conversion to scalar_t
    lambda: v.scalar_t(1) * 2 ** 40,
    lambda: v.dutycycles(0.5) + 1,  # an int does not convert to dutycycles
    lambda: 0.25 + v.dutycycles(0.5),  # no reflected addition
    lambda: 1 + v.scalar_t(1),
    lambda: 1 - v.scalar_t(1),
    lambda: v.seconds(1) // 2,
    lambda: v.seconds(1) ** 2,
    lambda: v.scalar_t(1) < "a",
]


@pytest.mark.parametrize("operation", UNSUPPORTED)
def test_operands_no_overload_takes_fall_to_python(operation):
    with pytest.raises(TypeError, match="not supported between|unsupported operand"):
        operation()


def test_unary_plus_is_not_defined():
    with pytest.raises(TypeError, match="bad operand type for unary +"):
        +v.seconds(1)


# ---------------------------------------------------------------------------------------
# Comparisons

EQUALITY = [
    # left, right, ==, <
    (v.volts(1.0), v.volts(1.0000001), True, True),  # one float step apart
    (v.volts(1.0), v.volts(1.0000002), True, True),
    (v.volts(1.0), v.volts(1.0000003576278687), False, True),
    (v.volts(0.0), v.volts(1e-39), True, True),  # below FLT_MIN
    (v.volts(1e-30), v.volts(0.0), False, False),
    (v.volts(1e-8), v.volts(-1e-8), False, False),
    (v.volts(0.0), v.volts(-0.0), True, False),
    (v.volts(-0.0), v.volts(0.0), True, False),
    (v.volts(3e38), v.volts(2e38), True, False),  # the sum overflows
    (v.volts(INF), v.volts(INF), False, False),
    (v.volts(NAN), v.volts(NAN), False, False),
    (v.volts(NAN), v.volts(1.0), False, False),
    (v.scalar_t(1), v.scalar_t(1.0000001), True, True),
    (v.scalar_t(0), v.scalar_t(1e-39), True, True),
]


@pytest.mark.parametrize("left,right,equal,less", EQUALITY, ids=repr)
def test_equality_is_approximate_and_ordering_exact(left, right, equal, less):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    assert (left < right) is less
    exact_equal = float(left) == float(right)
    assert (left <= right) is (less or exact_equal)
    assert (left > right) is (float(left) > float(right))
    assert (left >= right) is (float(left) >= float(right))


def test_nan_compares_false_with_itself():
    nan = v.seconds(NAN)
    assert not (nan == nan) and nan != nan
    assert not (nan < nan or nan > nan or nan <= nan or nan >= nan)


@pytest.mark.parametrize("left,right,equal", [
    (v.seconds(1), v.milliseconds(1000), False),  # different classes: identity
    (v.seconds(1), 1.0, False),
    (v.seconds(1), None, False),
    (v.dutycycles(0.5), 0.5, True),  # the float converts to dutycycles
    (v.dutycycles(0.5), 1, False),
    (v.scalar_t(1), 1, True),
    (v.scalar_t(1), 1.0, True),
    (v.scalar_t(1), "1", False),
], ids=repr)
def test_equality_with_other_objects(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


# ---------------------------------------------------------------------------------------
# In-place operators


def test_in_place_operators_change_the_object_itself():
    a = v.seconds(1)
    b = a
    a += v.seconds(1)
    assert a is b and float(b) == 2.0
    a += a
    assert a is b and float(b) == 4.0
    a -= v.seconds(1)
    a *= 2
    a /= v.scalar_t(4)
    assert a is b and held(b) == ("seconds", 1.5)
    a *= 2.0
    a /= 3
    assert a is b and held(b) == ("seconds", 1.0)


def test_in_place_operators_leave_the_other_operand():
    a, b = v.seconds(1), v.seconds(2)
    a += b
    assert float(a) == 3.0 and float(b) == 2.0


def test_in_place_product_of_dutycycles_keeps_its_class():
    d = v.dutycycles(0.5)
    alias = d
    d *= 2.0
    assert d is alias and held(d) == ("dutycycles", 1.0)
    d /= v.scalar_t(4)
    assert d is alias and held(d) == ("dutycycles", 0.25)


def test_in_place_scalar_takes_numbers():
    s = v.scalar_t(1)
    alias = s
    s += 1
    assert s is alias and float(alias) == 2.0
    s -= 0.5
    assert s is alias and float(alias) == 1.5


def test_without_an_in_place_overload_python_falls_back_to_a_new_object():
    a = v.seconds(4)
    alias = a
    a /= v.seconds(2)
    assert held(a) == ("scalar_t", 2.0) and held(alias) == ("seconds", 4.0)

    h = v.hertz(2)
    h *= v.hertz(3)
    assert held(h) == ("inv_secs_2", 6.0)

    a = v.seconds(4)
    with pytest.raises(TypeError, match="Unable to convert function return value"):
        a *= v.seconds(2)
    assert held(a) == ("seconds", 4.0)
