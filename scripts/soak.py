"""Soak run: a simulated gateway with four motor controllers behind a mock port, in simulated
time. One client per controller streams the state feed and, at random simulated intervals,
polls the state, sends console commands, pushes configuration values and pushes whole
configurations (each a 487-byte packet the gateway forwards over CAN while the other clients'
requests keep arriving), for the given simulated duration. At the end every request must have
been answered correctly, the link counters of the host and of every device (its CAN adapter's included) must show no lost or
refused packet, the host must have read at least nine tenths of the fed states besides the
replies, and the process's resident memory must not have grown after warm-up beyond the
allowed margin.

    python3 scripts/soak.py --duration 3600     # simulated seconds
"""
import argparse
import datetime
import random
import sys
import threading
import time

import _vela_pybind as v

PORT = "COM_SOAK"
GROUP = PORT + "=VELA_GW:gateway+" + "+".join(f"VELA_K_330:actuator_{n}" for n in range(1, 5))
NODES = (2, 3, 4, 5)


def resident_kib():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def stats_text(stats):
    return (f"rx {stats.num_rx_packets} tx {stats.num_tx_packets} invalid {stats.invalid_count} "
            f"out_of_space {stats.num_out_of_space} resets_on_timeout {getattr(stats, 'num_resets_on_timeout:')}")


def stats_faults(stats):
    return stats.invalid_count + stats.num_out_of_space + getattr(stats, "num_resets_on_timeout:")


