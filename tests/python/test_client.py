"""VelaClientCpp from Python: constructors, node ids, the class-level members, signatures and
docstrings, argument checks, and requests, state pulls, samples, futures and fault callbacks
against a controller played on a pseudo-terminal."""
import gc
import math
import re
import struct
import threading
from datetime import timedelta

import pytest

import _vela_pybind as v
from fake_vela_device import FakeController, packet_id, state_bytes
from waits import eventually

Client = v.VelaClientCpp

CARRIED = ["board_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault", "position", "input_power",
           "timestamp"]


@pytest.mark.parametrize("args,node_id", [
    ((), 255),
    ((None,), 255),  # a hub of its own
    ((300,), 44),  # the low 8 bits
    ((-1,), 255),
    ((None, 5), 5),
], ids=repr)
def test_constructors_on_a_hub_of_their_own(args, node_id):
    client = Client(*args)
    assert client.get_node_id() == bytes([node_id])
    assert client.is_vela_id_assigned() == (node_id != 255)
    assert client.get_vela_hub().get_port_name() == ""
    assert client.get_vela_hub().num_registered_clients() == 1


@pytest.mark.parametrize("node_id,expected", [("\x05", 5), (b"\x05", 5), ("\xff", 255), (5, 5), (261, 5)], ids=repr)
def test_constructors_on_a_given_hub(node_id, expected):
    hub = v.VelaSerialHub()
    client = Client(hub, node_id)
    assert client.get_node_id() == bytes([expected])
    assert client.get_vela_hub() is hub
    assert hub.num_registered_clients() == 1


@pytest.mark.parametrize("node_id,error,message", [
    ("", ValueError, "^Cannot convert empty string to a character$"),
    ("ab", ValueError, "^Expected a character, but multi-character string found$"),
    ("\u0100", ValueError, r"^Character code point not in range\(0x100\)$"),
    (2 ** 40, TypeError, "incompatible constructor arguments"),
], ids=repr)
def test_constructor_ids_that_are_refused(node_id, error, message):
    hub = v.VelaSerialHub()
    with pytest.raises(error, match=message):
        Client(hub, node_id)
    assert hub.num_registered_clients() == 0


def test_a_taken_node_id_is_refused():
    hub = v.VelaSerialHub()
    unassigned = Client(hub)
    assert unassigned.get_node_id() == b"\xff"
    first = Client(hub, 3)
    with pytest.raises(RuntimeError, match=re.escape("client already registered for 3 - point that client elsewhere (set_node_id), then ask again") + "$"):
        Client(hub, 3)
    del first
    assert hub.num_registered_clients() == 1


def test_node_ids_set_and_pushed():
    client = Client()
    client.set_node_id(300)
    assert client.get_node_id() == b","  # 44
    client.set_node_id(-1)
    assert client.get_node_id() == b"\xff"
    for node_id in [256, -1]:
        with pytest.raises(RuntimeError) as error:
            client.push_node_id(node_id)
        assert str(error.value).endswith("node id must be in [0, 255]")


def test_class_level_members():
    assert Client.default_reply_timeout == timedelta(milliseconds=100)
    assert Client().default_reply_timeout == timedelta(milliseconds=100)
    with pytest.raises(AttributeError):
        Client().default_reply_timeout = timedelta(seconds=1)
    assert Client.get_client_version() == v.__version__
    assert Client.get_client_version.__doc__.endswith(":return: vela client version\n")


