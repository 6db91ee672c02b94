"""Member properties: what a read returns per member type, what a write accepts and refuses,
copies against references into the record, and lifetimes."""
import gc

import numpy as np
import pytest

import _vela_pybind as v
from resizing_sequence import ResizingSequence

# ---------------------------------------------------------------------------------------
# Unit values


def test_a_unit_read_is_a_copy():
    conf = v.vela_mc_conf_t()
    current = conf.phase_current_max
    assert type(current) is v.amperes and current == v.amperes(5)
    current += v.amperes(1)
    assert conf.phase_current_max == v.amperes(5)
    assert conf.phase_current_max is not conf.phase_current_max
    conf.phase_current_max += v.amperes(1)  # reads, computes, writes back
    assert conf.phase_current_max == v.amperes(6)


@pytest.mark.parametrize("value", [12.0, 12, "12", v.volts(12)])
def test_a_unit_member_refuses_other_objects(value):
    conf = v.vela_mc_conf_t()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        conf.phase_current_max = value
    assert conf.phase_current_max == v.amperes(5)


def test_dutycycles_members_also_take_a_float():
    conf = v.vela_mc_conf_t()
    conf.dutycycle_max = 0.5
    assert conf.dutycycle_max == v.dutycycles(0.5)
    with pytest.raises(TypeError):
        conf.dutycycle_max = 1


@pytest.mark.parametrize("record, member, cls", [
    (v.vela_mc_conf_t, "phase_current_max", "amperes"),
    (v.vela_mc_conf_t, "mtpa_mode", "MTPA_mode"),
    (v.vela_mc_conf_t, "icmu_config", "icmu_calib_configuration"),
    (v.mc_sample_t, "e_angle", "degrees"),
])
def test_none_for_a_class_member_is_a_clear_error(record, member, cls):
    target = record()
    before = str(target)
    with pytest.raises(TypeError) as error:
        setattr(target, member, None)
    assert str(error.value) == f"cannot assign None to {member}: an object of class {cls} is required"
    assert str(target) == before


def test_byte_degree_angles_read_and_write_as_degrees():
    sample = v.mc_sample_t()
    assert type(sample.e_angle) is v.degrees
    sample.e_angle = v.degrees(90)
    assert sample.e_angle == v.degrees(90)
    with pytest.raises(TypeError):
        sample.e_angle_hfi = v.radians(1)
    assert v.mc_sample_t.dtype.fields["e_angle"][0] == np.dtype("float32")


# ---------------------------------------------------------------------------------------
# Enums and nested records refer into the record


def test_an_enum_read_follows_the_member_and_is_the_same_object():
    conf = v.vela_mc_conf_t()
    mode = conf.e_angle_sensor_mode
    assert mode is conf.e_angle_sensor_mode
    conf.e_angle_sensor_mode = v.sensor_mode_t.HFI
    assert mode == v.sensor_mode_t.HFI
    with pytest.raises(TypeError):
        conf.mtpa_mode = 1


def test_an_enum_without_an_entry_reads_as_unnamed():
    conf = v.vela_mc_conf_t()
    conf.mtpa_mode = v.MTPA_mode(7)
    assert conf.mtpa_mode.name == "???"
    assert conf.mtpa_mode != v.MTPA_mode.OFF


def test_a_nested_record_refers_into_its_owner():
    conf = v.vela_mc_conf_t()
    assert conf.icmu_config is conf.icmu_config
    conf.icmu_config.enc_spo_base = b"\x05"
    assert conf.icmu_config.enc_spo_base == b"\x05"
    with pytest.raises(TypeError):
        conf.icmu_config.enc_spo_base = 5


def test_a_nested_record_keeps_its_owner_alive():
    hardware = v.initial_sim_state_t().hardware
    gc.collect()
    hardware.pole_pairs = 7
    assert hardware.pole_pairs == 7
    assert hardware.inertia == v.grams_cm2(500)


def test_assigning_a_nested_record_copies_it():
    state = v.initial_sim_state_t()
    separate = v.motor_hw_params_t()
    separate.pole_pairs = 3
    state.hardware = separate
    separate.pole_pairs = 4
    assert state.hardware.pole_pairs == 3


def test_a_nested_record_takes_a_numpy_scalar_of_its_dtype():
    state = v.initial_sim_state_t()
    table = np.zeros(1, dtype=v.env_state_t.dtype)
    table[0]["v_supply"] = 24
    state.environment = table[0]
    assert state.environment.v_supply == v.volts(24)


# ---------------------------------------------------------------------------------------
# Plain members


def test_float_members_round_to_single_precision():
    conf = v.vela_mc_conf_t()
    conf.gear_ratio = 0.1
    assert conf.gear_ratio == 0.10000000149011612
    conf._deprecated_10 = 3
    assert conf._deprecated_10 == 3.0
    with pytest.raises(TypeError):
        conf.gear_ratio = "1"


@pytest.mark.parametrize("value, stored", [(None, False), (2, True), (0, False), (np.bool_(True), True)])
def test_bool_members(value, stored):
    conf = v.vela_mc_conf_t()
    conf.invert_direction = value
    assert conf.invert_direction is stored


def test_bool_member_refuses_text():
    with pytest.raises(TypeError):
        v.vela_mc_conf_t().invert_direction = "yes"


