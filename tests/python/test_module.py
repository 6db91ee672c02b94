"""The module's front door: import, module text and version text."""
import re

import _vela_pybind


def test_module_text():
    assert _vela_pybind.__doc__ == "Vela actuator configuration and control"


def test_version_text_layout():
    # velapy-<version>-linux|<Mmm dd yyyy:hh:mm:ss>|<revision> <branch> <tag>
    pattern = r"velapy-2023\.3\.0-linux\|[A-Z][a-z]{2} [ 0-9]\d \d{4}:\d\d:\d\d:\d\d\|\S+ \S+ \S*"
    assert re.fullmatch(pattern, _vela_pybind.__version__), _vela_pybind.__version__