@pytest.mark.parametrize("method,signature", [
    ("send_ascii_command", "(self: _vela_pybind.VelaClientCpp, text: str, timeout_sec: float = -1) -> list[str]"),
    ("push_name", "(self: _vela_pybind.VelaClientCpp, name: str, persistent: bool = True) -> bool"),
    ("pull_configuration", "(self: _vela_pybind.VelaClientCpp, stored: bool = False) -> _vela_pybind.vela_mc_conf_t"),
    ("run_encoder_offset_detection",
     "(self: _vela_pybind.VelaClientCpp, timeout: datetime.timedelta = datetime.timedelta(microseconds=200000)) -> bool"),
    ("push_speed_pid",
     "(self: _vela_pybind.VelaClientCpp, kp: float, ki: _vela_pybind.hertz, kd: _vela_pybind.seconds) -> bool"),
    ("pull_speed_pid", "(self: _vela_pybind.VelaClientCpp) -> tuple[float, _vela_pybind.hertz, _vela_pybind.seconds]"),
    ("configure_state_feed", "(self: _vela_pybind.VelaClientCpp, freq: _vela_pybind.hertz = 50 Hz) -> bool"),
    ("calibrate_icmu_encoder", "(self: _vela_pybind.VelaClientCpp, num_rotations: float = 3, manual: bool = False, "
                               "debug: bool = False) -> bool"),
    ("get_node_id", "(self: _vela_pybind.VelaClientCpp) -> str"),
    ("pull_state", "(self: _vela_pybind.VelaClientCpp) -> object"),
])
def test_signatures(method, signature):
    assert getattr(Client, method).__doc__.splitlines()[0] == method + signature


def test_the_two_collect_samples_overloads_in_order():
    doc = Client.collect_samples.__doc__
    assert "1. collect_samples(self: _vela_pybind.VelaClientCpp, arg0: _vela_pybind.mc_sample_spec_t)" in doc
    assert ("2. collect_samples(self: _vela_pybind.VelaClientCpp, num_samples: int = 100, step: int = 1) -> "
            "list[_vela_pybind.mc_sample_t]\n\ncollect samples") in doc


@pytest.mark.parametrize("method,doc", [
    ("get_latest_fault", "most recent fault state or NoFault"),
    ("get_current_fault", "current fault state or NoFault"),
    ("is_in_fault_state", "whether actuator is in a fault state"),
    ("command_dutycycle", ":param dutycycle: 0.10 for 10% - a negative will reverse the rotation direction"),
    ("pull_state", ":return: internal state variables from the actuator like\n"
                   "            temperature, current drawn, observed speed etc."),
    ("pull_state_async", ":return: internal state variables from the actuator like\n"
                         "            temperature, current drawn, observed speed etc."),
    ("pull_configuration", "pulls configuration from board\n"
                           ":param store_it: read flash-persisted configuration else, volatile RAM version"),
    ("release_motor", "release motor - let the motor spin freely (no brake)"),
    ("reboot", "reboots the Actuator"),
    ("collect_samples_async", "collect samples"),
])
def test_docstrings(method, doc):
    assert getattr(Client, method).__doc__.split("\n", 2)[2] == doc + "\n"