@pytest.mark.parametrize("record, member, accepted, refused", [
    (v.vela_mc_conf_t, "hfi_start_samples", [0, 65535], [65536, -1, 3.0]),
    (v.mc_sample_spec_t, "num_samples", [-32768, 32767], [32768, -32769, 2.0]),
    (v.vela_mc_conf_t, "uart_baudrate", [0, 4294967295], [4294967296, -1, 2.0]),
])
def test_integer_members_check_their_range(record, member, accepted, refused):
    target = record()
    for value in accepted:
        setattr(target, member, value)
        assert getattr(target, member) == value
    for value in refused:
        with pytest.raises(TypeError):
            setattr(target, member, value)
        assert getattr(target, member) == accepted[-1]


def test_bounds_are_not_checked():
    conf = v.vela_mc_conf_t()
    conf.supply_voltage_max = v.volts(100)
    assert conf.supply_voltage_max == v.volts(100)


def test_deleting_a_member_is_refused():
    conf = v.vela_mc_conf_t()
    with pytest.raises(AttributeError):
        del conf.pole_pairs
    assert conf.pole_pairs == b"\x07"


def test_properties_have_empty_docstrings():
    assert v.vela_mc_conf_t.pole_pairs.__doc__ == ""


# ---------------------------------------------------------------------------------------
# 8-bit members: one character


@pytest.mark.parametrize("value, stored", [
    (b"\x07", 7), (bytearray(b"\x07"), 7), ("\x07", 7), ("A", 65), ("\u00e9", 233), (b"\xc3\xa9", 233),
    (b"\x00", 0), (b"\xff", 255),
])
def test_an_8_bit_member_takes_one_character(value, stored):
    conf = v.vela_mc_conf_t()
    conf.pole_pairs = value
    assert conf.pole_pairs == bytes([stored])


@pytest.mark.parametrize("value, message", [
    ("ab", "Expected a character, but multi-character string found"),
    ("", "Cannot convert empty string to a character"),
    (None, "Cannot convert None to a character"),
    ("\u20ac", "Character code point not in range(0x100)"),
    ("\u0100", "Character code point not in range(0x100)"),
    (b"\xe2\x82\xac", "Character code point not in range(0x100)"),
    (b"\xe2\x82", "Expected a character, but multi-character string found"),
])
def test_bad_characters_raise_value_error(value, message):
    conf = v.vela_mc_conf_t()
    with pytest.raises(ValueError) as error:
        conf.pole_pairs = value
    assert str(error.value) == message
    assert conf.pole_pairs == b"\x07"


@pytest.mark.parametrize("value", [
    b"\xc3\x00", b"\xc3A", b"\xc2\xff",  # no continuation byte after the lead
    b"\xc1\x81", b"\xc0\x80",  # over-long forms of "A" and of the zero byte
])
def test_two_bytes_that_are_no_utf8_character_are_refused(value):
    conf = v.vela_mc_conf_t()
    with pytest.raises(ValueError) as error:
        conf.pole_pairs = value
    assert str(error.value) == "Expected a character, but multi-character string found"
    assert conf.pole_pairs == b"\x07"


@pytest.mark.parametrize("value", [7, 7.0, [b"\x07"]])
def test_an_8_bit_member_refuses_numbers(value):
    conf = v.vela_mc_conf_t()
    with pytest.raises(TypeError):
        conf.pole_pairs = value


def test_8_bit_values_elsewhere_are_characters_too():
    # The one conversion of uint8_t serves the enums held in one byte as well.
    assert v.VelaPacketID("\u00eb") == v.VelaPacketID.GetState
    assert v.VelaPacketID.GetState.value == b"\xeb"


# ---------------------------------------------------------------------------------------
# Fixed arrays as lists


def test_the_name_reads_as_32_characters():
    conf = v.vela_mc_conf_t()
    assert conf.vela_name == ["\x00"] * 32
    conf.vela_name = "M1" + "\x00" * 30
    assert conf.vela_name[:3] == ["M", "1", "\x00"]
    conf.vela_name = ["\u00e9"] + ["x"] * 31
    assert conf.vela_name[0] == "\u00e9"


@pytest.mark.parametrize("value, error", [
    ("a" * 31, TypeError),
    ("a" * 33, TypeError),
    (b"a" * 32, TypeError),  # the items of bytes are ints
    (["a"] * 31 + ["bc"], ValueError),
])
def test_a_bad_name_leaves_the_member_unchanged(value, error):
    conf = v.vela_mc_conf_t()
    conf.vela_name = "n" * 32
    with pytest.raises(error):
        conf.vela_name = value
    assert conf.vela_name == ["n"] * 32


def test_a_name_that_grows_while_read_gives_its_first_32_items():
    conf = v.vela_mc_conf_t()
    conf.vela_name = ResizingSequence(32, 4000)
    assert conf.vela_name == ["s"] * 32


def test_a_name_that_shrinks_while_read_is_refused_whole():
    conf = v.vela_mc_conf_t()
    conf.vela_name = "n" * 32
    with pytest.raises(IndexError):
        conf.vela_name = ResizingSequence(32, 3)
    assert conf.vela_name == ["n"] * 32


def test_the_table_reads_as_15_bytes_objects():
    table = v.icmu_calib_configuration()
    assert table.enc_spo_table == [b"\x00"] * 15
    values = table.enc_spo_table
    values[14] = b"\xff"
    assert table.enc_spo_table[14] == b"\x00"  # a copy
    table.enc_spo_table = values
    assert table.enc_spo_table[14] == b"\xff"
    table.enc_spo_table = "abcdefghijklmno"
    assert table.enc_spo_table[0] == b"a"
    with pytest.raises(TypeError):
        table.enc_spo_table = bytes(15)
