"""Wrapper enums as Python enumerations: names, codes, the one-byte form of the enums held in
one unsigned byte, strict comparison, text, hashing and pickling."""
import operator
import pickle

import pytest

import _vela_pybind as v

ENUMS = {
    # class: entries in declaration order
    "DeprecatedT": ["Deprecated"],
    "sensor_mode_t": ["SENSORLESS", "ENCODER", "HFI", "HFI_START"],
    "dq_decoupling_mode_t": ["DISABLED", "CROSS", "BEMF", "CROSS_BEMF"],
    "sensor_port_mode": ["Sensorless", "iCMU_SPI", "AS5047P_SPI"],
    "mc_hfi_style": ["HFI_ab", "HFI_45deg", "HFI_45deg_V0V7", "HFI_dqCoupling", "HFI_dqCoupling_V0V7"],
    "MTPA_mode": ["OFF", "IQ_TARGET", "IQ_MEASURED"],
    "e_angle_observer_t": ["OBSERVER_LR", "OBSERVER_L"],
    "CAN_Baudrate": ["125K", "250K", "500K", "1M", "2M", "3M", "5M", "8M"],
    "hfi_sample_t": ["8", "16", "32"],
    "ControlMode": ["None", "DutyCycle", "Speed", "Position", "Current", "Torque", "ActiveBrake",
                    "LockBrake", "Openloop", "OpenloopAngle", "OpenloopDuty", "OpenloopDutyAngle",
                    "TrackHFI"],
    "SamplingMode": ["Off", "Immediate", "OnStart", "OnFault", "OnStop", "OnEvent"],
    "SampleSendMode": ["NoSend", "ASAP", "AtEnd"],
    "FaultType": ["NoFault", "OverVoltage", "UnderVoltage", "PowerStage", "OverCurrent",
                  "BoardOverheat", "MotorOverheat", "Watchdog", "Encoder", "EEPROMStorage",
                  "EEPROMRead", "EEPROMWrite", "MismatchedCurrents", "Heartbeat"],
    "ConnectionType": ["USB", "UART", "CAN"],
    "VelaModel": ["VELA_K_110", "VELA_T_110", "VELA_T_220", "VELA_K_330", "VELA_GW", "DEV_K9"],
    "AsyncPacketHandlerVerbosityLevel": ["BASIC", "EXTRA", "BACKGROUND_THREAD", "POLLING_THREAD"],
}


def code_of(entry):
    value = entry.value
    return value[0] if isinstance(value, bytes) else value


@pytest.mark.parametrize("name", ENUMS)
def test_entries_in_declaration_order_with_codes_from_zero(name):
    cls = getattr(v, name)
    entries = ENUMS[name]
    assert list(cls.__members__) == entries
    assert [code_of(entry) for entry in cls.__members__.values()] == list(range(len(entries)))
    assert cls.__doc__ == "Members:" + "".join(f"\n\n  {entry}" for entry in entries)


def test_packet_ids_keep_their_sparse_codes():
    members = v.VelaPacketID.__members__
    assert len(members) == 39
    assert list(members)[0] == "ScanBus" and list(members)[-1] == "CanBaudrate"
    assert members["GetState"].value == b"\xeb"
    assert members["GatewayWrap"].value == bytes([34])


def test_entries_compare_by_class_and_code_only():
    assert v.MTPA_mode(1) == v.MTPA_mode.IQ_TARGET
    assert (v.MTPA_mode.IQ_TARGET == 1) is False
    assert (v.MTPA_mode.IQ_TARGET != 1) is True
    assert v.MTPA_mode.IQ_TARGET != v.SamplingMode.Immediate
    assert v.MTPA_mode(v.MTPA_mode.OFF) == v.MTPA_mode.OFF
    assert not hasattr(v, "IQ_TARGET")  # entries stay in their class


def test_text_of_entries():
    assert repr(v.MTPA_mode.IQ_TARGET) == "<MTPA_mode.IQ_TARGET: 1>"
    assert str(getattr(v.CAN_Baudrate, "1M")) == "CAN_Baudrate.1M"
    assert getattr(v.CAN_Baudrate, "1M").value == 3
    assert v.hfi_sample_t.__members__["32"].value == 2
    assert getattr(v.ControlMode, "None") == v.ControlMode(b"\x00")


def test_values_without_an_entry():
    unnamed = v.MTPA_mode(7)
    assert unnamed.name == "???"
    assert str(unnamed) == "MTPA_mode.???"
    assert int(unnamed) == 7
    assert v.FaultType(-1).name == "???"


@pytest.mark.parametrize("cls, value", [
    (v.MTPA_mode, 1.0), (v.MTPA_mode, 2 ** 31), (v.MTPA_mode, "OFF"), (v.FaultType, 200),
    (v.ControlMode, 2),
])
def test_construction_refuses_other_values(cls, value):
    with pytest.raises(TypeError):
        cls(value)


@pytest.mark.parametrize("value, message", [
    ("Speed", "Expected a character, but multi-character string found"),
    ("", "Cannot convert empty string to a character"),
])
def test_one_byte_enums_take_one_character(value, message):
    with pytest.raises(ValueError) as error:
        v.ControlMode(value)
    assert str(error.value) == message


@pytest.mark.parametrize("argument", [b"\x02", "\x02", bytearray(b"\x02")])
def test_one_byte_enums_value_is_a_byte(argument):
    speed = v.ControlMode(argument)
    assert speed == v.ControlMode.Speed
    assert speed.value == b"\x02"


