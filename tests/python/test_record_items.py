"""Member access by name and index, and the dict form: reads that refer into the record and
keep it alive, writes that convert or leave the member unchanged."""
import gc

import pytest

import _vela_pybind as v


@pytest.mark.parametrize("key", ["v_supply", b"v_supply", bytearray(b"v_supply"), 0, False])
def test_keys_and_indices_reach_the_same_member(key):
    record = v.env_state_t()
    record.v_supply = v.volts(12)
    assert record[key] == v.volts(12)
    assert type(record[key]) is v.volts


@pytest.mark.parametrize("key, text", [
    ("V_SUPPLY", "key 'V_SUPPLY' does not exist"),
    (" v_supply", "key ' v_supply' does not exist"),
    ("", "key '' does not exist"),
    ("environment.v_supply", "key 'environment.v_supply' does not exist"),
    (8, "key '8' does not exist"),
    (b"volts", "key 'volts' does not exist"),
    ("v_supply\x00", "key 'v_supply\x00' does not exist"),  # a zero byte does not end the text
    (b"v\xffx", "key 'v\\xffx' does not exist"),  # bytes that are no UTF-8 show escaped
])
def test_unknown_keys_raise_key_error(key, text):
    record = v.env_state_t()
    with pytest.raises(KeyError) as error:
        record[key]
    assert error.value.args[0] == text
    with pytest.raises(KeyError):
        record[key] = v.volts(1)


@pytest.mark.parametrize("key", [-1, 1.0, None, 2 ** 64])
def test_keys_of_other_types_raise_type_error(key):
    with pytest.raises(TypeError):
        v.env_state_t()[key]


def test_index_positions_follow_the_declaration():
    assert v.env_state_t()[7] == v.celsius(40)
    assert v.env_state_t()[True] == v.grams_cm2(500)
    assert v.fault_context_t()[11] == 0
    with pytest.raises(KeyError) as error:
        v.fault_context_t()[12]
    assert error.value.args[0] == "key '12' does not exist"
    conf = v.vela_mc_conf_t()
    assert type(conf[0]) is v.DeprecatedT and type(conf["_deprecated_place_holder_1"]) is v.DeprecatedT
    assert conf[128] is False
    assert conf["duty_dowmramp_kp"] == conf.duty_dowmramp_kp
    with pytest.raises(KeyError):
        conf["duty_downramp_kp"]
    assert type(conf[110]) is v.icmu_calib_configuration
    assert conf[112] == ["\x00"] * 32


def test_unit_reads_refer_into_the_record():
    record = v.env_state_t()
    supply = record["v_supply"]
    record.v_supply = v.volts(12)
    assert supply == v.volts(12)
    supply += v.volts(1)
    assert record.v_supply == v.volts(13)
    assert record["v_supply"] is supply
    copy = record.v_supply
    copy += v.volts(1)
    assert record.v_supply == v.volts(13)


def test_every_read_that_refers_into_a_record_keeps_it_alive():
    supply = v.env_state_t()["v_supply"]
    environment = v.initial_sim_state_t()["environment"]
    members = v.vela_mc_conf_t().as_dict()
    gc.collect()
    assert supply == v.volts(48)
    supply += v.volts(1)
    environment.v_supply = v.volts(20)
    assert environment.v_supply == v.volts(20)
    assert members["mtpa_mode"] == v.MTPA_mode.OFF
    members["icmu_config"].enc_spo_base = b"\x01"
    assert members["icmu_config"].enc_spo_base == b"\x01"


def test_nested_writes_through_an_item_change_the_owner():
    conf = v.vela_mc_conf_t()
    conf["icmu_config"]["enc_spo_base"] = b"\x05"
    assert conf.icmu_config.enc_spo_base == b"\x05"
    state = v.initial_sim_state_t()
    separate = v.motor_hw_params_t()
    state["hardware"] = separate
    separate.pole_pairs = 3
    assert state.hardware.pole_pairs == 7


@pytest.mark.parametrize("key, value, error", [
    ("phase_current_max", 12.0, RuntimeError),
    ("dutycycle_max", 1, RuntimeError),
    ("phase_current_max", None, TypeError),
    ("mtpa_mode", 1, RuntimeError),
    ("hfi_start_samples", 65536, RuntimeError),
    ("hfi_start_samples", -1, RuntimeError),
    ("hfi_start_samples", 3.0, RuntimeError),
    ("invert_direction", "yes", RuntimeError),
    ("gear_ratio", "1", RuntimeError),
    ("pole_pairs", 7, RuntimeError),
    ("pole_pairs", "", ValueError),
    ("pole_pairs", "ab", ValueError),
    ("pole_pairs", None, ValueError),
    ("pole_pairs", "\u20ac", ValueError),
    ("vela_name", "a" * 31, RuntimeError),
    ("vela_name", ["a"] * 31 + ["bc"], ValueError),
])
def test_refused_writes_leave_the_record_unchanged(key, value, error):
    conf = v.vela_mc_conf_t()
    before = str(conf)
    with pytest.raises(error):
        conf[key] = value
    assert str(conf) == before


@pytest.mark.parametrize("key, value, expected", [
    ("dutycycle_max", 0.5, v.dutycycles(0.5)),
    ("hfi_start_samples", 65535, 65535),
    ("invert_direction", None, False),
    ("invert_direction", 2, True),
    ("pole_pairs", "\u00e9", b"\xe9"),
    ("pole_pairs", bytearray(b"\x07"), b"\x07"),
    ("gear_ratio", 2, 2.0),
    ("vela_name", "b" * 32, ["b"] * 32),
])
def test_accepted_writes(key, value, expected):
    conf = v.vela_mc_conf_t()
    conf[key] = value
    assert conf[key] == expected


def test_a_written_value_reads_back_and_writes_again():
    sample = v.mc_sample_t()
    sample["svm_sector"] = sample["svm_sector"]
    assert sample.svm_sector == b"\x00"
    sample["e_angle"] = v.degrees(90)
    assert type(sample["e_angle"]) is v.degrees and sample["e_angle"] == v.degrees(90)


def test_as_dict_holds_every_member_in_order():
    members = v.vela_mc_conf_t().as_dict()
    assert len(members) == 129
    assert list(members)[0] == "_deprecated_place_holder_1"
    assert list(members)[-1] == "swap_motor_phases"
    assert type(members["icmu_config"]) is v.icmu_calib_configuration
    sample = v.mc_sample_t().as_dict()
    assert len(sample) == 14 and type(sample["e_angle_hfi"]) is v.degrees


def test_iteration_ends_with_the_key_error_of_index_n():
    values = []
    with pytest.raises(KeyError):
        for value in v.initial_state_t():
            values.append(value)
    assert values == [v.degrees(0), v.revolutions_per_minute(0), v.celsius(25)]
