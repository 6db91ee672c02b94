"""What every class of the module does with pickling at each protocol, with its binding base
class called directly, and with __init__ called again on an instance that holds a value."""
import copyreg
import pickle
import re

import pytest

import _vela_pybind as v

hooks = v._testing
SampleRing = getattr(v, "circular_vector_t<vela::mc_sample_t>")
Name = getattr(v, "std::array<char, 32ul>")
SpoTable = getattr(v, "std::array<unsigned char, 15ul>")


def name_of(text):
    name = Name()
    for index, character in enumerate(text):
        name[index] = character
    return name


# One instance of each kind of class the module registers, made as callers make them.
INSTANCES = {
    "int enum": lambda: v.FaultType.Heartbeat,
    "int enum without a name": lambda: v.MTPA_mode(7),
    "one-byte enum": lambda: v.ControlMode.TrackHFI,
    "packet id": lambda: v.VelaPacketID.GetState,
    "boot key": lambda: v.BootKey.update_app,
    "record": lambda: v.env_state_t(),
    "nested record": lambda: v.initial_sim_state_t(),
    "record view": lambda: hooks.record_view(v.feed_state_t(), 0),
    "unit": lambda: v.seconds(1.5),
    "scalar": lambda: v.scalar_t(2.0),
    "character array": lambda: name_of("m1"),
    "byte array": lambda: SpoTable(),
    "version": lambda: v.version_info_t("vela_mc-2023.3.0-h725|gcc"),
    "sample ring": lambda: SampleRing(),
    "port info": lambda: hooks.port_info("/dev/ttyACM0", "Vela", "USB VID:PID=F055:5740"),
    "link counters": lambda: hooks.link_stats(1, 2, 3, 4, 5, 6),
    "clock": lambda: hooks.wall_clock(),
    "serial hub": lambda: v.VelaSerialHub(),
    "client": lambda: v.VelaClientCpp(),
    "simulation": lambda: v.VelaMCSim("m", v.VelaModel.VELA_T_220),
}
ENUM_KINDS = {"int enum", "int enum without a name", "one-byte enum", "packet id", "boot key"}
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("kind", INSTANCES)
def test_pickling_round_trips_enums_and_refuses_the_rest_at_every_protocol(kind, protocol):
    instance = INSTANCES[kind]()
    if kind in ENUM_KINDS:
        copy = pickle.loads(pickle.dumps(instance, protocol=protocol))
        assert type(copy) is type(instance)
        assert copy == instance and copy.value == instance.value
    else:
        # The same refusal at every protocol: the class has no state to pickle.
        cls = type(instance)
        with pytest.raises(TypeError, match=f"^cannot pickle '_vela_pybind.{cls.__name__}' object$"):
            pickle.dumps(instance, protocol=protocol)


def binding_base():
    base = v.FaultType.__mro__[1]
    assert base.__name__ == "pybind11_object" and all(base in type(make()).__mro__ for make in INSTANCES.values())
    return base


def bare_subclass():
    class Bare(binding_base()):
        pass

    return Bare


# Ways of making an instance of a type that derives from no bound class.
BASE_CALLS = {
    "call": lambda base: base(),
    "call with arguments": lambda base: base(1, key=2),
    "call through the metaclass": lambda base: type(base).__call__(base),
    "__new__": lambda base: base.__new__(base),
    "unpickling with protocol 0": lambda base: copyreg._reconstructor(base, base, None),
}


@pytest.mark.parametrize("make", [binding_base, bare_subclass], ids=["base", "subclass"])
@pytest.mark.parametrize("call", BASE_CALLS)
def test_a_type_without_a_bound_class_makes_no_instance(make, call):
    cls = make()
    with pytest.raises(TypeError, match=f"^cannot create '{cls.__name__}' instances: it derives from no bound class$"):
        BASE_CALLS[call](cls)