@pytest.mark.parametrize("entry, code", [
    (v.VelaPacketID.GetState, 235), (v.ControlMode.Speed, 2), (v.mc_hfi_style.HFI_45deg, 1),
    (v.ControlMode(b"\xff"), 255), (v.MTPA_mode.IQ_TARGET, 1), (v.FaultType(-1), -1),
])
def test_int_and_index_give_the_code_as_an_int(entry, code):
    assert int(entry) == code and type(int(entry)) is int
    assert operator.index(entry) == code
    assert hex(entry) == hex(code)


def test_one_byte_enums_print_compare_and_hash_by_their_code():
    speed = v.ControlMode.Speed
    assert str(speed) == "ControlMode.Speed"
    assert repr(speed) == "<ControlMode.Speed: 2>"
    assert speed.name == "Speed"
    assert hash(speed) == 2
    assert speed != v.ControlMode.Position and speed != 2
    assert {speed: 1}[v.ControlMode(b"\x02")] == 1
    assert repr(v.mc_hfi_style.HFI_45deg) == "<mc_hfi_style.HFI_45deg: 1>"
    assert repr(v.VelaPacketID.GetState) == "<VelaPacketID.GetState: 235>"


@pytest.mark.parametrize("entry", [v.MTPA_mode.IQ_MEASURED, v.FaultType.Heartbeat, v.ControlMode.TrackHFI,
                                   v.VelaPacketID.GetState, getattr(v.CAN_Baudrate, "8M")])
def test_pickling_round_trips(entry):
    assert pickle.loads(pickle.dumps(entry)) == entry


def test_record_members_hold_the_enum_classes():
    assert type(v.feed_state_t().fault) is v.FaultType
    assert type(v.fault_context_t().fault) is v.FaultType
    assert type(v.feed_state_t().control_mode) is v.ControlMode
    assert type(v.vela_mc_conf_t()._deprecated_placeholder_3) is v.DeprecatedT
    assert v.vela_mc_conf_t().hfi_flavor == v.mc_hfi_style.HFI_ab


# Every enumeration of the module: the record members' and the module's own.
ALL_ENUMS = [*ENUMS, "VelaPacketID", "BootKey"]


def entries_of(name):
    return list(getattr(v, name).__members__.values())


def holds_one_byte(name):
    return isinstance(entries_of(name)[0].value, bytes)


# Values of another kind than the constructor takes, with the error it raises for them.
WRONG_FOR_INTEGERS = [(1.0, TypeError), (2 ** 40, TypeError), ("x", TypeError), (None, TypeError),
                      (b"\x01", TypeError)]
WRONG_FOR_ONE_BYTE = [(1, TypeError), (1.0, TypeError), (None, ValueError), ("ab", ValueError),
                      ("", ValueError)]
WRONG_STATES = [
    (name, value, error)
    for name in ALL_ENUMS
    for value, error in (WRONG_FOR_ONE_BYTE if holds_one_byte(name) else WRONG_FOR_INTEGERS)
] + [("FaultType", 200, TypeError), ("FaultType", -129, TypeError), ("MTPA_mode", 2 ** 31, TypeError)]


@pytest.mark.parametrize("name, value, error", WRONG_STATES, ids=repr)
def test_setstate_refuses_what_the_constructor_refuses(name, value, error):
    cls = getattr(v, name)
    first = entries_of(name)[0]
    with pytest.raises(error) as refused:
        cls(value)
    # No overload matches, or the one-character conversion says what is wrong with the text.
    message = r"^__setstate__\(\): incompatible function arguments" if error is TypeError else f"^{refused.value}$"
    for instance in (cls.__new__(cls), first, cls(first.value)):
        with pytest.raises(error, match=message):
            instance.__setstate__(value)
    assert getattr(cls, first.name).value == first.value


@pytest.mark.parametrize("name", ALL_ENUMS)
def test_setstate_sets_a_new_instance_and_no_other(name):
    cls = getattr(v, name)
    state_type = "str" if holds_one_byte(name) else "int"
    assert cls.__setstate__.__doc__ == f"__setstate__(self: _vela_pybind.{name}, state: {state_type}) -> None\n"
    first, last = entries_of(name)[0], entries_of(name)[-1]
    new = cls.__new__(cls)  # as unpickling makes it
    assert new.__setstate__(last.value) is None
    assert new == last
    # Members are shared by every user of the class, and a constructed instance may be a
    # dictionary key: neither may change its value.
    for instance in (first, cls(first.value), new):
        held = instance.value
        with pytest.raises(TypeError, match=f"^cannot change {name}\\.[^ ]+: an enum instance keeps its value"):
            instance.__setstate__(first.value if instance is new else last.value)
        assert instance.value == held
    assert getattr(cls, first.name).value == first.value


def test_setstate_leaves_the_enum_members_of_a_record_alone():
    state = v.feed_state_t()
    state.fault = v.FaultType.Heartbeat
    state.control_mode = v.ControlMode.Speed
    with pytest.raises(TypeError, match="keeps its value"):
        state.fault.__setstate__(0)
    with pytest.raises(TypeError, match="keeps its value"):
        state.control_mode.__setstate__(b"\x00")
    assert (state.fault, state.control_mode) == (v.FaultType.Heartbeat, v.ControlMode.Speed)
