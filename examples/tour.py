"""A tour of the Vela host kit against simulated devices: no hardware and no network needed.

The module carries complete simulations of a Vela USB-to-CAN gateway and of Vela actuators. A
mock serial port stands for them, and the hub and client below reach it through the same code
that drives real devices on a real serial port. Read this file top to bottom: each step prints
one line saying what it does and how long it took, then what it found.

Run it with the module installed (`scripts/run_main.sh` builds, installs and runs it). It exits
with 0 when every step worked, and otherwise with 1 and a line naming the failed step.
"""
import contextlib
from datetime import timedelta
import pathlib
import struct
import sys
import tempfile
import threading
import time
import zlib

import _vela_pybind as vela

# The example group: port COM_MOCK, a gateway and two actuators on its CAN bus.
PORT = "COM_MOCK"


class StepFailed(Exception):
    """A step found something other than what it expected."""


def check(condition, what):
    if not condition:
        raise StepFailed(what)


@contextlib.contextmanager
def step(number, what):
    """Prints the step's line with its duration; any error ends the tour naming the step."""
    started = time.monotonic()
    try:
        yield
    except Exception as error:  # every failure ends the tour the same way
        print(f"step {number} failed ({what}): {type(error).__name__}: {error}", flush=True)
        raise SystemExit(1) from error
    print(f"step {number}: {what} ({time.monotonic() - started:.2f} s)", flush=True)


def show(text):
    """A result line of the step that runs, indented below it once the step is done."""
    print(f"    {text}", flush=True)


def register_the_simulated_devices():
    # Without real-time pacing the simulations run as fast as they can, and every time-out of
    # the hub and the clients counts simulated time.
    handle = vela.register_mock_device(vela.mock_group_example, track_real_time=False)
    check(handle.port_name == PORT, f"the example group is on {handle.port_name}, not {PORT}")
    ports = [(port.name, port.description) for port in vela.VelaSerialHub.list_vela_ports()]
    check(PORT in [name for name, _ in ports], f"{PORT} is not among the listed ports {ports}")
    return handle.sim_instance, ports


def connect_and_scan():
    hub = vela.VelaSerialHub(PORT)
    check(hub.connect(), "the hub did not connect to the gateway")
    gateway = hub.get_connected_app_info()
    check(gateway.app_type() == "vela_gateway", f"the port answers as {gateway.app_type()}")
    nodes = hub.scan_vela_can(with_name=True, with_version=True)
    check(len(nodes) == 2, f"the scan found {len(nodes)} nodes instead of 2")
    return hub, gateway, nodes


def configure(client, folder):
    """Pulls the configuration, lowers the phase current limit a little, pushes and stores it,
    then saves it to YAML, loads it back and saves it again: both files hold the same text."""
    configuration = client.pull_configuration()
    # Each model has its own limit: one above what the drive stands makes an over-current fault.
    max_current = vela.amperes(round(float(configuration.phase_current_max) - 1.234567, 6))
    configuration.phase_current_max = max_current
    client.push_configuration(configuration, store_it=True)
    stored = client.pull_configuration(stored=True)
    check(stored.phase_current_max == max_current,
          f"the stored phase_current_max is {stored.phase_current_max}, not {max_current}")
    first = folder / f"{client.get_name()}.yaml"
    again = folder / f"{client.get_name()}_again.yaml"
    vela.save_configuration_to_file(stored, str(first))
    # Unit values keep six decimals in YAML: what is loaded back is the stored configuration
    # rounded to them, and it saves to the very same text.
    loaded = vela.load_configuration_from_file(str(first))
    check(loaded.phase_current_max == max_current, "the loaded phase_current_max differs")
    vela.save_configuration_to_file(loaded, str(again))
    text = first.read_text()
    check(text == again.read_text(), "saving the loaded configuration again gives another text")
    line = next((line.strip() for line in text.splitlines() if line.strip().startswith("phase_current_max:")), "")
    check(line == f"phase_current_max: {float(max_current):.6f} A", f"the YAML line {line!r} does not keep six decimals")
    return first, line


def follow_state_feed(simulation, clients, seconds, rows):
    """Reads the clients' latest fed states at even steps of the simulation's time."""
    for client in clients:
        check(client.configure_state_feed(vela.hertz(50.0)), "the state feed was not configured")
    table = []
    start = simulation.simulated_time()
    for row in range(1, rows + 1):
        # Held at the row's own time while it is read: running free, the simulation would run on
        # until this thread wakes and reads its clock, by as much as the machine lets it lag.
        elapsed = (simulation.simulated_time() - start).total_seconds()
        simulation.run_for_time(timedelta(seconds=max(seconds * row / rows - elapsed, 0.0)))
        elapsed = (simulation.simulated_time() - start).total_seconds()
        table.append((elapsed, [client.get_latest_state() for client in clients]))
    simulation.wait_time(timedelta(0))  # runs free again
    for client in clients:
        client.stop_state_feed()
    return table


def summarise_samples(samples):
    def span(name):
        values = [float(getattr(sample, name)) for sample in samples]
        return min(values), max(values)
    return {name: span(name) for name in ("motor_current", "phase_voltage_U", "e_angle")}


