"""The set-up script, with the package manager, sudo and the user id replaced by stand-ins.

The stand-in apt-get meets held locks as the real one does: it waits for the dpkg lock only when
it is given DPkg::Lock::Timeout, and for that many seconds, repeating its waiting line meanwhile;
it never waits for the package lists' lock, whose `update` fails at once naming its holder."""
import os
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from waits import eventually

SETUP = Path(__file__).resolve().parents[2] / "scripts" / "setup.sh"
PACKAGES = ["cmake", "ninja-build", "ccache", "g++", "git", "pkg-config", "libfmt-dev",
            "libcxx-serial-dev", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"]
WAITING = ("Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. "
           "It is held by process 4242 (unattended-upgr)...")

STAND_INS = {
    "dpkg-query": """
        pkg = sys.argv[-1]
        if (state / "installed" / pkg).exists():
            print("install ok installed", end="")
        else:
            sys.exit(1)
        """,
    "apt-get": """
        with open(state / "apt.log", "a") as log:
            print(os.environ.get("FAKE_CALLER", "?"), *sys.argv[1:], file=log)
        timeout = next((int(a.split("=", 1)[1]) for a in sys.argv
                        if a.startswith("DPkg::Lock::Timeout=")), None)
        if "update" in sys.argv and (state / "lists_holder").exists():
            print("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4243 (apt-get)",
                  "E: Unable to lock directory /var/lib/apt/lists/", sep="\\n", file=sys.stderr)
            sys.exit(100)
        holder = state / "lock_holder"
        if holder.exists():
            if timeout is None:
                print("E: Could not get lock /var/lib/dpkg/lock-frontend. "
                      "It is held by process 4242 (unattended-upgr)", file=sys.stderr)
                sys.exit(100)
            print(WAITING, WAITING, WAITING, sep="\\n", flush=True)
            end = time.monotonic() + timeout
            while holder.exists() and time.monotonic() < end:
                print(WAITING, flush=True)
                time.sleep(0.05)
            if holder.exists():
                print("E: Unable to acquire the dpkg frontend lock "
                      "(/var/lib/dpkg/lock-frontend), is another process using it?", file=sys.stderr)
                sys.exit(100)
        if "install" in sys.argv:
            (state / "installing").touch()
            while (state / "gate").exists():
                time.sleep(0.01)
            for pkg in sys.argv[sys.argv.index("--no-install-recommends") + 1:]:
                (state / "installed" / pkg).touch()
                print("Setting up", pkg)
        """,
    "sudo": """
        with open(state / "sudo.log", "a") as log:
            print(*sys.argv[1:], file=log)
        if sys.argv[1] != "-n":
            sys.exit("sudo stand-in: a password would be asked")
        os.execvp(sys.argv[2], sys.argv[2:])
        """,
    "id": """
        if sys.argv[1:] == ["-u"] and "FAKE_UID" in os.environ:
            print(os.environ["FAKE_UID"])
        else:
            os.execv("/usr/bin/id", sys.argv)
        """,
}


@pytest.fixture
def machine(tmp_path):
    """A stand-in package manager over a state folder (a path with a space), nothing installed."""
    state = tmp_path / "machine state"
    (state / "installed").mkdir(parents=True)
    (state / "lock dir").mkdir()
    bin_dir = tmp_path / "stand ins"
    bin_dir.mkdir()
    for name, body in STAND_INS.items():
        script = bin_dir / name
        script.write_text(f"#!{sys.executable}\n" + textwrap.dedent(f"""\
            import os, sys, time
            from pathlib import Path
            state = Path({str(state)!r})
            WAITING = {WAITING!r}
            """) + textwrap.dedent(body))
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
               VELA_SETUP_LOCK_DIR=str(state / "lock dir"))
    return state, env


