"""The classes of the two character arrays: list-form methods, instances, indices and text."""
import pytest

import _vela_pybind as v

NAME = getattr(v, "std::array<char, 32ul>")
TABLE = getattr(v, "std::array<unsigned char, 15ul>")


def test_methods_work_on_lists():
    letters = list("hello") + ["\x00"] * 27
    assert NAME.__str__(letters) == "hello"
    assert NAME.__str__(["a"] * 32) == "a" * 32
    assert NAME.__len__(letters) == 32
    assert NAME.__getitem__(letters, -1) == "\x00"
    assert NAME.__getitem__(letters, 0) == "h"
    assert NAME.__eq__(letters, list(letters)) is True
    assert NAME.__eq__(letters, ["x"] + letters[1:]) is False
    assert NAME.__eq__(letters, letters[:31]) is NotImplemented
    assert TABLE.__str__([b"\x00"] * 14 + [b"\xff"]) == "[" + "0, " * 14 + "255]"


def test_wrong_lengths_do_not_match():
    with pytest.raises(TypeError):
        NAME.__len__(["a"] * 31)


@pytest.mark.parametrize("index", [32, -33])
def test_indices_outside_raise_index_error(index):
    with pytest.raises(IndexError):
        NAME.__getitem__(["a"] * 32, index)
    with pytest.raises(IndexError):
        NAME.__setitem__(["a"] * 32, index, "b")


def test_the_character_is_checked_before_the_index():
    with pytest.raises(ValueError, match="Expected a character, but multi-character string found"):
        NAME.__setitem__(["a"] * 32, 40, "bc")


def test_instances_are_read_directly_and_change_in_place():
    name = NAME()
    assert len(name) == 32 and str(name) == ""
    name[0] = "M"
    name[1] = b"1"
    assert str(name) == "M1"
    assert name[-32] == "M"
    table = TABLE()
    table[14] = b"\xff"
    assert table[14] == b"\xff" and table[0] == b"\x00"
    assert table == [b"\x00"] * 14 + [b"\xff"]


def test_an_instance_given_for_a_list_does_not_recurse():
    name = NAME()
    name[0] = "Z"
    conf = v.vela_mc_conf_t()
    conf.vela_name = name
    assert conf.vela_name[0] == "Z"
    assert NAME.__eq__(name, conf.vela_name) is True
    assert list(name)[:2] == ["Z", "\x00"]


def test_yaml_text_of_the_arrays():
    conf = v.vela_mc_conf_t()
    conf.vela_name = ["a", "b", "\u00e9"] + ["\x00"] * 29
    line = next(line for line in str(conf).splitlines() if line.startswith("vela_name:"))
    assert line == "vela_name: [97, 98, -23" + ", 0" * 29 + "]"
    assert str(v.icmu_calib_configuration()).splitlines()[-1] == "enc_spo_table: [" + ", ".join(["0"] * 15) + "]"
