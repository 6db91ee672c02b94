"""Calls that take a file path, or a name that becomes one: the system reads such a name up to its
first NUL byte, so a name that holds one would open another file than the one named. Each refuses
it, as Python's own open() does, before anything is opened or sent; and each takes a path that is
not UTF-8 as Python's own os functions do. (The configuration files' save and load are tested with
the files.)"""
import os
import re

import pytest

import _vela_pybind as v
from fake_vela_device import packet_id

DEVICE = "vela_mc-2023.3.0-h725-board|GCC10.2.1-02"
PACKAGE = "vela_mc-2023.3.1-h725-board.update"


def update_through_the_client(hub, path):
    return v.VelaClientCpp(hub).update_firmware(path, False, False, True)


def update_through_the_hub(hub, path):
    return hub.update_firmware(path, False, False, True)


def select_packages(hub, path):
    v.select_binaries(DEVICE, "*", path, False)


@pytest.mark.parametrize("call", [update_through_the_client, update_through_the_hub, select_packages],
                         ids=lambda call: call.__name__.replace("_", " "))
@pytest.mark.parametrize("tail", ["/" + PACKAGE, "#force"])
def test_a_path_with_a_nul_byte_is_refused_before_the_device_is_asked(controller, tmp_path, call, tail):
    evil = tmp_path / "evil"
    evil.write_bytes(b"not a package")
    hub = v.VelaSerialHub(controller.port_name)
    assert hub.connect()
    with pytest.raises(ValueError, match=re.escape(f"\n the path {evil}\\0{tail} has a NUL byte") + r"\Z"):
        call(hub, f"{evil}\0{tail}")
    assert controller.received == [bytes([packet_id("GetVersion")])]


def test_a_port_name_with_a_nul_byte_is_not_registered():
    with pytest.raises(ValueError, match=r"\n the port name COM_NUL\\0X has a NUL byte\Z"):
        v.register_mock_device("COM_NUL\0X=VELA_K_110:a", False)
    assert not any(port.startswith("COM_NUL") for port in v.list_mock_ports())


@pytest.mark.parametrize("call", [update_through_the_client, update_through_the_hub],
                         ids=lambda call: call.__name__.replace("_", " "))
@pytest.mark.parametrize("folder_name", ["packages", "pakete-\udce4"], ids=["UTF-8 folder", "Latin-1 folder"])
def test_a_package_path_that_is_not_utf8_reaches_the_package(controller, tmp_path, call, folder_name, capfd):
    """Paths as Python's own os functions give them (os.listdir, os.fsdecode): the updater reads the
    package at the path, whose contents it then refuses."""
    folder = tmp_path / folder_name
    folder.mkdir()
    (folder / "vela_mc-1.2.1-h723.update").write_bytes(b"not a package")
    hub = v.VelaSerialHub(controller.port_name)
    assert hub.connect()
    capfd.readouterr()
    assert call(hub, str(folder / "vela_mc-1.2.1-h723.update")) is False
    assert capfd.readouterr().out.splitlines() == ["checking update package...", "failed: file is invalid"]