@pytest.mark.parametrize("call", [
    lambda client: client.disconnect(b=True),
    lambda client: client.stop(1),  # an int is no duration
    lambda client: client.command_speed(100.0, 0.05),  # only dutycycles take a float
    lambda client: client.command_dutycycle(1, 0.05),  # nor an int
    lambda client: client.set_on_fault_callback(5),
    lambda client: client.set_node_id(2 ** 40),
    lambda client: client.set_node_id(1.0),
], ids=range(7))
def test_arguments_that_match_no_signature(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(Client())


@pytest.mark.parametrize("timeout,error", [
    (math.nan, ValueError), (math.inf, OverflowError), (-math.inf, OverflowError), (1e17, OverflowError),
], ids=repr)
def test_time_outs_without_a_millisecond_count_are_refused_before_sending(controller, client, timeout, error):
    with pytest.raises(error):
        client.stop(timeout)
    with pytest.raises(error):
        client.send_ascii_command("help", timeout if isinstance(timeout, float) else math.nan)
    assert controller.received == [bytes([packet_id("GetVersion")])]


def test_the_calibration_is_not_in_this_build():
    with pytest.raises(RuntimeError, match="ICMU encoder feature is not present in this build$"):
        Client().calibrate_icmu_encoder()


# ---- Against the controller on a pseudo-terminal ----------------------------------------------

@pytest.fixture
def client(controller, clock):
    client = Client(clock.install(v.VelaSerialHub(controller.port_name)))
    assert client.connect()
    yield client
    client.disconnect(True)


def test_connect_reads_the_version_of_the_device(client):
    assert client.is_connected()
    assert client.get_connected_version() == FakeController.VERSION
    assert client.get_connected_app_info().app_type() == "vela_mc"
    assert client.get_name() == ""


def test_console_commands(controller, client, clock):
    with clock.running():  # the answer ends after a quiet pause
        assert client.send_ascii_command("help", 0.5) == ["node console"]
        assert client.send_ascii_command("help", timeout_sec=0.25) == ["node console"]
    controller.replies[packet_id("AsciiProtocol")] = lambda packet: []
    assert client.send_ascii_command("help", 0) == []  # returns on a clock that stands still
    for error in (v.TimeoutException, TimeoutError):
        with clock.running() as moved:
            with pytest.raises(error):
                client.send_ascii_command("help", 0.05)
        assert moved() >= timedelta(milliseconds=50)


@pytest.mark.parametrize("timeout", [timedelta(milliseconds=50), 0.05], ids=repr)
def test_motion_commands_send_the_value_and_ask_for_an_acknowledgement(controller, client, timeout):
    assert client.command_dutycycle(0.25, timeout)  # a float becomes dutycycles
    assert controller.received[-1] == bytes([packet_id("SetDutyCycle")]) + struct.pack("<f", 0.25) + b"\x01"
    assert client.command_speed(v.revolutions_per_minute(100.0), timeout)
    assert controller.received[-1] == bytes([packet_id("SetSpeed")]) + struct.pack("<f", 100.0) + b"\x01"
    assert client.stop(timeout)
    assert controller.received[-1] == bytes([packet_id("SetCurrent")]) + struct.pack("<f", 0.0) + b"\x01"


def test_a_refused_command_is_false_and_a_silent_one_times_out(controller, client, clock):
    controller.replies[packet_id("SetCurrent")] = lambda packet: [bytes([packet[0], 1])]
    assert not client.command_current(v.amperes(1.0), 0.05)
    controller.replies[packet_id("SetCurrent")] = lambda packet: []
    with clock.running() as moved:
        with pytest.raises(v.TimeoutException):
            client.command_current(v.amperes(1.0), 0.05)
    assert moved() >= timedelta(milliseconds=50)
    with clock.running() as moved:
        assert not client.command_current(v.amperes(1.0), -0.05)
    assert moved() >= timedelta(milliseconds=50)


# A value that is not finite would be taken into the node's control loops, where it stays: the
# client refuses it, naming the argument or member, before anything is sent.
NAN, INF = math.nan, math.inf


def default_with(**members):
    conf = v.vela_mc_conf_t()
    for name, value in members.items():
        setattr(conf, name, value)
    return conf


@pytest.mark.parametrize("call,message", [
    (lambda client: client.command_current(v.amperes(NAN), 0.05), "the current must be finite, not nan A"),
    (lambda client: client.command_current(v.amperes(-INF), 0.0), "the current must be finite, not -inf A"),
    (lambda client: client.command_position(v.degrees(NAN), 0.05), "the position must be finite, not nan deg"),
    (lambda client: client.command_position(v.degrees(INF), 0.05), "the position must be finite, not inf deg"),
    (lambda client: client.set_torque(v.newton_meters(NAN), 0.05), "the torque must be finite, not nan Nm"),
    (lambda client: client.set_torque(v.newton_meters(INF), 0.0), "the torque must be finite, not inf Nm"),
    (lambda client: client.command_brake_current(v.amperes(NAN), 0.05), "the current must be finite, not nan A"),
    (lambda client: client.command_speed(v.revolutions_per_minute(NAN), 0.05), "the speed must be finite, not nan rpm"),
    (lambda client: client.command_dutycycle(INF, 0.05), "the dutycycle must be finite, not inf duty"),
    (lambda client: client.push_position_zero(v.degrees(NAN)), "the zero_position must be finite, not nan deg"),
], ids=["current nan", "current -inf", "position nan", "position inf", "torque nan", "torque inf",
        "brake current nan", "speed nan", "dutycycle inf", "position zero nan"])
def test_non_finite_motion_targets_are_refused_before_sending(controller, client, call, message):
    sent = len(controller.received)
    with pytest.raises(RuntimeError, match=re.escape(message) + r"\Z"):
        call(client)
    assert controller.received[sent:] == []


@pytest.mark.parametrize("push,message", [
    (lambda client: client.push_configuration(default_with(phase_current_max=v.amperes(NAN)), True),
     "the configuration member phase_current_max must be finite, not nan A"),
    (lambda client: client.push_configuration(default_with(speed_kp=NAN), False),
     "the configuration member speed_kp must be finite, not nan"),
    (lambda client: client.push_configuration(default_with(current_kp=v.ohms(INF)), True),
     "the configuration member current_kp must be finite, not inf Ohm"),
    (lambda client: client.push_configuration(default_with(gear_ratio=0.0), True),
     "the configuration member gear_ratio must not be 0"),
    (lambda client: client.push_configuration(default_with(pole_pairs=b"\x00"), True),
     "the configuration member pole_pairs must not be 0"),
    (lambda client: client.push_max_current(v.amperes(NAN)),
     "the configuration member phase_current_max must be finite, not nan A"),
    (lambda client: client.push_speed_pid(NAN, v.hertz(0.02), v.seconds(0.0001)),
     "the configuration member speed_kp must be finite, not nan"),
], ids=["phase_current_max nan", "speed_kp nan", "current_kp inf", "gear_ratio 0", "pole_pairs 0",
        "push_max_current nan", "push_speed_pid nan"])
def test_configurations_the_controller_cannot_run_with_are_refused_before_sending(controller, client, push, message):
    sent = len(controller.received)
    with pytest.raises(RuntimeError, match=re.escape(message) + r"\Z"):
        push(client)
    assert controller.received[sent:] == []


def check_state_view(view):
    assert len(view) == 9
    assert [line.split(":")[0] for line in str(view).splitlines()] == CARRIED
    assert view.speed == v.revolutions_per_minute(120.0)
    assert view.fault == v.FaultType.NoFault
    assert view.timestamp == 7
    assert not hasattr(view, "motor_temp")
    with pytest.raises(KeyError):
        view["motor_temp"]


def test_pull_state_publishes_the_carried_members(controller, client):
    view = client.pull_state()
    assert type(view) is v.feed_state_t_fview
    check_state_view(view)
    assert controller.received[-1] == bytes([packet_id("GetState")])


def test_a_reply_held_past_its_time_out_in_real_time_is_taken_while_the_clock_stands_still(controller, client):
    """The hub waits on the hand clock: however late the device answers in real time, the pull
    takes the answer."""
    release = threading.Event()
    controller.replies[packet_id("GetState")] = lambda packet: [packet[:1] + state_bytes()] if release.wait(10) else []
    pulled = []
    puller = threading.Thread(target=lambda: pulled.append(client.pull_state().speed))
    puller.start()
    assert controller.wait_for(lambda packets: bytes([packet_id("GetState")]) in packets), "no state request"
    threading.Event().wait(2 * Client.default_reply_timeout.total_seconds())  # at least that much real time
    release.set()
    puller.join(10)
    assert pulled == [v.revolutions_per_minute(120.0)]


def test_pull_state_async_returns_a_future_taken_once(client):
    future = client.pull_state_async()
    assert type(future).__name__ == "std::future<reflexio::reflexio_fat_view<vela::feed_state_t> >"
    check_state_view(future.get())
    with pytest.raises(RuntimeError, match="[Nn]o associated state"):
        future.get()


def test_a_silent_state_pull_raises_from_the_future(controller, client, clock):
    controller.replies[packet_id("GetState")] = lambda packet: []
    future = client.pull_state_async()
    with clock.running(), pytest.raises(v.TimeoutException):
        future.get()
    with pytest.raises(RuntimeError, match="[Nn]o associated state"):
        future.get()


def test_a_future_two_threads_get_at_once_is_taken_by_one(controller, client):
    """While one get() waits for the held answer, the other finds the future taken."""
    release = threading.Event()
    controller.replies[packet_id("GetState")] = lambda packet: [packet[:1] + state_bytes()] if release.wait() else []
    outcomes = []
    try:
        future = client.pull_state_async()

        def take():
            try:
                outcomes.append(future.get().speed)
            except RuntimeError as error:
                outcomes.append(str(error))

        takers = [threading.Thread(target=take, daemon=True) for _ in range(2)]
        for taker in takers:
            taker.start()
        assert eventually(lambda: len(outcomes) == 1), "the second get() waited on the same future"
    finally:
        release.set()
    for taker in takers:
        taker.join(300)
    assert re.search("[Nn]o associated state", outcomes[0])
    assert outcomes[1:] == [v.revolutions_per_minute(120.0)]


def samples(count):
    made = []
    for index in range(count):
        sample = v.mc_sample_t()
        sample.deserialize(bytes([index]) * v.mc_sample_t.get_serial_size())
        made.append(sample)
    return made


def test_samples_blocking_and_asynchronous(controller, client):
    controller.samples = samples(3)
    assert client.collect_samples(3) == controller.samples
    request = [packet for packet in controller.received if packet[0] == packet_id("CollectSamples")][-1]
    sampling = v.mc_sample_spec_t()
    sampling.deserialize(request[1:])
    assert sampling.num_samples == 3
    future = client.collect_samples_async(num_samples=3, step=0)
    assert type(future).__name__ == "std::future<std::vector<vela::mc_sample_t, std::allocator<vela::mc_sample_t> > >"
    assert future.get() == controller.samples
    with pytest.raises(RuntimeError, match="[Nn]o associated state"):
        future.get()


def test_dropping_a_future_whose_task_waits_does_not_hold_the_interpreter(controller, client, clock):
    """The hub's reader is held in a fault callback until the future is being dropped. The task's
    time-out is judged by the reader's passes, so the task cannot end, nor the drop return, before
    the callback has run on: which it can only while the dropping thread lets go of the lock."""
    controller.replies[packet_id("GetState")] = lambda packet: []
    entered = threading.Event()
    dropping = threading.Event()
    order = []

    def held(fault):
        if not entered.is_set():
            entered.set()
            order.append("callback" if dropping.wait(10) else "callback not released")

    client.set_on_fault_callback(held)
    controller.send(bytes([packet_id("FaultFeed"), 5, 3]))
    assert entered.wait(10), "the fault callback was not called"
    future = client.pull_state_async()
    assert controller.wait_for(lambda packets: bytes([packet_id("GetState")]) in packets), "no state request"
    with clock.running():  # to the task's time-out, once the reader is back
        dropping.set()
        del future
    order.append("dropped")
    assert order == ["callback", "dropped"]


# ---- Fault callback --------------------------------------------------------------------------

class Calls:
    """A fault callback that records its calls. With a pause, each call lets go of the interpreter
    lock for a moment, as a callback doing real work does: another thread may then take it and
    call into the client, and the callback needs it back before it can return."""

    def __init__(self, pause=0.0):
        self.pause = pause
        self.faults = []
        self.threads = set()
        self.condition = threading.Condition()

    def __call__(self, fault):
        if self.pause:
            threading.Event().wait(self.pause)
        with self.condition:
            self.faults.append(fault)
            self.threads.add(threading.get_ident())
            self.condition.notify_all()

    def wait_for(self, count):
        with self.condition:
            return self.condition.wait_for(lambda: len(self.faults) >= count, 10)


def test_a_fault_report_reaches_the_callback_on_the_hubs_thread(controller, client):
    calls = Calls()
    client.set_on_fault_callback(calls)
    controller.send(bytes([packet_id("FaultFeed"), 5, 3]))
    assert calls.wait_for(1)
    assert calls.faults == [v.FaultType.PowerStage]
    assert calls.threads.isdisjoint({threading.get_ident()})
    assert client.get_current_fault() == v.FaultType.PowerStage
    assert client.get_latest_fault() == v.FaultType.PowerStage
    assert client.is_in_fault_state()


def test_fed_states_call_the_callback_each_time_and_none_removes_it(controller, client, clock):
    calls = Calls()
    client.set_on_fault_callback(calls)
    for _ in range(3):
        controller.send(bytes([packet_id("GetState")]) + state_bytes(fault=4))
    assert calls.wait_for(3)
    assert calls.faults == [v.FaultType.OverCurrent] * 3
    client.set_on_fault_callback(None)
    controller.send(bytes([packet_id("FaultFeed"), 5, 1]))
    with clock.running():
        assert client.send_ascii_command("help", 0.5) == ["node console"]  # the report came before the reply
    assert client.get_current_fault() == v.FaultType.OverVoltage
    assert len(calls.faults) == 3


def test_replacing_the_callback_waits_for_its_call_in_flight_on_the_hubs_thread(controller, client, clock):
    """Once set_on_fault_callback returns, the replaced callback never runs again, so the caller
    may release what it uses; the call waits for it without the interpreter lock."""
    entered = threading.Event()
    leave = threading.Event()
    calls = Calls()

    def held(fault):
        entered.set()
        leave.wait()
        calls(fault)

    client.set_on_fault_callback(held)
    controller.send(bytes([packet_id("FaultFeed"), 5, 3]))
    assert entered.wait(10)
    counted_at_return = []
    replacing = threading.Thread(
        target=lambda: (client.set_on_fault_callback(None), counted_at_return.append(len(calls.faults))))
    replacing.start()
    try:
        replacing.join(0.05)
        assert replacing.is_alive(), "returned while the replaced callback runs"
    finally:
        leave.set()
    replacing.join(10)
    assert not replacing.is_alive()
    assert counted_at_return == [1]
    controller.send(bytes([packet_id("FaultFeed"), 5, 1]))
    with clock.running():
        assert client.send_ascii_command("help", 0.5) == ["node console"]  # the report came before the reply
    assert client.get_current_fault() == v.FaultType.OverVoltage
    assert len(calls.faults) == 1


def test_the_callback_may_replace_itself(controller, client):
    calls = Calls()

    def once(fault):
        client.set_on_fault_callback(calls)

    client.set_on_fault_callback(once)
    controller.send(bytes([packet_id("FaultFeed"), 5, 3]))
    controller.send(bytes([packet_id("FaultFeed"), 5, 1]))
    assert calls.wait_for(1)
    assert calls.faults == [v.FaultType.OverVoltage]


def test_a_failing_callback_disconnects_and_its_error_comes_back_at_the_next_command(controller, client):
    class CallbackFailure(Exception):
        pass

    def fail(fault):
        raise CallbackFailure(f"no handler for {fault}")

    client.set_on_fault_callback(fail)
    controller.send(bytes([packet_id("FaultFeed"), 5, 2]))
    assert eventually(lambda: not client.get_vela_hub().is_connected())
    with pytest.raises(CallbackFailure, match=re.escape("no handler for FaultType.UnderVoltage")):
        client.stop(0.05)
    client.set_on_fault_callback(None)
    assert client.connect()
    assert client.stop(0.05)


def test_disconnecting_while_fault_reports_stream_never_deadlocks(controller, clock):
    """The reader waits for the interpreter lock in the callback while the caller disconnects:
    disconnect and reconnect a fixed number of times with states streaming in."""
    hub = clock.install(v.VelaSerialHub(controller.port_name))
    client = Client(hub)
    calls = Calls(pause=0.001)
    client.set_on_fault_callback(calls)
    streaming = threading.Event()
    stop = threading.Event()

    sending = threading.Lock()

    def stream():
        while not stop.is_set():
            with sending:
                if streaming.is_set():
                    controller.send(bytes([packet_id("GetState")]) + state_bytes(fault=5))
            stop.wait(0.0005)

    def cycle():
        for _ in range(20):
            assert client.connect()
            streaming.set()
            calls.wait_for(len(calls.faults) + 2)
            client.disconnect(True)
            with sending:
                streaming.clear()

    streamer = threading.Thread(target=stream, daemon=True)
    cycler = threading.Thread(target=cycle, daemon=True)
    streamer.start()
    cycler.start()
    cycler.join(60)
    stop.set()
    assert not cycler.is_alive(), "disconnect deadlocked"
    assert len(calls.faults) >= 40
    del client
    gc.collect()
    assert hub.num_registered_clients() == 0


def test_dropping_a_client_while_fault_reports_stream_never_deadlocks(controller, clock):
    for _ in range(5):
        client = Client(clock.install(v.VelaSerialHub(controller.port_name)))
        assert client.connect()
        calls = Calls(pause=0.001)
        client.set_on_fault_callback(calls)
        for _ in range(50):
            controller.send(bytes([packet_id("FaultFeed"), 5, 6]))
        assert calls.wait_for(1)
        del client  # destroyed with reports still arriving
        gc.collect()