def build_update_package(folder, device_version, payload):
    """An update package for the device, built as the kit's boot link reads one: a 40-byte header
    (valid word 0, data offset and size, the data's CRC-32, compatibility and platform codes),
    then the data. Its file name carries the software and platform of the device's version
    with a newer version number."""
    software, version, platform = device_version.split("|")[0].split("-", 2)
    major, minor, patch = version.split(".")
    name = f"{software}-{major}.{minor}.{int(patch) + 1}-{platform}.update"
    stm32h72x_code = 0x483
    header = struct.pack("<10I", 0, 40, 0, len(payload), 0, zlib.crc32(payload), 0, stm32h72x_code, 0, 0)
    path = folder / name
    path.write_bytes(header + payload)
    return path


def main():
    vela.clear_mock_devices()
    with tempfile.TemporaryDirectory(prefix="vela_tour_") as temporary:
        folder = pathlib.Path(temporary)

        with step(1, "register the example simulated devices and list the ports"):
            group, ports = register_the_simulated_devices()
        for name, description in ports:
            show(f"port {name}: {description}")
        show(f"simulations: {group.name} with {', '.join(sim.name for sim in group.mock_mc_sims)}")

        with step(2, "connect a serial hub to the gateway and scan the CAN bus"):
            hub, gateway, nodes = connect_and_scan()
        show(f"gateway: {gateway.name()} {gateway.app_version()}")
        for node in nodes:
            show(f"node {node.id[0]}: {node.name} {node.version.app_version()}")

        with step(3, "connect a client per actuator, configure each and save it to YAML"):
            clients = []
            for node in nodes:
                client = vela.VelaClientCpp(hub, node.id[0])
                check(client.connect(), f"the client of node {node.id[0]} did not connect")
                check(client.pull_name() == node.name, f"node {node.id[0]} is not {node.name}")
                clients.append(client)
            saved = [configure(client, folder) for client in clients]
        for client, (path, line) in zip(clients, saved):
            show(f"{client.get_name()}: stored and saved {path.name} ({line})")

        with step(4, "command a speed and a position, and follow the state feed for a simulated second"):
            speeder, positioner = clients
            check(speeder.command_speed(vela.revolutions_per_minute(600.0), 0.1), "the speed command was refused")
            check(positioner.command_position(vela.degrees(90.0), 0.1), "the position command was refused")
            table = follow_state_feed(group, clients, 1.0, 5)
            speeds = [float(fast.speed) for _, (fast, _) in table]
            positions = [float(placed.position) for _, (_, placed) in table]
            check(speeds == sorted(speeds) and speeds[-1] > 300.0,
                  f"{speeder.get_name()} does not speed up towards 600 rpm: {speeds}")
            check(positions == sorted(positions) and 30.0 < positions[-1] < 95.0,
                  f"{positioner.get_name()} does not move towards 90 deg: {positions}")
        show(f"{'':6} {speeder.get_name():>26} {positioner.get_name():>26}")
        show(f"{'t (s)':>6} {'speed (rpm)':>12} {'input (A)':>13} {'position (deg)':>15} {'input (A)':>10}")
        for elapsed, (fast, placed) in table:
            show(f"{elapsed:6.2f} {float(fast.speed):12.1f} {float(fast.input_current):13.3f} "
                 f"{float(placed.position):15.2f} {float(placed.input_current):10.3f}")

        with step(5, "collect samples from the turning actuator"):
            samples = speeder.collect_samples(200)
            check(len(samples) == 200, f"{len(samples)} samples came instead of 200")
            ranges = summarise_samples(samples)
            check(ranges["e_angle"][1] > ranges["e_angle"][0], "the electrical angle stands still")
        show(f"{len(samples)} samples")
        for name, (low, high) in ranges.items():
            show(f"{name}: {low:.3f} to {high:.3f}")

        with step(6, "send a console command, then lower a supply below its minimum"):
            answer = speeder.send_ascii_command("help", 1.0)
            check(answer and answer[0] == "Valid commands are:", f"the console answered {answer[:2]}")
            faults = []
            fired = threading.Event()

            # The client calls it for every fed state too, with NoFault while all is well.
            def on_fault(fault):
                if fault != vela.FaultType.NoFault:
                    faults.append(fault)
                    fired.set()

            speeder.set_on_fault_callback(on_fault)
            group.mock_mc_sims[0].env_inputs.v_supply = vela.volts(5.0)
            check(fired.wait(30.0), "no fault reached the callback")
            check(faults[0] == vela.FaultType.UnderVoltage, f"the callback got {faults[0]}, not UnderVoltage")
            speeder.set_on_fault_callback(None)
        show(f"console 'help': {answer[0]} {' '.join(answer[1::2][:6])} ...")
        show(f"fault callback of {speeder.get_name()}: {faults[0]}")

        with step(7, f"update the firmware of {positioner.get_name()} from an update package"):
            package = build_update_package(folder, positioner.get_connected_version(), bytes(range(256)) * 20)
            # The simulated actuator has no bootloader: it stages the package, and installing it
            # is left out.
            check(positioner.update_firmware(str(package), False, False, False), "the upload failed")
            check(positioner.pull_name() == "actuator_2", "the actuator no longer answers after the upload")
        show(f"staged {package.name} ({package.stat().st_size} bytes)")

        with step(8, "disconnect everything"):
            # A client shares its hub's connection: closing the hub disconnects both clients.
            hub.disconnect(True)
            check(not any(client.is_connected() for client in clients), "a client is still connected")
            check(not vela.get_mock_device(PORT).in_use, f"{PORT} is still in use")
            vela.clear_mock_devices()
            check(vela.list_mock_ports() == [], "mock ports are still registered")
        show("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