def start_setup(env, **extra):
    return subprocess.Popen(["bash", str(SETUP)], env=dict(env, **extra), text=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# Bounds only a set-up that hangs: one starved of the processor (the lowest priority beside busy
# loops) runs its dozens of stand-in processes for many minutes.
PATIENCE = 1800


def finish(process, limit=PATIENCE):
    out, err = process.communicate(timeout=limit)
    return process.returncode, out, err


def apt_calls(state):
    log = state / "apt.log"
    return log.read_text().splitlines() if log.exists() else []


def installed(state):
    return sorted(p.name for p in (state / "installed").iterdir())


def test_everything_installed_is_quiet_and_calls_no_package_manager(machine):
    state, env = machine
    for pkg in PACKAGES:
        (state / "installed" / pkg).touch()
    assert finish(start_setup(env)) == (0, "", "")
    assert apt_calls(state) == []


# Each lock the set-up may meet: the file that marks it held in the stand-in, the line that says
# once for whom the set-up waits, and the lock the last line names when the bound runs out.
LOCKS = {
    "dpkg": ("lock_holder",
             "setup: Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. "
             "It is held by process 4242 (unattended-upgr); waiting up to {bound} s",
             "/var/lib/dpkg/lock-frontend"),
    "package lists": ("lists_holder",
                      "setup: apt-get update found /var/lib/apt/lists/lock held by process 4243 "
                      "(apt-get); waiting up to {bound} s for it",
                      "/var/lib/apt/lists/lock (held by process 4243 (apt-get))"),
}


@pytest.mark.parametrize("lock", LOCKS)
def test_a_held_lock_is_waited_for_and_told_once(machine, lock):
    state, env = machine
    marker, told, _ = LOCKS[lock]
    (state / marker).touch()
    process = start_setup(env)
    first_lines = []
    while not any(line.startswith("setup: ") and "wait" in line for line in first_lines):
        line = process.stdout.readline()
        assert line, f"the set-up ended without waiting: {first_lines} {process.stderr.read()}"
        first_lines.append(line)
    (state / marker).unlink()
    code, out, err = finish(process)
    lines = first_lines + out.splitlines(keepends=True)

    assert code == 0, err
    assert installed(state) == sorted(PACKAGES)
    assert [line for line in lines if "wait" in line.lower()] == [told.format(bound=300) + "\n"]
    assert all("DPkg::Lock::Timeout=" in call for call in apt_calls(state))
    assert "DPkg::Lock::Timeout=300" in apt_calls(state)[0]


@pytest.mark.parametrize("lock", LOCKS)
def test_a_lock_held_past_the_bound_ends_with_a_clear_message(machine, lock):
    state, env = machine
    marker, told, named = LOCKS[lock]
    (state / marker).touch()
    started = time.monotonic()
    code, out, err = finish(start_setup(env, VELA_SETUP_LOCK_WAIT="1"))

    assert code == 100
    assert time.monotonic() - started >= 1, "the set-up gave up before its bound"
    waits = [line for line in out.splitlines() if "wait" in line.lower()]
    # apt-get itself waits for the dpkg lock and says so; a set-up starved of the processor may
    # pass its bound before its first try at the lists' lock ends, and then it waits for nothing
    # and says nothing of a wait.
    assert waits == [told.format(bound=1)] or (lock == "package lists" and waits == [])
    assert (f"setup: apt-get update could not get {named} within 1 s: "
            "let that program finish, then run this command again") in err.splitlines()
    assert installed(state) == []


def test_a_bound_that_is_no_number_is_refused(machine):
    state, env = machine
    code, out, err = finish(start_setup(env, VELA_SETUP_LOCK_WAIT="5m"))
    assert code == 1
    assert "setup: VELA_SETUP_LOCK_WAIT is a whole number of seconds, not '5m'" in err
    assert apt_calls(state) == []


def test_two_setups_at_once_install_each_package_once(machine):
    state, env = machine
    (state / "gate").touch()
    first = start_setup(env, FAKE_CALLER="first")
    assert eventually(lambda: (state / "installing").exists(), limit=PATIENCE), \
        "the first set-up never reached its install"
    second = start_setup(env, FAKE_CALLER="second")
    told = second.stdout.readline()
    (state / "gate").unlink()
    first_code, _, first_err = finish(first)
    second_code, second_out, second_err = finish(second)

    assert (first_code, second_code) == (0, 0), first_err + second_err
    assert [call.split()[0] for call in apt_calls(state)] == ["first", "first"]
    assert told.startswith("setup: waiting up to 300 s for another set-up of the kit (process ")
    assert installed(state) == sorted(PACKAGES)


def test_a_user_other_than_root_installs_through_sudo_without_a_password(machine):
    state, env = machine
    code, _, err = finish(start_setup(env, FAKE_UID="1000"))
    assert code == 0, err
    sudo_calls = (state / "sudo.log").read_text().splitlines()
    assert len(sudo_calls) == 2 and all(call.split()[0] == "-n" for call in sudo_calls)
    assert installed(state) == sorted(PACKAGES)
