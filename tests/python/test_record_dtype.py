"""numpy structured dtypes of the records: names, formats, offsets, item sizes, nesting, and
numpy elements standing for records."""
import numpy as np
import pytest

import _vela_pybind as v

ITEM_SIZES = {"vela_mc_conf_t": 612, "icmu_calib_configuration": 24, "feed_state_t": 88, "fault_context_t": 44,
              "mc_sample_t": 56, "mc_sample_spec_t": 12, "motor_hw_params_t": 68, "env_state_t": 32,
              "initial_state_t": 12, "initial_sim_state_t": 116}


def fields(dtype):
    return [(name, dtype.fields[name][0], dtype.fields[name][1]) for name in dtype.names]


@pytest.mark.parametrize("name", ITEM_SIZES)
def test_one_field_per_member_in_order(name):
    cls = getattr(v, name)
    dtype = cls.dtype
    assert dtype.itemsize == ITEM_SIZES[name]
    assert list(dtype.names) == list(cls().as_dict())
    offsets = [dtype.fields[field][1] for field in dtype.names]
    assert offsets == sorted(offsets)
    assert cls.dtype is dtype and cls().dtype is dtype


def test_sampling_request():
    dtype = v.mc_sample_spec_t.dtype
    assert fields(dtype) == [("mode", np.dtype("i4"), 0), ("num_samples", np.dtype("i2"), 4),
                             ("decimation", np.dtype("u1"), 6), ("send_mode", np.dtype("i4"), 8)]
    assert dtype.itemsize == 12


def test_enums_keep_their_width():
    dtype = v.feed_state_t.dtype
    assert dtype.fields["fault"][:2] == (np.dtype("i1"), 24)
    assert dtype.fields["control_mode"][:2] == (np.dtype("u1"), 48)
    assert dtype.fields["speed"][0] == np.dtype("f4")


def test_nested_records_and_arrays():
    state = v.initial_sim_state_t.dtype
    assert [(name, offset) for name, _, offset in fields(state)] == [
        ("hardware", 0), ("environment", 68), ("physics", 100), ("had_watchdog_reset", 112)]
    assert state.fields["hardware"][0] == v.motor_hw_params_t.dtype
    assert state.fields["environment"][0] == v.env_state_t.dtype
    assert state.fields["had_watchdog_reset"][0] == np.dtype("?")
    conf = v.vela_mc_conf_t.dtype
    assert len(conf.names) == 129
    assert conf.fields["vela_name"][0] == np.dtype("S32")
    assert conf.fields["icmu_config"][0] == v.icmu_calib_configuration.dtype
    table = v.icmu_calib_configuration.dtype.fields["enc_spo_table"]
    assert table[1] == 9 and table[0].subdtype == (np.dtype("u1"), (15,))


def test_the_dtype_property_is_read_only():
    with pytest.raises(AttributeError):
        v.env_state_t.dtype = None


def test_numpy_elements_stand_for_records():
    table = np.zeros(2, dtype=v.env_state_t.dtype)
    assert v.env_state_t.serialize(table[0]) == bytes(32)
    table[1]["v_supply"] = 24
    records = []
    for element in table:
        state = v.initial_sim_state_t()
        state.environment = element
        records.append(state.environment.v_supply)
    assert records == [v.volts(0), v.volts(24)]

