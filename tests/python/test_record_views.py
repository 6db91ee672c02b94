"""Record views: carried members only, text, copies of the record, key access, the attributes
set at publication, docstrings."""
import gc

import pytest

import _vela_pybind as v

FEED_MEMBERS = ["board_temp", "mcu_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault",
                "position", "encoder_speed", "pid_p_term", "pid_i_term", "pid_d_term", "control_mode",
                "motor_current", "input_power", "energy_drawn", "energy_regened", "charge_drawn",
                "charge_regened", "motor_temp", "uptime", "timestamp"]
# The members the client's state pull carries by default.
PULLED = ["board_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault", "position",
          "input_power", "timestamp"]


def view_of(record, carried):
    names = list(record.as_dict())
    mask = sum(1 << index for index, name in enumerate(names) if name not in carried)
    return v._testing.record_view(record, mask)


def pulled_view():
    state = v.feed_state_t()
    state.speed = v.revolutions_per_minute(100)
    state.timestamp = 7
    return view_of(state, PULLED)


def test_a_view_counts_prints_and_publishes_its_carried_members():
    view = pulled_view()
    assert type(view) is v.feed_state_t_fview
    assert len(view) == 9
    lines = str(view).splitlines()
    assert [line.split(":")[0] for line in lines] == PULLED
    assert "speed: 100 rpm" in lines and "timestamp: 7" in lines
    assert [name for name in FEED_MEMBERS if hasattr(view, name)] == PULLED
    assert view.speed == v.revolutions_per_minute(100)


def test_stale_members_raise_key_error():
    view = pulled_view()
    with pytest.raises(KeyError) as error:
        view["motor_temp"]
    assert error.value.args[0] == "key 'motor_temp' does not exist"
    with pytest.raises(KeyError):
        view["motor_temp"] = v.celsius(1)
    with pytest.raises(AttributeError):
        view.motor_temp
    with pytest.raises(TypeError):
        view[0]


def test_writes_change_the_views_record_not_the_published_attributes():
    view = pulled_view()
    view["speed"] = v.revolutions_per_minute(5)
    assert view["speed"] == v.revolutions_per_minute(5)
    assert view.object().speed == v.revolutions_per_minute(5)
    assert view.speed == v.revolutions_per_minute(100)


def test_the_copy_of_the_record_holds_the_stale_members_too():
    view = pulled_view()
    record = view.object()
    assert type(record) is v.feed_state_t
    assert record.motor_temp != record.motor_temp  # NaN, the default
    record.speed = v.revolutions_per_minute(1)
    assert view["speed"] == v.revolutions_per_minute(100)


def test_a_view_carrying_nothing():
    view = v._testing.record_view(v.feed_state_t(), (1 << 22) - 1)
    assert len(view) == 0 and str(view) == ""
    with pytest.raises(KeyError):
        view["speed"]
    assert len(view.object()) == 22


def test_a_view_of_a_nested_record_and_of_the_calibration_record():
    state = v.initial_sim_state_t()
    view = view_of(state, ["environment"])
    assert str(view).splitlines()[0] == "environment: "
    assert len(str(view).splitlines()) == 9
    calibration = v._testing.record_view(v.icmu_calib_configuration(), 0)
    assert len(calibration) == 10 and len(str(calibration).splitlines()) == 10
    assert calibration.__doc__ == v.icmu_calib_configuration.__doc__


def test_values_read_from_a_view_keep_it_alive():
    supply = view_of(v.env_state_t(), ["v_supply"])["v_supply"]
    gc.collect()
    supply += v.volts(1)
    assert supply == v.volts(49)


def test_view_classes_have_no_constructor_compare_by_identity_and_take_attributes():
    with pytest.raises(TypeError) as error:
        v.feed_state_t_fview()
    assert str(error.value) == "_vela_pybind.feed_state_t_fview: No constructor defined!"
    a, b = pulled_view(), pulled_view()
    assert a != b and a == a
    assert hash(a) != hash(b)
    a.note = "kept"
    assert a.note == "kept"


@pytest.mark.parametrize("name", [name for name in dir(v) if name.endswith("_fview")])
def test_python_cannot_make_a_view_without_its_record(name):
    cls = getattr(v, name)
    with pytest.raises(TypeError) as error:
        cls.__new__(cls)  # would hold a record pointer that was never set
    assert str(error.value) == f"_vela_pybind.{name}: No constructor defined!"


def test_view_docstrings():
    assert v.feed_state_t_fview.__doc__ == v.feed_state_t.__doc__
    assert pulled_view().__doc__ == v.feed_state_t.__doc__
    assert v.feed_state_t_fview.__len__.__doc__.endswith("return the number of populated (non-stale) fields\n")
