"""Record classes: what import registers and in which order, construction, docstrings, deep
copies, equality, YAML text, member count and byte-form size."""
import copy

import pytest

import _vela_pybind as v

RECORDS = {
    # class: (members, byte-form size)
    "env_state_t": (8, 32),
    "motor_hw_params_t": (19, 67),
    "initial_state_t": (3, 12),
    "initial_sim_state_t": (4, 112),
    "vela_mc_conf_t": (129, 484),
    "icmu_calib_configuration": (10, 24),
    "feed_state_t": (22, 82),
    "mc_sample_t": (14, 41),
    "mc_sample_spec_t": (4, 5),
    "fault_context_t": (12, 41),
}

ENV_STATE_TEXT = (
    "v_supply: 48 V\ninertia: 500 g_cm2\nexternal_load: 0 Nm\nbrake_torque: 0 Nm\n"
    "stiction_torque: 0 Nm\nfriction: 0.001 Nm_per_rpm\nambient_temp: 25 degC\nmcu_temp: 40 degC\n")


def module_names():
    return [name for name in vars(v) if not name.startswith("_")]


def test_import_registers_the_record_member_and_unit_classes_in_binding_order():
    # Each record class, then the classes its members need at their first use (nested records
    # inside), then its view class; the module enums at their own steps.
    expected = [
        "env_state_t", "volts", "grams_cm2", "newton_meters", "newton_meters_per_rpm", "celsius",
        "env_state_t_fview",
        "motor_hw_params_t", "degrees", "microseconds", "milliohms", "microfarads",
        "watts_per_celsius", "joules_per_celsius", "microhenries", "milliwebers",
        "motor_hw_params_t_fview",
        "initial_state_t", "revolutions_per_minute", "initial_state_t_fview",
        "initial_sim_state_t", "initial_sim_state_t_fview",
        "ConnectionType", "VelaModel", "VelaPacketID", "AsyncPacketHandlerVerbosityLevel",
        "vela_mc_conf_t", "DeprecatedT", "amperes", "dutycycles", "watts", "ohms", "ohms_per_second",
        "hertz", "sensor_mode_t", "inv_secs_2", "millihenries", "webers", "hertz_per_weber_square",
        "seconds", "dq_decoupling_mode_t", "milliseconds", "sensor_port_mode", "mc_hfi_style",
        "kilohertz", "MTPA_mode", "rpms_per_second", "e_angle_observer_t",
        "icmu_calib_configuration", "std::array<unsigned char, 15ul>", "icmu_calib_configuration_fview",
        "std::array<char, 32ul>", "CAN_Baudrate", "hfi_sample_t", "radians", "vela_mc_conf_t_fview",
        "feed_state_t", "FaultType", "ControlMode", "watt_hours", "ampere_hours", "feed_state_t_fview",
        "mc_sample_t", "mc_sample_t_fview",
        "mc_sample_spec_t", "SamplingMode", "SampleSendMode", "mc_sample_spec_t_fview",
        "fault_context_t", "fault_context_t_fview",
    ]
    names = module_names()
    registered = [name for name in names if name in expected]
    assert registered == expected
    # After the records: scalar_t, which comes later in the registration order.
    assert names.index("scalar_t") > names.index("fault_context_t_fview")


def test_no_other_record_has_a_class():
    assert not hasattr(v, "gw_configuration")
    assert not hasattr(v, "bench_sample_t")


@pytest.mark.parametrize("name", RECORDS)
def test_class_size_and_count(name):
    cls = getattr(v, name)
    members, serial_size = RECORDS[name]
    record = cls()
    assert len(record) == members
    assert cls.get_serial_size() == serial_size
    assert record.get_serial_size() == serial_size
    assert len(record.serialize()) == serial_size


def test_new_records_hold_the_declared_defaults():
    assert str(v.env_state_t()) == ENV_STATE_TEXT
    spec = v.mc_sample_spec_t()
    assert spec.mode == v.SamplingMode.Off
    assert spec.num_samples == 0
    assert spec.decimation == b"\x00"
    assert spec.send_mode == v.SampleSendMode.ASAP


def test_yaml_text_of_a_configuration_and_of_nested_records():
    assert len(str(v.vela_mc_conf_t()).splitlines()) == 139
    text = str(v.initial_sim_state_t())
    lines = text.splitlines()
    assert len(lines) == 34 and text.endswith("\n")
    assert lines[0] == "hardware: "
    assert lines[1] == "  gear_ratio: 1"
    assert lines[20] == "environment: "
    assert lines[21] == "  v_supply: 48 V"
    assert lines[29] == "physics: "
    assert lines[33] == "had_watchdog_reset: false"


@pytest.mark.parametrize("name", RECORDS)
def test_docstring_on_class_and_instance(name):
    cls = getattr(v, name)
    doc = cls.__doc__
    assert isinstance(doc, str)
    assert cls().__doc__ == doc
    assert len(doc.splitlines()) == RECORDS[name][0]
    assert doc.endswith("\n")


def test_docstring_lines_are_name_and_description():
    assert v.env_state_t.__doc__.splitlines()[0] == "v_supply: supply voltage"
    lines = v.feed_state_t.__doc__.splitlines()
    assert lines[6] == "fault: "
    assert lines[9:12] == ["pid_p_term: ", "pid_i_term: ", "pid_d_term: "]


@pytest.mark.parametrize("target", [lambda: v.env_state_t, lambda: v.env_state_t()])
def test_docstring_is_read_only(target):
    with pytest.raises(AttributeError):
        target().__doc__ = "x"


def test_records_take_no_new_attributes():
    with pytest.raises(AttributeError):
        v.env_state_t().v_suply = v.volts(1)


def test_deep_copy_is_independent_nested_records_included():
    source = v.initial_sim_state_t()
    duplicate = copy.deepcopy(source)
    assert duplicate == source and duplicate is not source
    duplicate.hardware.pole_pairs = 3
    duplicate.environment.v_supply = v.volts(12)
    assert source.hardware.pole_pairs == 7
    assert source.environment.v_supply == v.volts(48)
    with pytest.raises(TypeError):
        source.__deepcopy__(None)


def test_equality_follows_the_member_rules():
    assert (v.feed_state_t() == v.feed_state_t()) is False  # NaN members
    assert (v.feed_state_t() != v.feed_state_t()) is True
    state = v.feed_state_t()
    assert (state == state) is False
    assert (v.env_state_t() == v.env_state_t()) is True
    assert (v.env_state_t() != v.env_state_t()) is False
    # A unit member compares within the float tolerance, a plain float member exactly.
    a, b = v.motor_hw_params_t(), v.motor_hw_params_t()
    a.res = v.milliohms(1.0)
    b.res = v.milliohms(1.0 + 2.0 ** -23)
    assert a == b
    a.gear_ratio, b.gear_ratio = 1.0, 1.0 + 2.0 ** -23
    assert a != b


@pytest.mark.parametrize("other", [5, None, "text", v.motor_hw_params_t()])
def test_comparison_with_a_foreign_object_is_unequal(other):
    record = v.env_state_t()
    assert (record == other) is False
    assert (record != other) is True


def test_records_are_unhashable():
    assert v.env_state_t.__hash__ is None
    with pytest.raises(TypeError):
        hash(v.env_state_t())

