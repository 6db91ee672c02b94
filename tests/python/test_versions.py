"""Version texts: the module's own, parsed device versions, version filters and the choice of
update packages."""
import os

import pytest

import _vela_pybind as v

DEVICE = "vela_mc-2023.3.0-h725-board|GCC10.2.1-02|ts|rev|node1|0123ABCD"
ACCESSORS = ["app_full", "compiler", "compile_timestamp", "git_info", "name", "app_type", "app_version",
             "app_arch"]


def test_get_version_is_the_module_version():
    assert v.get_version() == v.__version__
    assert v.get_version().startswith("velapy-2023.3.0-linux|")


@pytest.mark.parametrize("text,expected", [
    # the unique id, after the last bar, is not kept
    (DEVICE, ["vela_mc-2023.3.0-h725-board", "GCC10.2.1-02", "ts", "rev", "node1", "vela_mc", "2023.3.0",
              "h725-board"]),
    ("a-b-c", ["a-b-c", "", "", "", "", "a", "b", "c"]),
    ("a-b-c|cut", ["a-b-c", "", "", "", "", "a", "b", "c"]),
    ("a-b-c||x|y", ["a-b-c", "", "x", "", "", "a", "b", "c"]),
    ("a-b-c|p|q|r|s|t|u", ["a-b-c", "p", "q", "r", "s", "a", "b", "c"]),
    ("vela_mc--2023.3.0-linux", ["vela_mc--2023.3.0-linux", "", "", "", "", "vela_mc", "2023.3.0", "linux"]),
    (DEVICE.encode(), ["vela_mc-2023.3.0-h725-board", "GCC10.2.1-02", "ts", "rev", "node1", "vela_mc",
                       "2023.3.0", "h725-board"]),
    (bytearray(b"a-b-c|d|e"), ["a-b-c", "d", "", "", "", "a", "b", "c"]),
], ids=repr)
def test_version_records_split_their_text(text, expected):
    info = v.version_info_t(text)
    assert [getattr(info, accessor)() for accessor in ACCESSORS] == expected


@pytest.mark.parametrize("text", ["vela_mc-2023.3.0|GCC|ts", "", "|||"])
def test_a_text_without_an_identity_is_refused(text):
    with pytest.raises(RuntimeError, match=r"\n bad version format: [^\n]*\Z"):
        v.version_info_t(text)


@pytest.mark.parametrize("version,version_filter,matches", [
    ("1.2.5", "1.2", True),
    ("1.2.5", ">=1.2", True),
    ("1.2.5", "<=1.2", True),
    ("1.2.5", ">1.2", False),
    ("1.2.5", "<1.2", False),
    ("1.3", ">1.2", True),
    ("1.2.3.9", "==1.2.3.1", True),  # at most major, minor and patch count
    ("2023.3.0", "= 2023.3.0", True),
    ("2023.3.0", "2023.3.1", False),
    (" 1.2.3", ">=1", True),
    ("not a version", "", True),
    ("not a version", "*", True),
])
def test_version_filters(version, version_filter, matches):
    assert v.version_matches_filter(version, version_filter) is matches


@pytest.mark.parametrize("version,version_filter,error,message", [
    ("v1.2.3", "1", RuntimeError, "\n v1.2.3: version argument should have no operand: v"),
    ("1.2", "!=1", RuntimeError, "\n bad comparator: !="),
    ("1.2", ">=", RuntimeError, "\n invalid version: >="),
    ("1.2", " * ", RuntimeError, "\n invalid version: * "),  # not the wildcard
    ("1.2.3x", "1.2.3", RuntimeError, "\n invalid integer: 3x"),
    ("1.2.x", "1.2.3", ValueError, "stoi"),
])
def test_bad_filters_and_versions_raise(version, version_filter, error, message):
    with pytest.raises(error) as raised:
        v.version_matches_filter(version, version_filter)
    assert str(raised.value).endswith(message)


