"""The set-up script, with the package manager, sudo and the user id replaced by stand-ins.

The stand-in apt-get meets held locks as the real one does: it waits for the dpkg lock only when
it is given DPkg::Lock::Timeout, and for that many seconds, repeating its waiting line meanwhile;
it never waits for the package lists' lock, whose `update` fails at once naming its holder. It
speaks the language its environment asks for, as gettext picks it, English or German."""
import os
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import NamedTuple

import pytest

from stepped_wall_clock import SteppedWallClock
from waits import eventually

SETUP = Path(__file__).resolve().parents[2] / "scripts" / "setup.sh"
PACKAGES = ["cmake", "ninja-build", "ccache", "g++", "git", "pkg-config", "libfmt-dev",
            "libcxx-serial-dev", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"]
# The texts of apt's German catalogue (libapt-pkg6.0.mo, apt 2.6) for the lines the stand-in says:
# python3 -c "import gettext; print(gettext.GNUTranslations(open(
#   '/usr/share/locale/de/LC_MESSAGES/libapt-pkg6.0.mo', 'rb'))._catalog)"
GERMAN = {
    "Could not get lock %s. It is held by process %d (%s)":
        "Sperre %s konnte nicht erlangt werden. Sie wird von Prozess %d (%s) gehalten.",
    "Unable to lock directory %s": "Das Verzeichnis %s kann nicht gesperrt werden.",
    "Waiting for cache lock: %s": "Warten auf Sperre für Zwischenspeicher: %s",
    "Unable to acquire the dpkg frontend lock (%s), is another process using it?":
        "Erlangen der Sperre für die Dpkg-Oberfläche (%s) nicht möglich; "
        "wird sie von einem anderen Prozess verwendet?",
}

STAND_INS = {
    "dpkg-query": """
        pkg = sys.argv[-1]
        if (state / "installed" / pkg).exists():
            print("install ok installed", end="")
        else:
            sys.exit(1)
        """,
    "apt-get": """
        def speaks_german():
            # As glibc's gettext: LC_ALL, LC_MESSAGES or LANG name the locale; LANGUAGE's first
            # choice goes before it, except in the C locale.
            locale = next((os.environ[name] for name in ("LC_ALL", "LC_MESSAGES", "LANG")
                           if os.environ.get(name)), "C")
            if locale in ("C", "POSIX"):
                return False
            return (os.environ.get("LANGUAGE") or locale).startswith("de")

        def _(text):
            return GERMAN[text] if speaks_german() else text

        def held(lock, process, name):
            return _("Could not get lock %s. It is held by process %d (%s)") % (lock, process, name)

        with open(state / "apt.log", "a") as log:
            print(os.environ.get("FAKE_CALLER", "?"), *sys.argv[1:], file=log)
        timeout = next((int(a.split("=", 1)[1]) for a in sys.argv
                        if a.startswith("DPkg::Lock::Timeout=")), None)
        if "update" in sys.argv and (state / "lists_holder").exists():
            while (state / "lists_gate").exists():
                time.sleep(0.01)
            print("E: " + held("/var/lib/apt/lists/lock", 4243, "apt-get"),
                  "E: " + _("Unable to lock directory %s") % "/var/lib/apt/lists/",
                  sep="\\n", file=sys.stderr)
            sys.exit(100)
        holder = state / "lock_holder"
        if holder.exists():
            dpkg_held = held("/var/lib/dpkg/lock-frontend", 4242, "unattended-upgr")
            if timeout is None:
                print("E: " + dpkg_held, file=sys.stderr)
                sys.exit(100)
            waiting = _("Waiting for cache lock: %s") % dpkg_held + "..."
            print(waiting, waiting, waiting, sep="\\n", flush=True)
            end = time.monotonic() + timeout
            while holder.exists() and time.monotonic() < end:
                print(waiting, flush=True)
                time.sleep(0.05)
            if holder.exists():
                print("E: " + _("Unable to acquire the dpkg frontend lock (%s), is another process using it?")
                      % "/var/lib/dpkg/lock-frontend", file=sys.stderr)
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
            GERMAN = {GERMAN!r}
            """) + textwrap.dedent(body), encoding="utf-8")
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
    # The language apt speaks is each test's choice (LANGUAGES), not the runner's.
    env = {name: value for name, value in os.environ.items()
           if name not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    env.update(PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", VELA_SETUP_LOCK_DIR=str(state / "lock dir"),
               LANG="C.UTF-8")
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


class Lock(NamedTuple):
    """A lock the set-up may meet."""
    marker: str  # the file that marks it held in the stand-in
    told: str  # the line that says once for whom the set-up waits
    named: str  # the lock the set-up's last line names when the bound runs out
    apt_says: str  # apt's own last line then, which the user sees too
    tries: int  # the fewest tries of apt-get update by then: apt waits for the dpkg lock itself


LOCKS = {
    "dpkg": Lock("lock_holder",
                 "setup: Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. "
                 "It is held by process 4242 (unattended-upgr); waiting up to {bound} s",
                 "/var/lib/dpkg/lock-frontend",
                 "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
                 "is another process using it?",
                 1),
    "package lists": Lock("lists_holder",
                          "setup: apt-get update found /var/lib/apt/lists/lock held by process 4243 "
                          "(apt-get); waiting up to {bound} s for it",
                          "/var/lib/apt/lists/lock (held by process 4243 (apt-get))",
                          "E: Unable to lock directory /var/lib/apt/lists/",
                          2),
}
# The user's locale, whose language apt speaks unless told otherwise.
LANGUAGES = {"English": {"LANG": "C.UTF-8"},
             "German": {"LANG": "de_DE.UTF-8", "LANGUAGE": "de_DE:de"}}


def gave_up_line(lock, bound):
    return (f"setup: apt-get update could not get {lock.named} within {bound} s: "
            "let that program finish, then run this command again")


def update_tries(state):
    return sum("update" in call.split() for call in apt_calls(state))


def waits_told(lines):
    return [line for line in lines if "wait" in line.lower()]


def lines_to_the_first_wait(process):
    """The set-up's lines up to the first that tells of a wait, or all it wrote if none does."""
    lines = []
    while not (lines and lines[-1].startswith("setup: ") and "wait" in lines[-1]):
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
    return lines


@pytest.mark.parametrize("language", LANGUAGES)
@pytest.mark.parametrize("lock", LOCKS)
def test_a_held_lock_is_waited_for_and_told_once(machine, lock, language):
    state, env = machine
    lock = LOCKS[lock]
    (state / lock.marker).touch()
    process = start_setup(env, **LANGUAGES[language])
    first_lines = lines_to_the_first_wait(process)
    assert first_lines and "wait" in first_lines[-1], \
        f"the set-up ended without waiting: {first_lines} {process.stderr.read()}"
    (state / lock.marker).unlink()
    code, out, err = finish(process)
    lines = first_lines + out.splitlines(keepends=True)

    assert code == 0, err
    assert installed(state) == sorted(PACKAGES)
    assert waits_told(lines) == [lock.told.format(bound=300) + "\n"]
    assert all("DPkg::Lock::Timeout=" in call for call in apt_calls(state))
    assert "DPkg::Lock::Timeout=300" in apt_calls(state)[0]


@pytest.mark.parametrize("language", LANGUAGES)
@pytest.mark.parametrize("lock", LOCKS)
def test_a_lock_held_past_the_bound_is_waited_for_then_named(machine, lock, language):
    state, env = machine
    lock = LOCKS[lock]
    (state / lock.marker).touch()
    started = time.monotonic()
    # However long a starved set-up's first try takes, it says that it waits and tries again
    # before it gives up.
    code, out, err = finish(start_setup(env, VELA_SETUP_LOCK_WAIT="1", **LANGUAGES[language]))

    assert code == 100, err
    assert time.monotonic() - started >= 1, "the set-up gave up before its bound"
    assert waits_told(out.splitlines()) == [lock.told.format(bound=1)]
    assert update_tries(state) >= lock.tries
    assert lock.apt_says in err.splitlines()
    assert gave_up_line(lock, 1) in err.splitlines()
    assert installed(state) == []


def start_with_a_first_try_held(state, env, **extra):
    """Starts a set-up that meets the package lists' lock, and returns once its first try began,
    after its bound started. The try fails only once the test let it go (let_the_first_try_go)."""
    (state / LOCKS["package lists"].marker).touch()
    (state / "lists_gate").touch()
    process = start_setup(env, **extra)
    assert eventually(lambda: update_tries(state) or process.poll() is not None, limit=PATIENCE), \
        "the set-up never tried apt-get update"
    return process


def let_the_first_try_go(state):
    (state / "lists_gate").unlink()


def test_a_first_try_that_outlasts_the_bound_is_still_waited_past(machine):
    state, env = machine
    lock, bound = LOCKS["package lists"], 1
    process = start_with_a_first_try_held(state, env, VELA_SETUP_LOCK_WAIT=str(bound))
    # As on a machine too starved to end its first try within the bound: a hundredth more for
    # the coarsest clock the set-up may read.
    time.sleep(bound + 0.01)
    let_the_first_try_go(state)
    code, out, err = finish(process)

    assert code == 100, err
    assert waits_told(out.splitlines()) == [lock.told.format(bound=bound)]
    assert update_tries(state) == 2
    assert gave_up_line(lock, bound) in err.splitlines()


@pytest.mark.parametrize("step", [-3600, 3600], ids=["back an hour", "on an hour"])
def test_a_wall_clock_step_moves_no_bound(machine, tmp_path, step):
    state, env = machine
    lock, bound = LOCKS["package lists"], 2
    clock = SteppedWallClock(tmp_path)
    started = time.monotonic()
    process = start_with_a_first_try_held(state, dict(env, **clock.env),
                                          VELA_SETUP_LOCK_WAIT=str(bound))
    clock.step(step)
    let_the_first_try_go(state)
    # Each try after the first follows a second's pause: a set-up that keeps its bound tries
    # bound + 1 times at most, however slowly it runs; one whose bound went with the clock
    # tries on.
    eventually(lambda: process.poll() is not None or update_tries(state) > bound + 1, limit=PATIENCE)
    tries, ended = update_tries(state), process.poll() is not None
    if not ended:
        process.kill()
    code, out, err = finish(process)

    assert ended and tries <= bound + 1, f"the set-up tried {tries} times in its {bound} s"
    assert time.monotonic() - started >= bound, "the set-up gave up before its bound"
    assert code == 100, err
    assert waits_told(out.splitlines()) == [lock.told.format(bound=bound)]
    assert gave_up_line(lock, bound) in err.splitlines()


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