def test_bound_classes_still_make_new_instances_through_the_base():
    base = binding_base()
    fault = base.__new__(v.FaultType)
    fault.__setstate__(13)
    assert fault == v.FaultType.Heartbeat
    with pytest.raises(TypeError, match=r"^pybind11_object.__new__\(list\): list is not a subtype of pybind11_object$"):
        base.__new__(list)


def version_text(version):
    return version.app_full()


# Classes with a constructor: the instance, another constructor call's arguments, and what
# shows the instance's value.
REINITIALISED = {
    "int enum": (lambda: v.FaultType(0), (13,), lambda fault: fault.value),
    "int enum member": (lambda: v.FaultType.NoFault, (13,), lambda fault: fault.value),
    "32-bit enum": (lambda: v.MTPA_mode(2), (1,), lambda mode: mode.value),
    "one-byte enum member": (lambda: v.ControlMode.Speed, (b"\x00",), lambda mode: mode.value),
    "packet id": (lambda: v.VelaPacketID.GetState, ("\x00",), lambda packet: packet.value),
    "boot key": (lambda: v.BootKey.update_app, (b"\x01",), lambda key: key.value),
    "int enum, wrong argument": (lambda: v.FaultType(0), ("not a code",), lambda fault: fault.value),
    "enum in a record": (lambda: v.feed_state_t().fault, (13,), lambda fault: fault.value),
    "record": (lambda: v.env_state_t(), (), lambda record: record.serialize()),
    "configuration": (lambda: v.vela_mc_conf_t(), (), lambda record: record.serialize()),
    "character array": (lambda: name_of("m1"), (), str),
    "version": (lambda: v.version_info_t("vela_mc-2023.3.0-h725"), ("other-1.0.0-x",), version_text),
    "sample ring": (lambda: hooks.sample_ring(2, [v.mc_sample_t()]), (), len),
    "serial hub": (lambda: v.VelaSerialHub("COM_FIRST"), ("COM_SECOND",), lambda hub: hub.get_port_name()),
    "client": (lambda: v.VelaClientCpp(), (5,), lambda client: client.get_node_id()),
    "simulation": (lambda: v.VelaMCSim("first", v.VelaModel.VELA_T_220), ("second", v.VelaModel.VELA_K_110),
                   lambda simulation: simulation.name),
}


def changed(instance):
    """The instance with one visible change, so that a silent reset would show."""
    if isinstance(instance, v.env_state_t):
        instance.v_supply = v.volts(30.0)
    elif isinstance(instance, v.vela_mc_conf_t):
        instance.phase_current_max = v.amperes(3.0)
    return instance


@pytest.mark.parametrize("kind", REINITIALISED)
def test_init_refuses_an_instance_that_holds_a_value(kind):
    make, arguments, value_of = REINITIALISED[kind]
    instance = changed(make())
    held = value_of(instance)
    name = re.escape(type(instance).__name__)
    with pytest.raises(TypeError, match=rf"^cannot run __init__ again on a {name}: an instance keeps its value; "
                                        r"calling the class makes a new one$"):
        instance.__init__(*arguments)
    assert value_of(instance) == held


@pytest.mark.parametrize("cls, arguments, value_of, expected", [
    pytest.param(v.FaultType, (13,), lambda fault: fault, v.FaultType.Heartbeat, id="int enum"),
    pytest.param(v.ControlMode, (b"\x02",), lambda mode: mode, v.ControlMode.Speed, id="one-byte enum"),
    pytest.param(v.env_state_t, (), lambda record: record, v.env_state_t(), id="record"),
    pytest.param(v.version_info_t, ("other-1.0.0-x",), version_text, "other-1.0.0-x", id="version"),
])
def test_init_sets_an_instance_that_new_made(cls, arguments, value_of, expected):
    instance = cls.__new__(cls)
    assert instance.__init__(*arguments) is None
    assert value_of(instance) == expected


def test_init_leaves_an_instance_of_another_class_to_the_binding():
    with pytest.raises(TypeError, match=r"^__init__\(self, \.\.\.\) called with invalid or missing `self` argument$"):
        v.FaultType.__init__(v.MTPA_mode(1), 3)