def test_print_vela_version_prints_the_identity(capfd):
    assert v.print_vela_version(DEVICE) is None
    assert capfd.readouterr().out.splitlines() == [
        "  Software: vela_mc", "  Version : 2023.3.0", "  Platform: h725-board"]
    with pytest.raises(RuntimeError, match=r"\n bad version format: vela_mc-1\Z"):
        v.print_vela_version("vela_mc-1")


@pytest.fixture
def packages(tmp_path):
    """A folder of update packages for the board of DEVICE and for a gateway."""
    for name in ["vela_mc-2023.3.0-h725-board.update", "vela_mc-2023.3.1-h725-board.update",
                 "vela_gateway-2023.3.5-g474-board.update", "notes.txt"]:
        (tmp_path / name).touch()
    return tmp_path


@pytest.mark.parametrize("version_filter,selected", [
    ("", ["vela_mc-2023.3.1-h725-board.update"]),  # newer versions only
    ("*", ["vela_mc-2023.3.0-h725-board.update", "vela_mc-2023.3.1-h725-board.update"]),
    ("2023.3.0", ["vela_mc-2023.3.0-h725-board.update"]),
    ("<2023.3.1", ["vela_mc-2023.3.0-h725-board.update"]),
])
def test_select_binaries_for_the_device(packages, version_filter, selected, capfd):
    assert v.select_binaries(DEVICE, version_filter, str(packages), True) == selected
    assert capfd.readouterr().out == ""


def test_select_binaries_tells_why_nothing_suits(packages, capfd):
    (packages / "vela_mc-2023.3.1-h725-board.update").unlink()
    cases = [
        (DEVICE, "", str(packages), ["Software is already at the latest available version"]),
        (DEVICE, "2024", str(packages),
         ["there is no update matching the specified version (2024)", "versions found:", "   2023.3.0"]),
        ("vela_mc-2023.3.0-h723-board", "", str(packages),
         ["there is no bundled update matching your hardware (vela_mc - h723-board)", "there are updates for:",
          "   vela_gateway-g474-board", "   vela_mc-h725-board"]),
        (DEVICE, "", str(packages / "missing"), [f"no .update file available at {packages / 'missing'}"]),
    ]
    for device, version_filter, path, lines in cases:
        assert v.select_binaries(device, version_filter, path, True) == []
        assert capfd.readouterr().out.splitlines() == lines
        assert v.select_binaries(device, version_filter, path, False) == []
        assert capfd.readouterr().out == ""


def test_select_binaries_takes_a_forced_package_unchecked(tmp_path):
    forced = tmp_path / "vela_gateway-2020.1.0-g474-board.update#force"
    assert v.select_binaries(DEVICE, "", str(forced), False) == ["vela_gateway-2020.1.0-g474-board.update"]


def test_select_binaries_fails_on_a_badly_named_package(packages):
    (packages / "x.update").touch()
    with pytest.raises(RuntimeError, match=r"\n bad version format: x\Z"):
        v.select_binaries(DEVICE, "*", str(packages), False)


@pytest.mark.parametrize("folder_name", ["packages", "pakete-\udce4"], ids=["UTF-8 folder", "Latin-1 folder"])
def test_select_binaries_takes_names_that_are_not_utf8_as_os_listdir_does(tmp_path, folder_name):
    """A backup copy whose name is Latin-1 beside a good package: both come back as os.listdir gives
    them, each names the file it came from, and so does the folder's name."""
    folder = tmp_path / folder_name
    folder.mkdir()
    backup = os.fsdecode(b"vela_mc-2023.3.5-h725-board.update.b\xe4k")
    for name in ["vela_mc-2023.3.1-h725-board.update", backup]:
        (folder / name).write_bytes(name.encode("utf-8", "surrogateescape"))
    selected = v.select_binaries(DEVICE, "*", str(folder), True)
    assert selected == sorted(os.listdir(folder), key=os.fsencode)
    assert [(folder / name).read_bytes() for name in selected] == [os.fsencode(name) for name in selected]
    assert v.select_binaries(DEVICE, "*", os.fsencode(folder), False) == selected
