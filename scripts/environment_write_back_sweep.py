#!/usr/bin/env python3
"""Values written back through env_inputs while simulated actuators run free, as a user's script
writes them: each member's values of both signs given to a K_330 alone or behind a gateway, while
it rests or turns or just as it reboots, or to a K_330 simulation of its own while its firmware
starts, then its good value written back in one of three ways: in the statement after another
member's bad value was written back (a pair), in 200 quick flips of the value and the good one, or
in 20 flips a simulated 5 ms apart. Then a speed command; while a real fault holds it off (a
winding the value heated, a current spike) it is sent again until the fault has cleared.

    PYTHONPATH=build/release/python python3 scripts/environment_write_back_sweep.py [shard] [shards] [befores]

befores: a comma-separated choice of resting, turning, during init, during a reboot (default: all).

Prints one tab-separated line per row (member, value, way, before, placement, outcome, rpm, faults
seen, simulated seconds until the output turned by the command); a row "turns", was "refused" when
given; a row "held" (at rest) or "off speed" has every member good and an output that does not
turn by the command within 150 simulated s."""
import contextlib
import gc
import math
import sys
import threading

import _vela_pybind as v

PORT = "COM_SWEEP"
PLACEMENTS = {"lone": (f"{PORT}=VELA_K_330:a", None), "group": (f"{PORT}=VELA_GW:gw+VELA_K_330:a2+VELA_K_110:a3", 2)}
BEFORES = ["resting", "turning", "during init", "during a reboot"]
# Only a simulation of its own is reached before its firmware has started: a mock port's device
# has started by the time it is registered.
OWN = "own simulation"
MEMBERS = ["v_supply", "inertia", "external_load", "brake_torque", "stiction_torque", "friction", "ambient_temp",
           "mcu_temp"]
VALUES = [sign * magnitude for magnitude in (1e-3, 1e3, 1e4, 1e6, 1e30, 3.4e38) for sign in (1, -1)]
# The partner of a pair: a bad value of another member, written back first.
PARTNER = {"external_load": ("inertia", 1e-3)}
PARTNER_DEFAULT = ("external_load", -1e30)
COMMANDED_RPM = 300.0
SETTLE_S = 0.3
FAULT_BOUND_S = 150.0


def unit(record, member, value):
    return type(getattr(record, member))(value)


@contextlib.contextmanager
def actuator_at(placement):
    spec, node = PLACEMENTS[placement]
    v.clear_mock_devices()
    v.register_mock_device(spec, track_real_time=False)
    hub = v.VelaSerialHub(PORT)
    assert hub.connect()
    try:
        device = v.get_mock_device(PORT).sim_instance
        actuator = v.get_mock_actuator(PORT) if node is None else device.mock_mc_sims[0]
        client = v.VelaClientCpp(hub) if node is None else v.VelaClientCpp(hub, node)
        assert client.connect()
        hub.set_auto_heartbeat(False)
        conf = client.pull_configuration()
        conf.heartbeat_timeout = type(conf.heartbeat_timeout)(0.0)
        # Stored: the rows that reboot the actuator keep the watch off after the restart.
        client.push_configuration(conf, True)
        yield device, actuator, client
    finally:
        hub.disconnect(True)
        v.clear_mock_devices()
        gc.collect()


@contextlib.contextmanager
def starting_simulation():
    """A K_330 simulation whose firmware is starting, running free."""
    sim = v.VelaMCSim("m", v.VelaModel.VELA_K_330)
    try:
        sim.init(False)
        sim.wait_time(0.001)
        yield sim
    finally:
        sim.run_for_time(0.001)
        del sim
        gc.collect()


class OwnSimulationClient:
    """What the rows use of a client, for a simulation of its own: the speed command, and the
    output's speed over the samples its phase currents give."""
    SAMPLES = 1000

    def __init__(self, sim):
        self.sim = sim
        conf = sim.get_configuration()
        conf.heartbeat_timeout = type(conf.heartbeat_timeout)(0.0)
        sim.set_configuration(conf, False)

    def command_speed(self, speed, _timeout):
        self.sim.set_speed(speed)
        return True

    def pull_state(self):
        self.sim.start_sampling(self.SAMPLES)
        start = self.sim.simulated_time()
        while len(self.sim.sampled_currents) < self.SAMPLES and (self.sim.simulated_time() - start).total_seconds() < 1:
            self.sim.sleep_for(0.01)
        hardware = self.sim.initial_sim_state.hardware
        electrical, previous = 0.0, None
        for a, b, c in self.sim.sampled_currents:
            angle = math.atan2(b - c, math.sqrt(3.0) * a)
            if previous is not None:
                electrical += math.remainder(angle - previous, math.tau)
            previous = angle
        seconds = len(self.sim.sampled_currents) / 30000.0
        rpm = electrical / math.tau / hardware.pole_pairs / hardware.gear_ratio / seconds * 60.0 if seconds else 0.0
        faults = self.sim.get_sampled_faults()
        return type("state", (), {"speed": rpm, "fault": faults[-1].fault if faults else v.FaultType.NoFault})