class Worker(threading.Thread):
    """One client's traffic; every request and its check counts in `requests` or `failures`."""

    def __init__(self, hub, group, node, seed, end_time, feed_hz):
        super().__init__(name=f"node{node}")
        self.client = v.VelaClientCpp(hub, node)
        self.group = group
        self.node = node
        self.random = random.Random(seed)
        self.end_time = end_time
        self.feed_hz = feed_hz
        self.requests = {"poll": 0, "console": 0, "push": 0, "configure": 0}
        self.failures = []
        self.feed_gaps = 0
        self.feed_seconds = 0.0  # simulated time known to lie inside this client's feed

    def fail(self, text):
        self.failures.append(f"node {self.node} at {self.group.simulated_time()}: {text}")

    def run(self):
        try:
            if not self.client.connect():
                self.fail("connect refused")
                return
            feeding = self.client.configure_state_feed(v.hertz(self.feed_hz))
            if not feeding:
                self.fail("state feed refused")
            # Read after the feed started and before it stops: the simulation runs freely, and a
            # thread held up on a loaded machine starts and stops its feed at any simulated time.
            feed_began = self.group.simulated_time()
            while self.group.simulated_time() < self.end_time:
                self.group.sim_sleep_for(self.random.uniform(0.01, 0.5))
                self.one_request()
            if feeding:
                self.feed_seconds = (self.group.simulated_time() - feed_began).total_seconds()
            self.client.stop_state_feed()
        except Exception as error:  # a request that raised is a request not answered
            self.fail(f"{type(error).__name__}: {error}")

    def one_request(self):
        action = self.random.choices(("poll", "console", "push", "configure"), weights=(4, 2, 2, 8))[0]
        self.requests[action] += 1
        if action == "poll":
            state = self.client.pull_state()
            if state.fault != v.FaultType.NoFault:
                self.fail(f"state fault {state.fault}")
            if not self.client.is_state_feed_active():
                # The simulation runs freely: a host thread held up on a loaded machine reads the
                # feed late. A gap counts; a feed that does not resume fails.
                self.feed_gaps += 1
                self.group.sim_sleep_for(0.5)
                if not self.client.is_state_feed_active():
                    self.fail("state feed stopped")
        elif action == "console":
            token = f"soak{self.node}x{self.requests['console']}"
            answer = self.client.send_ascii_command(f"echo {token}", 1.0)
            if not any(token in text for text in answer):
                self.fail(f"console answered {answer!r} to echo {token}")
        elif action == "configure":
            conf = self.client.pull_configuration()
            conf.phase_current_max = v.amperes(round(self.random.uniform(3.0, 6.0), 2))
            # Returns None: a refusal shows in the pull that follows.
            self.client.push_configuration(conf, store_it=False)
            pulled = self.client.pull_configuration()
            if pulled != conf:
                self.fail(f"pushed a configuration with phase_current_max {conf.phase_current_max}, "
                          f"pulled one with {pulled.phase_current_max}")
        else:
            current = round(self.random.uniform(3.0, 6.0), 2)
            if not self.client.push_max_current(v.amperes(current)):
                self.fail("push_max_current refused")
            pulled = self.client.pull_max_current()
            if abs(float(pulled) - current) > 1e-3:
                self.fail(f"pushed {current} A, pulled {pulled}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=3600.0, help="simulated seconds (default 3600)")
    parser.add_argument("--warmup", type=float, default=None,
                        help="simulated seconds before the first memory figure (default a tenth, at most 60)")
    parser.add_argument("--seed", type=int, default=44)
    parser.add_argument("--feed-hz", type=float, default=20.0)
    parser.add_argument("--rss-growth-kib", type=int, default=8192,
                        help="allowed growth of resident memory after warm-up")
    parser.add_argument("--progress", type=float, default=60.0, help="simulated seconds between progress lines")
    args = parser.parse_args()
    warmup = args.warmup if args.warmup is not None else min(60.0, args.duration / 10)

    v.clear_mock_devices()
    group = v.register_mock_device(GROUP, track_real_time=False).sim_instance
    hub = v.VelaSerialHub(PORT)
    if not hub.connect():
        print("FAIL: the hub did not connect", flush=True)
        return 1
    start_sim = group.simulated_time().total_seconds()
    start_wall = time.monotonic()
    end_time = group.simulated_time() + datetime.timedelta(seconds=args.duration)
    workers = [Worker(hub, group, node, args.seed * 100 + node, end_time, args.feed_hz) for node in NODES]
    for worker in workers:
        worker.start()

    warm_rss = None
    next_progress = args.progress
    while any(worker.is_alive() for worker in workers):
        time.sleep(0.5)
        elapsed = group.simulated_time().total_seconds() - start_sim
        if warm_rss is None and elapsed >= warmup:
            warm_rss = resident_kib()
            print(f"warm-up done at {elapsed:.1f} s simulated: RSS {warm_rss} KiB", flush=True)
        if elapsed >= next_progress:
            next_progress += args.progress
            done = sum(sum(w.requests.values()) for w in workers)
            print(f"{elapsed:.0f} s simulated, {time.monotonic() - start_wall:.0f} s wall, {done} requests, "
                  f"RSS {resident_kib()} KiB", flush=True)
    if warm_rss is None:
        warm_rss = resident_kib()
    end_rss = resident_kib()

    # Let the last feed packets drain before the counters are compared.
    group.sim_sleep_for(0.2)
    simulated = group.simulated_time().total_seconds() - start_sim
    wall = time.monotonic() - start_wall
    failures = [failure for worker in workers for failure in worker.failures]
    requests = {key: sum(w.requests[key] for w in workers) for key in ("poll", "console", "push", "configure")}

    host = hub.get_rx_tx_stats()
    devices = [("gateway", group)] + [(f"node {n}", mc) for n, mc in zip(NODES, group.mock_mc_sims)]
    print(f"simulated {simulated:.1f} s in {wall:.1f} s wall; requests {requests} "
          f"(total {sum(requests.values())})")
    print(f"state feed gaps seen by polls: {sum(worker.feed_gaps for worker in workers)}")
    print(f"host link: {stats_text(host)}")
    if stats_faults(host):
        failures.append("host link counters show lost or refused packets")
    gateway_sent = group.link_stats().num_rx_packets  # what the gateway's firmware put on USB
    if host.num_rx_packets != gateway_sent:
        failures.append(f"the host read {host.num_rx_packets} packets, the gateway sent {gateway_sent}")
    # The feed runs a little slower than asked (each upload's own time adds to its period) and
    # pauses around each push; the replies come on top of it: a poll and an echo one packet at
    # least, a push and its pull two, a configuration's pull, push and pull three.
    fed_at_least = int(sum(worker.feed_seconds for worker in workers) * args.feed_hz * 0.9)
    replies_at_least = requests["poll"] + requests["console"] + 2 * requests["push"] + 3 * requests["configure"]
    print(f"packets due at least: fed {fed_at_least}, replies {replies_at_least}")
    if host.num_rx_packets < fed_at_least + replies_at_least:
        failures.append(f"{host.num_rx_packets} packets read, fewer than the feeds ({fed_at_least}) "
                        f"and the replies ({replies_at_least}) alone")
    for name, device in devices:
        print(f"{name} link: {stats_text(device.link_stats())}")
        try:
            device.validate_comm_stats()
        except Exception as error:  # its text ends with the counter's line, after the trace
            failures.append(f"{name} link check: {str(error).strip().splitlines()[-1].strip()}")
    print(f"RSS at warm-up {warm_rss} KiB, at end {end_rss} KiB, growth {end_rss - warm_rss} KiB")
    if end_rss - warm_rss > args.rss_growth_kib:
        failures.append(f"resident memory grew by {end_rss - warm_rss} KiB after warm-up")

    hub.disconnect(True)
    v.clear_mock_devices()
    for failure in failures[:20]:
        print("FAIL:", failure)
    print("FAIL" if failures else "PASS", f"({len(failures)} failures)", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
