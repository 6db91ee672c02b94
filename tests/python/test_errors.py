"""The module's error types and the translation of native errors into Python exceptions."""
import re

import pytest

import _vela_pybind as v

raise_native_error = v._testing.raise_native_error

ERROR_TYPES = [
    # name, Python base
    ("TimeoutException", TimeoutError),
    ("SerialException", Exception),
    ("IOException", Exception),
    ("PortNotOpenedException", Exception),
]


@pytest.mark.parametrize("name,base", ERROR_TYPES)
def test_error_types_are_module_classes(name, base):
    error_type = getattr(v, name)
    assert error_type.__name__ == name
    assert error_type.__module__ == "_vela_pybind"
    assert error_type.__bases__ == (base,)


def test_serial_errors_are_unrelated():
    serial_types = [v.SerialException, v.IOException, v.PortNotOpenedException]
    for one in serial_types:
        for other in serial_types:
            assert issubclass(one, other) == (one is other)
    assert issubclass(v.TimeoutException, TimeoutError)


@pytest.mark.parametrize("kind,python_type,text", [
    ("SerialException", v.SerialException, "SerialException opening ttyX failed."),
    ("IOException", v.IOException, "IO Exception: opening ttyX, file serial.cc, line 1."),
    ("PortNotOpenedException", v.PortNotOpenedException,
     "PortNotOpenedException opening ttyX failed."),
])
def test_serial_errors_keep_their_text(kind, python_type, text):
    with pytest.raises(python_type) as raised:
        raise_native_error(kind, "opening ttyX")
    assert type(raised.value) is python_type
    assert str(raised.value) == text


# The whole text of an app_utils::Exception: its back trace, the throw site and the message. The
# site names the source file by the path it was compiled from, which may hold blanks.
THROWN_TEXT = re.compile(r".*\nthrown from (?:[^\n]*/)?test_hooks\.cpp:\d+ raise_native_error\(\):\n no reply\Z",
                         re.DOTALL)


def test_timeout_is_a_timeout_error_with_the_native_text():
    with pytest.raises(TimeoutError) as raised:
        raise_native_error("TimeoutException", "no reply")
    assert type(raised.value) is v.TimeoutException
    assert THROWN_TEXT.match(str(raised.value)), str(raised.value)


def test_other_errors_of_the_kit_become_runtime_errors_with_their_whole_text():
    with pytest.raises(RuntimeError) as raised:
        raise_native_error("app_utils::Exception", "no reply")
    assert type(raised.value) is RuntimeError
    assert THROWN_TEXT.match(str(raised.value)), str(raised.value)


def test_standard_errors_keep_pybind11s_mapping():
    with pytest.raises(ValueError, match="^no native error of kind nothing$"):
        raise_native_error("nothing", "")

