"""The module's enumerations: members in registration order with their values, and the boot
modes, held in one byte like the packet ids."""
import pickle

import pytest

import _vela_pybind as v

PACKET_IDS = [
    ("ScanBus", 0), ("JumpToBootloader", 1), ("EraseNewApp", 2), ("WriteNewAppData", 3),
    ("BootloaderInstall", 4), ("SetVelaConf", 13), ("GetVelaConf", 14), ("GetVelaConfDefault", 15),
    ("CollectSamples", 19), ("FaultFeed", 20), ("AsciiProtocol", 21), ("GetVersion", 230),
    ("SetDutyCycle", 231), ("SetSpeed", 232), ("Release", 233), ("SetLockBrake", 234), ("GetState", 235),
    ("SetSpeedPID", 236), ("GetSpeedPID", 237), ("HeartbeatPulse", 238), ("Reboot", 239), ("GatewayWrap", 34),
    ("SetPosition", 240), ("SetCurrent", 241), ("SetTorque", 242), ("ConfigureStateUpload", 243),
    ("InitSession", 244), ("ClearConf", 245), ("SetMaxCurrent", 246), ("GetMaxCurrent", 247),
    ("IcmuRawData", 248), ("IcmuCalibrationData", 249), ("SetMaxBrakeCurrent", 250), ("SetPositionZero", 251),
    ("PullSingleParam", 252), ("PushSingleParam", 253), ("PlotConfig", 75), ("PlotData", 76),
    ("CanBaudrate", 5),
]

# class name: members with their values, in registration order; the one-byte enums' values are
# bytes.
ENUMS = {
    "VelaPacketID": [(name, bytes([code])) for name, code in PACKET_IDS],
    "BootKey": [("system_bootloader", b"\x01"), ("update_app", b"\x02")],
    "ConnectionType": [("USB", 0), ("UART", 1), ("CAN", 2)],
    "VelaModel": [("VELA_K_110", 0), ("VELA_T_110", 1), ("VELA_T_220", 2), ("VELA_K_330", 3), ("VELA_GW", 4),
                  ("DEV_K9", 5)],
    "AsyncPacketHandlerVerbosityLevel": [("BASIC", 0), ("EXTRA", 1), ("BACKGROUND_THREAD", 2),
                                         ("POLLING_THREAD", 3)],
    "FaultType": [("NoFault", 0), ("OverVoltage", 1), ("UnderVoltage", 2), ("PowerStage", 3), ("OverCurrent", 4),
                  ("BoardOverheat", 5), ("MotorOverheat", 6), ("Watchdog", 7), ("Encoder", 8),
                  ("EEPROMStorage", 9), ("EEPROMRead", 10), ("EEPROMWrite", 11), ("MismatchedCurrents", 12),
                  ("Heartbeat", 13)],
}


@pytest.mark.parametrize("name", ENUMS)
def test_members_values_and_texts(name):
    cls = getattr(v, name)
    members = [(member, entry.value) for member, entry in cls.__members__.items()]
    assert members == ENUMS[name]
    for member, value in ENUMS[name]:
        entry = getattr(cls, member)
        assert (entry.name, entry.value, str(entry)) == (member, value, f"{name}.{member}")
        assert cls(value) == entry


@pytest.mark.parametrize("argument", ["\x01", b"\x01", bytearray(b"\x01")], ids=repr)
def test_boot_keys_from_one_character(argument):
    key = v.BootKey(argument)
    assert key == v.BootKey.system_bootloader
    assert (int(key), hash(key), repr(key)) == (1, 1, "<BootKey.system_bootloader: 1>")
    assert pickle.loads(pickle.dumps(v.BootKey.update_app)) == v.BootKey.update_app


def test_boot_keys_are_not_checked_against_the_members():
    key = v.BootKey("é")
    assert (key.name, key.value, int(key)) == ("???", b"\xe9", 233)
    assert v.BootKey("\x03") not in (v.BootKey.system_bootloader, v.BootKey.update_app)


@pytest.mark.parametrize("argument,message", [
    ("", "Cannot convert empty string to a character"),
    ("ab", "Expected a character, but multi-character string found"),
    ("\u0100", r"Character code point not in range\(0x100\)"),
    (None, "Cannot convert None to a character"),
], ids=repr)
def test_boot_keys_from_anything_but_one_character_raise(argument, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        v.BootKey(argument)


@pytest.mark.parametrize("cls,argument", [
    (v.BootKey, 1), (v.FaultType, 200), (v.ConnectionType, 1.0), (v.VelaModel, "VELA_K_330"),
], ids=repr)
def test_enum_arguments_of_another_kind_do_not_match(cls, argument):
    with pytest.raises(TypeError):
        cls(argument)


def test_enum_state_takes_what_the_constructor_takes():
    fault = v.FaultType.__new__(v.FaultType)
    fault.__setstate__(13)
    assert fault == v.FaultType.Heartbeat
    key = v.BootKey.__new__(v.BootKey)
    key.__setstate__(b"\x02")
    assert key == v.BootKey.update_app
    with pytest.raises(TypeError):
        v.FaultType.__new__(v.FaultType).__setstate__(200)
