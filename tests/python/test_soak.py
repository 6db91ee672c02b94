"""A few simulated seconds of the soak program (scripts/soak.py): a gateway with four motor
controllers under streaming, polling, console and configuration traffic from four clients.
It runs in its own process, since it owns the mock port registry while it runs."""
import pathlib
import re
import subprocess
import sys

from fresh_interpreter import environment

SOAK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "soak.py"


def run_soak(*arguments):
    return subprocess.run([sys.executable, str(SOAK), *arguments], env=environment(), capture_output=True,
                          encoding="utf-8", timeout=300, check=False)


def test_a_short_soak_answers_every_request_and_loses_no_packet():
    result = run_soak("--duration", "4", "--warmup", "1")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.rstrip().endswith("PASS (0 failures)")
    requests = re.search(r"\(total (\d+)\)", result.stdout)
    assert requests and int(requests.group(1)) > 20
    host = re.search(r"host link: rx (\d+) tx (\d+) invalid 0 out_of_space 0 resets_on_timeout 0", result.stdout)
    assert host and int(host.group(1)) > 4 * 20 * 3
    gateway = re.search(r"gateway link: rx (\d+) ", result.stdout)
    assert gateway and gateway.group(1) == host.group(1)
    assert re.search(r"RSS at warm-up \d+ KiB, at end \d+ KiB", result.stdout)