def speed_command_taken(client):
    try:
        return client.command_speed(v.revolutions_per_minute(COMMANDED_RPM), 0.1)
    except v.TimeoutException:
        return False


def turns(rpm):
    return 0.1 * COMMANDED_RPM < rpm < 1.5 * COMMANDED_RPM


def write_back(way, device, env, member, value, good):
    bad = unit(env, member, value)
    if way == "pair":
        partner, partner_value = PARTNER.get(member, PARTNER_DEFAULT)
        partner_good = getattr(env, partner)
        setattr(env, partner, unit(env, partner, partner_value))
        setattr(env, member, bad)
        device.sleep_for(0.1)
        setattr(env, partner, partner_good)
        setattr(env, member, good)
        return
    setattr(env, member, bad)
    flips, pause = (200, 0.0) if way == "quick flips" else (20, 0.005)
    for _ in range(flips):
        setattr(env, member, bad)
        if pause:
            device.sleep_for(pause)
        setattr(env, member, good)
        if pause:
            device.sleep_for(pause)


@contextlib.contextmanager
def bench(placement):
    """device (whose sleeps pass simulated time), actuator, client."""
    if placement != OWN:
        with actuator_at(placement) as bench:
            yield bench
        return
    with starting_simulation() as sim:
        yield sim, sim, None


def reboot_while_stepping(device, client):
    """client.reboot(), which asks the node where it comes back before its request leaves: the
    simulation steps a millisecond at a time until the request has left (a simulated second at
    most), then stands still."""
    errors = []

    def reboot():
        try:
            client.reboot()
        except RuntimeError as error:
            errors.append(error)

    rebooting = threading.Thread(target=reboot)
    rebooting.start()
    for _ in range(1000):
        if not rebooting.is_alive():
            break
        device.run_for_time(0.001)
    rebooting.join()
    if errors:
        raise errors[0]


def run_row(member, value, way, before, placement):
    with bench(placement) as (device, actuator, client):
        env = actuator.env_inputs
        if before == "turning":
            assert speed_command_taken(client)
            device.sleep_for(0.1)
        good = getattr(env, member)
        try:
            if before == "during a reboot":
                # The first value lands as the reboot starts, with the simulation standing still.
                device.run_for_time(0.001)
                reboot_while_stepping(device, client)
                setattr(env, member, unit(env, member, value))
                device.wait_time(0.001)
            write_back(way, device, env, member, value, good)
        except RuntimeError:
            return "refused", 0.0, "", 0.0
        if client is None:
            device.sleep_for(0.2)  # past the firmware's start
            client = OwnSimulationClient(device)
        # Until the output turns by the command, or the bound: a fault (a winding the value heated,
        # a current spike) holds the command off, or a warm winding derates it, meanwhile.
        waited = 0.0
        faults = set()
        while True:
            speed_command_taken(client)
            device.sleep_for(SETTLE_S)
            state = client.pull_state()
            rpm = float(state.speed)
            if state.fault != v.FaultType.NoFault:
                faults.add(str(state.fault).split(".")[-1])
            if turns(rpm) or waited >= FAULT_BOUND_S:
                break
            waited += SETTLE_S
        outcome = "turns" if turns(rpm) else "held" if abs(rpm) <= 0.1 * COMMANDED_RPM else "off speed"
        return outcome, rpm, "+".join(sorted(faults)), waited


def main():
    shard = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    shards = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    befores = sys.argv[3].split(",") if len(sys.argv) > 3 else BEFORES
    rows = [(m, x, w, b, p) for m in MEMBERS for x in VALUES for w in ("pair", "quick flips", "slow flips")
            for b in befores for p in ([OWN] if b == "during init" else PLACEMENTS)]
    for index, row in enumerate(rows):
        if index % shards != shard:
            continue
        outcome, rpm, faults, waited = run_row(*row)
        print("\t".join(str(part) for part in (*row, outcome, f"{rpm:.1f}", faults, f"{waited:.1f}")), flush=True)


if __name__ == "__main__":
    main()
