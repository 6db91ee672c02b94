"""The module's front door: import, module text and version text."""
import re

import pytest

import _vela_pybind


def test_module_text():
    assert _vela_pybind.__doc__ == "Vela actuator configuration and control"


def test_version_text_layout():
    # velapy-<version>-linux|<Mmm dd yyyy:hh:mm:ss>|<revision> <branch> <tag>
    pattern = r"velapy-2023\.3\.0-linux\|[A-Z][a-z]{2} [ 0-9]\d \d{4}:\d\d:\d\d:\d\d\|\S+ \S+ \S*"
    assert re.fullmatch(pattern, _vela_pybind.__version__), _vela_pybind.__version__


def test_no_mock_port_is_registered_at_import():
    assert _vela_pybind._testing.mock_ports() == []


@pytest.mark.parametrize("code,parts", [
    (0x483, ["h725", "h723"]), (0x469, ["g474"]), (0x421, ["f446"]), (0x484, None), (0, None),
])
def test_part_names_of_device_id_codes(code, parts):
    assert _vela_pybind._testing.part_names(code) == parts
