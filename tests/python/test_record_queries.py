"""Default and difference queries; member masks are int bit masks (bit i leaves out member i)."""
import pytest

import _vela_pybind as v

FEED_NAN_MEMBERS = ["board_temp", "mcu_temp", "input_current", "dutycycle", "speed", "input_voltage",
                    "position", "encoder_speed", "pid_p_term", "pid_i_term", "pid_d_term", "motor_current",
                    "input_power", "energy_drawn", "energy_regened", "charge_drawn", "charge_regened",
                    "motor_temp", "uptime"]


def test_differences_of_one_member():
    record = v.env_state_t()
    record.v_supply = v.volts(24)
    assert record.differences(v.env_state_t()) == "v_supply: 24 V vs 48 V\n"
    assert record.differing_members(v.env_state_t()) == ["v_supply"]
    assert v.env_state_t().differences(v.env_state_t()) == ""
    assert v.env_state_t().differing_members(v.env_state_t()) == []


def test_nan_members_always_differ():
    assert v.feed_state_t().differing_members(v.feed_state_t()) == FEED_NAN_MEMBERS
    assert len(v.feed_state_t().differences(v.feed_state_t()).splitlines()) == 19


def test_tolerance_of_unit_values():
    a, b = v.env_state_t(), v.env_state_t()
    b.v_supply = v.volts(48.000001)
    assert a.differing_members(b) == []
    b.v_supply = v.volts(48.001)
    assert a.differing_members(b) == ["v_supply"]


def test_a_differing_nested_member_spans_its_block():
    a, b = v.initial_sim_state_t(), v.initial_sim_state_t()
    b.environment.mcu_temp = v.celsius(41)
    assert a.differing_members(b) == ["environment"]
    expected_a = str(v.env_state_t())
    expected_b = expected_a.replace("mcu_temp: 40 degC", "mcu_temp: 41 degC")
    assert a.differences(b) == "environment: " + expected_a + " vs " + expected_b + "\n"


def test_the_other_record_must_be_of_the_same_class():
    with pytest.raises(TypeError):
        v.env_state_t().differing_members(v.initial_state_t())
    with pytest.raises(TypeError) as error:
        v.env_state_t().differences(None)
    assert str(error.value) == "cannot assign None to other: an object of class env_state_t is required"


def test_default_queries_under_a_mask():
    record = v.env_state_t()
    assert record.non_default_values(0) == []
    assert record.has_all_default_values(0) is True
    record.v_supply = v.volts(24)
    record.mcu_temp = v.celsius(0)
    assert record.non_default_values(0) == ["v_supply", "mcu_temp"]
    assert record.non_default_values(0b1) == ["mcu_temp"]
    assert record.non_default_values(0b10000001) == []
    assert record.has_all_default_values(0) is False
    assert record.has_all_default_values(0xFF) is True
    assert v.feed_state_t().has_all_default_values(0) is False
    assert v.feed_state_t().non_default_values(0) == FEED_NAN_MEMBERS


def test_a_configuration_mask_has_129_bits():
    conf = v.vela_mc_conf_t()
    conf.swap_motor_phases = True
    assert conf.non_default_values(0) == ["swap_motor_phases"]
    assert conf.non_default_values(1 << 128) == []


@pytest.mark.parametrize("mask", [-1, 1 << 8, 1.0, "0", None])
def test_masks_that_do_not_fit_are_refused(mask):
    with pytest.raises(TypeError):
        v.env_state_t().non_default_values(mask)
    with pytest.raises(TypeError):
        v.env_state_t().has_all_default_values(mask)


def test_the_mask_form_is_documented():
    assert "int bit mask" in v.env_state_t.non_default_values.__doc__
    assert "int bit mask" in v.env_state_t.has_all_default_values.__doc__
