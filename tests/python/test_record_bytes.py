"""The byte form from Python: serialize, deserialize and the reader's errors."""
import struct

import pytest

import _vela_pybind as v

RECORDS = ["env_state_t", "motor_hw_params_t", "initial_state_t", "initial_sim_state_t", "vela_mc_conf_t",
           "icmu_calib_configuration", "feed_state_t", "mc_sample_t", "mc_sample_spec_t", "fault_context_t"]


def test_byte_form_of_a_default_environment():
    assert v.env_state_t().serialize().hex() == (
        "000040420000fa430000000000000000000000006f12833a0000c84100002042")


def test_byte_form_of_a_sampling_request():
    assert v.mc_sample_spec_t().serialize() == bytes([0, 0, 0, 0, 1])


@pytest.mark.parametrize("name", RECORDS)
def test_round_trip(name):
    cls = getattr(v, name)
    source = cls()
    data = source.serialize()
    assert len(data) == cls.get_serial_size()
    target = cls()
    assert target.deserialize(data + b"\x55" * 3) == len(data)
    assert target.serialize() == data


def test_bytes_after_the_record_are_ignored():
    record = v.env_state_t()
    assert record.deserialize(bytes(40)) == 32
    assert str(record).splitlines()[0] == "v_supply: 0 V"


def data_error(record, data):
    with pytest.raises(RuntimeError) as error:
        record.deserialize(data)
    return str(error.value)


def test_no_data_left():
    record = v.env_state_t()
    assert data_error(record, b"").endswith("v_supply: no data left for deserialization of vela::env_state_t")
    assert record == v.env_state_t()


def test_data_ending_inside_a_member():
    record = v.env_state_t()
    data = struct.pack("<7f", *range(1, 8)) + b"\x00\x00"
    assert data_error(record, data).endswith(
        "mcu_temp: not enough data for deserialization of vela::env_state_t required 32 bytes, found 30")
    assert record.ambient_temp == v.celsius(7)
    assert record.mcu_temp == v.celsius(40)  # not read from beyond the data
    assert data_error(v.env_state_t(), bytes(28)).endswith(
        "mcu_temp: no data left for deserialization of vela::env_state_t")


@pytest.mark.parametrize("size, tail", [
    (10, "encoder_latency: not enough data for deserialization of vela::motor_hw_params_t required 12 bytes, "
         "found 10"),
    (70, "v_supply: not enough data for deserialization of vela::env_state_t required 4 bytes, found 3"),
    (75, "external_load: no data left for deserialization of vela::env_state_t"),
    (67, "environment: no data left for deserialization of vela::initial_sim_state_t"),
])
def test_errors_inside_nested_records_name_the_nested_member(size, tail):
    assert data_error(v.initial_sim_state_t(), bytes(size)).endswith(tail)


@pytest.mark.parametrize("size, tail", [
    (0, "enc_master_cosine_gain: no data left for deserialization of vela::icmu_calib_configuration"),
    (9, "enc_spo_table: no data left for deserialization of vela::icmu_calib_configuration"),
    (14, "enc_spo_table: not enough data for deserialization of vela::icmu_calib_configuration required 24 "
         "bytes, found 14"),
])
def test_calibration_reader_errors(size, tail):
    record = v.icmu_calib_configuration()
    assert data_error(record, bytes(range(1, size + 1))).endswith(tail)
    assert record.enc_spo_table == [b"\x00"] * 15


@pytest.mark.parametrize("data", [bytearray(32), memoryview(bytes(32)), "x" * 32, None])
def test_deserialize_takes_bytes_only(data):
    with pytest.raises(TypeError):
        v.env_state_t().deserialize(data)


def test_a_nested_record_deserialises_into_its_owner():
    state = v.initial_sim_state_t()
    state.environment.deserialize(bytes(32))
    assert state.environment.v_supply == v.volts(0)


def test_angles_round_to_their_byte():
    sample = v.mc_sample_t()
    sample.e_angle = v.degrees(90)
    copy = v.mc_sample_t()
    copy.deserialize(sample.serialize())
    assert float(copy.e_angle) == pytest.approx(89.28, abs=1e-4)


def test_a_boolean_byte_other_than_one_reads_true():
    state = v.initial_sim_state_t()
    state.deserialize(bytes(111) + b"\x02")
    assert state.had_watchdog_reset is True
    assert state["had_watchdog_reset"] is True
