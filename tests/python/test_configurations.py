"""Per-model default configurations, their update in place, and configuration files."""
import fcntl
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys

import pytest

import _vela_pybind as v
from fresh_interpreter import environment
from waits import eventually

M = v.VelaModel


@pytest.mark.parametrize("model,pole_pairs,gear_ratio,max_motor_power,phase_current_max,supply_current_max", [
    (M.VELA_K_110, 7, 1, 150, 6.8, 5),
    (M.VELA_T_110, 7, -8, 125, 6.8, 5),
    (M.VELA_T_220, 7, -8, 250, 6.8, 8),
    (M.VELA_K_330, 14, 1, 450, 13.6, 16),
    (M.DEV_K9, 7, -9, 150, 6.8, 8),
], ids=str)
def test_default_configuration_of_each_model(model, pole_pairs, gear_ratio, max_motor_power, phase_current_max,
                                             supply_current_max):
    conf = v.get_default_configuration(vela_model=model)
    assert conf.pole_pairs == bytes([pole_pairs])
    assert conf.gear_ratio == gear_ratio
    assert float(conf.max_motor_power) == pytest.approx(max_motor_power)
    assert float(conf.phase_current_max) == pytest.approx(phase_current_max)
    assert float(conf.phase_current_min) == pytest.approx(-phase_current_max)
    assert float(conf.supply_current_max) == pytest.approx(supply_current_max)
    assert v.vela_name_to_string(conf.vela_name) == ""
    assert conf == v.get_default_configuration(model, "")
    assert conf != v.vela_mc_conf_t()


def test_default_configuration_with_a_name():
    conf = v.get_default_configuration(M.VELA_K_330, name="m1")
    assert v.vela_name_to_string(conf.vela_name) == "m1"
    assert conf.pole_pairs == b"\x0e"


UNKNOWN_MOTOR = r"\n Unknown motor type for VELA_GW\Z"


def test_the_gateway_has_no_default_configuration():
    with pytest.raises(RuntimeError, match=UNKNOWN_MOTOR):
        v.get_default_configuration(M.VELA_GW)


def test_update_configuration_changes_its_argument_and_returns_a_copy():
    conf = v.vela_mc_conf_t()
    updated = v.update_configuration(conf, M.VELA_K_330, "m1")
    assert updated is not conf
    assert conf == updated == v.get_default_configuration(M.VELA_K_330, "m1")
    updated.gear_ratio = 3.0
    assert conf.gear_ratio == 1.0
    # The other members keep what they held; an empty name keeps the name.
    conf.speed_limit_start = 0.5
    v.update_configuration(config=conf, vela_model=M.VELA_T_220)
    assert conf.speed_limit_start == 0.5
    assert v.vela_name_to_string(conf.vela_name) == "m1"
    assert conf.pole_pairs == b"\x07"


@pytest.mark.parametrize("model,name,message", [
    (M.VELA_GW, "gw", UNKNOWN_MOTOR),
    # Refused after the other members are set natively; the argument must not keep them.
    (M.VELA_K_330, "k" * 33, r"\n string size must be smaller than 32\Z"),
])
def test_a_failed_update_leaves_the_configuration_unchanged(model, name, message):
    conf = v.vela_mc_conf_t()
    with pytest.raises(RuntimeError, match=message):
        v.update_configuration(conf, model, name)
    assert conf == v.vela_mc_conf_t()


def test_configuration_functions_take_their_keywords_only_where_named():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        v.get_default_configuration(model=M.VELA_K_330)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        v.load_configuration_from_file(path="x.yaml")


def odd_configuration():
    """A configuration whose values are no short decimals, with a name."""
    conf = v.get_default_configuration(M.VELA_T_220, "actuator é")
    conf.phase_current_max = v.amperes(1.0 / 3.0)
    conf.gear_ratio = 2.0 / 7.0
    return conf


def test_saved_loaded_and_saved_again_gives_the_same_file(tmp_path):
    first, second = tmp_path / "first.yaml", tmp_path / "second.yaml"
    conf = odd_configuration()
    v.save_configuration_to_file(conf, str(first))
    loaded = v.load_configuration_from_file(str(first))
    v.save_configuration_to_file(loaded, str(second))
    assert first.read_bytes() == second.read_bytes()
    assert "phase_current_max: 0.333333 A\n" in first.read_text()
    assert v.vela_name_to_string(loaded.vela_name) == "actuator é"
    assert float(loaded.phase_current_max) == pytest.approx(1.0 / 3.0, abs=1e-6)


def test_a_partial_file_sets_only_what_it_names(tmp_path):
    path = tmp_path / "partial.yaml"
    path.write_text("# two members\npole_pairs: 21\ngear_ratio: -4\n")
    conf = v.load_configuration_from_file(str(path).encode())
    assert conf.pole_pairs == bytes([21]) and conf.gear_ratio == -4
    conf.pole_pairs, conf.gear_ratio = v.vela_mc_conf_t().pole_pairs, v.vela_mc_conf_t().gear_ratio
    assert conf == v.vela_mc_conf_t()


# {path} stands for the file's whole path.
@pytest.mark.parametrize("content,message", [
    (None, r"\n {path} does not exist\Z"),
    ("pole_pairs: 21\nphase_current_max: lots\n", r"Failed parsing line 2: phase_current_max: lots"),
])
def test_files_that_cannot_be_read_raise(tmp_path, content, message):
    path = tmp_path / "missing.yaml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(RuntimeError, match=message.format(path=re.escape(str(path)))):
        v.load_configuration_from_file(str(path))


def test_a_file_that_cannot_be_written_raises(tmp_path):
    path = tmp_path / "no" / "such.yaml"
    with pytest.raises(RuntimeError, match=rf"\n cannot open {re.escape(str(path))} for writing\Z"):
        v.save_configuration_to_file(v.vela_mc_conf_t(), str(path))


def run_python(script, *args, timeout=120, stdout=subprocess.PIPE, **options):
    """Runs script in a fresh interpreter with this module, to its end."""
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=environment(), stdout=stdout,
                          stderr=subprocess.PIPE, timeout=timeout, **options)


# Run in a fresh interpreter: a file-size limit holds for the whole process, and would also fail
# this process's own writes to a test log that is a file.
SAVE_UNDER_A_FILE_SIZE_LIMIT = """
import resource, signal, sys
import _vela_pybind as v
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    v.save_configuration_to_file(v.get_default_configuration(vela_model=v.VelaModel.VELA_K_110), sys.argv[1])
except RuntimeError as error:
    print(error, end="")
"""


@pytest.mark.parametrize("second_name", [False, True], ids=["one name", "two names"])
def test_a_save_that_fails_midway_leaves_the_file_it_would_replace(tmp_path, second_name):
    """A write past a file-size limit fails as on a full disk: the file that was there stays whole,
    whether it is renamed over or written in place (a file with a second name)."""
    path = tmp_path / "actuator.yaml"
    good = v.get_default_configuration(M.VELA_K_330, "good")
    v.save_configuration_to_file(good, str(path))
    if second_name:
        os.link(path, tmp_path / "other.yaml")
    before = path.read_bytes()
    result = run_python(SAVE_UNDER_A_FILE_SIZE_LIMIT, path, len(before) // 4, encoding="utf-8", timeout=300)
    assert re.search(rf"\n failed writing {re.escape(str(path))}\Z", result.stdout), (result.stdout, result.stderr)
    assert path.read_bytes() == before
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["actuator.yaml"] + ["other.yaml"] * second_name
    assert v.load_configuration_from_file(str(path)).pole_pairs == good.pole_pairs == bytes([14])


def longest_name(folder):
    return folder / ("n" * 250 + ".yaml"), []


def dangling_link(folder):
    (folder / "real").mkdir()
    os.symlink("real/actuator.yaml", folder / "link.yaml")
    return folder / "link.yaml", [folder / "real" / "actuator.yaml"]


def second_hard_link(folder):
    (folder / "actuator.yaml").write_text("old\n")
    os.link(folder / "actuator.yaml", folder / "other.yaml")
    return folder / "actuator.yaml", [folder / "other.yaml"]


def another_users_file(folder):
    if os.geteuid() != 0:
        pytest.skip("needs root, to give a file to another user")
    (folder / "actuator.yaml").write_text("old\n")
    os.chown(folder / "actuator.yaml", 65534, 65534)
    os.chmod(folder / "actuator.yaml", 0o640)
    return folder / "actuator.yaml", []


@pytest.mark.parametrize("make", [longest_name, dangling_link, second_hard_link, another_users_file],
                         ids=lambda make: make.__name__.replace("_", " "))
def test_a_save_writes_the_file_at_the_path_and_keeps_what_it_was(tmp_path, make):
    """Names as long as the system allows, links of both kinds and another user's file: the text
    reaches the file the path names (and its other names), which keeps its owner, group and mode."""
    path, other_names = make(tmp_path)
    before = os.stat(path) if path.exists() else None
    names = sorted({entry.name for entry in tmp_path.iterdir()} | {path.relative_to(tmp_path).parts[0]})
    conf = v.get_default_configuration(M.VELA_T_220, "saved")
    v.save_configuration_to_file(conf, str(path))
    assert path.read_text() == str(conf)
    assert [name.read_text() for name in other_names] == [str(conf)] * len(other_names)
    assert sorted(entry.name for entry in tmp_path.iterdir()) == names
    if before is not None:
        after = os.stat(path)
        assert (after.st_uid, after.st_gid, after.st_mode, after.st_nlink) == \
            (before.st_uid, before.st_gid, before.st_mode, before.st_nlink)


def test_a_loop_of_links_cannot_be_written_and_stays(tmp_path):
    os.symlink("b.yaml", tmp_path / "a.yaml")
    os.symlink("a.yaml", tmp_path / "b.yaml")
    path = tmp_path / "a.yaml"
    with pytest.raises(RuntimeError, match=rf"\n cannot open {re.escape(str(path))} for writing\Z"):
        v.save_configuration_to_file(v.vela_mc_conf_t(), str(path))
    assert (os.readlink(tmp_path / "a.yaml"), os.readlink(tmp_path / "b.yaml")) == ("b.yaml", "a.yaml")


# Run in a fresh interpreter with a bound on its time: a call that never returns holds the
# interpreter lock, and would stall this whole run.
CALL_WITH_A_NUL_IN_THE_PATH = """
import sys
import _vela_pybind as v
path = sys.argv[1] + "\\0.yaml"
try:
    if sys.argv[2] == "save":
        v.save_configuration_to_file(v.vela_mc_conf_t(), path)
    else:
        v.load_configuration_from_file(path)
except ValueError as error:
    print(error, end="")
"""


@pytest.mark.parametrize("call", ["save", "load"])
@pytest.mark.parametrize("exists", [True, False], ids=["victim exists", "no victim"])
def test_a_path_with_a_nul_byte_is_refused_before_anything_is_opened(tmp_path, call, exists):
    victim = tmp_path / "victim"
    if exists:
        victim.write_text("pole_pairs: 21\n")
    result = run_python(CALL_WITH_A_NUL_IN_THE_PATH, victim, call, encoding="utf-8", timeout=60)
    assert re.search(rf"\n the path {re.escape(str(victim))}\\0\.yaml has a NUL byte\Z", result.stdout), \
        (result.stdout, result.stderr)
    assert [entry.name for entry in tmp_path.iterdir()] == ["victim"] * exists
    if exists:
        assert victim.read_text() == "pole_pairs: 21\n"


def where_decoding_fails(data):
    """Line, column and byte at which Python's own decoder finds data not to be UTF-8."""
    with pytest.raises(UnicodeDecodeError) as error:
        data.decode("utf-8")
    start = error.value.start
    return data.count(b"\n", 0, start) + 1, start - data.rfind(b"\n", 0, start), data[start]


@pytest.mark.parametrize("content", [
    b"# made by hand\npole_pairs: \xff\ngear_ratio: -4\n",
    b"pole_pairs: 21\n" + random.Random(3).randbytes(100_000),
], ids=["0xff for a value", "random bytes"])
def test_text_that_is_not_utf8_raises_with_the_file_and_line(tmp_path, content):
    path = tmp_path / "bad.yaml"
    path.write_bytes(content)
    line, column, byte = where_decoding_fails(content)
    message = f"\n {path}: line {line} is not valid UTF-8 text (byte 0x{byte:02X} at column {column})"
    with pytest.raises(RuntimeError, match=re.escape(message) + r"\Z"):
        v.load_configuration_from_file(str(path))


def test_a_file_name_that_is_not_utf8_shows_in_the_error_escaped(tmp_path):
    path = str(tmp_path).encode() + b"/missing-\xff.yaml"
    with pytest.raises(RuntimeError, match=r"/missing-\\xff\.yaml does not exist\Z"):
        v.load_configuration_from_file(path)


SAVE_THEN_PRINT = """
import sys
import _vela_pybind as v
v.save_configuration_to_file(v.get_default_configuration(v.VelaModel.VELA_T_220, "saved"), sys.argv[1])
print("later", flush=True)
"""


def read_to_the_end(stream):
    text = b""
    while chunk := stream.recv(65536):
        text += chunk
    return text


@pytest.mark.parametrize("path", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "link to /dev/stdout"])
@pytest.mark.parametrize("output", ["pipe", "socket"])
def test_a_save_to_standard_output_that_is_a_stream_writes_down_the_stream(tmp_path, path, output):
    if path.startswith("link to "):
        os.symlink(path.removeprefix("link to "), tmp_path / "link.yaml")
        path = tmp_path / "link.yaml"
    if output == "pipe":
        result = run_python(SAVE_THEN_PRINT, path)
        text = result.stdout
    else:
        ours, theirs = socket.socketpair()
        with ours, theirs:
            result = run_python(SAVE_THEN_PRINT, path, stdout=theirs.fileno())
            theirs.close()
            text = read_to_the_end(ours)
    conf = v.get_default_configuration(M.VELA_T_220, "saved")
    assert (text.decode(), result.stderr) == (str(conf) + "later\n", b"")


@pytest.mark.parametrize("path", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"])
def test_a_save_to_standard_output_that_is_a_file_writes_that_file_where_it_is(tmp_path, path):
    """As after `python save.py >> out.yaml`: the file stays the one the descriptor writes, so the
    process's later output follows the text in it."""
    out = tmp_path / "out.yaml"
    out.write_text("the old text\n")
    with open(out, "ab") as output:
        result = run_python(SAVE_THEN_PRINT, path, stdout=output)
    conf = v.get_default_configuration(M.VELA_T_220, "saved")
    assert (out.read_text(), result.stderr) == (str(conf) + "later\n", b"")
    assert [entry.name for entry in tmp_path.iterdir()] == ["out.yaml"]


def full_pipe(path):
    """A reader of a new FIFO at path whose pipe is full: a save into it waits until it is read."""
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    capacity = fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
    writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    os.write(writer, b"f" * capacity)
    os.close(writer)
    return reader


def has_open(pid, path):
    """Whether the process has a descriptor of the file at path."""
    folder = f"/proc/{pid}/fd"
    try:
        return any(os.path.realpath(os.path.join(folder, fd)) == str(path) for fd in os.listdir(folder))
    except FileNotFoundError:
        return False


def start_saving_into_a_full_pipe(tmp_path, script):
    """Starts script, which saves a configuration into a full pipe of tmp_path, and waits until
    the save opened it: the save cannot end until the pipe is read. The child and the reader."""
    reader = full_pipe(tmp_path / "pipe.yaml")
    child = subprocess.Popen([sys.executable, "-c", script, str(tmp_path / "pipe.yaml")], env=environment(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8")
    assert eventually(lambda: has_open(child.pid, tmp_path / "pipe.yaml"), limit=60), \
        "the save did not open the pipe in 60 s"
    return child, reader


def end_of(child, why):
    """What the child printed to its end, which must come within 60 s."""
    try:
        return child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(why)


# The saver is a thread of its own; the main thread runs once told that the save waits.
TICK_WHILE_A_SAVE_WAITS = """
import sys, threading
import _vela_pybind as v
conf = v.get_default_configuration(v.VelaModel.VELA_T_220, "saved")
saver = threading.Thread(target=v.save_configuration_to_file, args=(conf, sys.argv[1]))
saver.start()
sys.stdin.readline()
ticks = sum(1 for _ in range(1000))
print(f"{ticks} ticks while the save waited", flush=True)
saver.join()
"""


def test_other_threads_run_while_a_save_waits_for_a_pipe(tmp_path):
    child, reader = start_saving_into_a_full_pipe(tmp_path, TICK_WHILE_A_SAVE_WAITS)
    try:
        child.stdin.write("the save waits\n")
        child.stdin.flush()
        assert select.select([child.stdout], [], [], 60)[0], \
            "no tick in 60 s: the save holds the interpreter lock while it waits"
        assert child.stdout.readline() == "1000 ticks while the save waited\n"
        os.set_blocking(reader, True)
        text = b""
        while chunk := os.read(reader, 65536):
            text += chunk
    finally:
        os.close(reader)
    assert end_of(child, "the save did not end once read") == ("", "")
    assert text.decode().lstrip("f") == str(v.get_default_configuration(M.VELA_T_220, "saved"))


# Ctrl-C raises KeyboardInterrupt as under an interactive terminal, whatever started this run:
# a background job of a shell without job control starts with SIGINT ignored, and a job runner
# may start it blocked.
SAVE_UNTIL_INTERRUPTED = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
import _vela_pybind as v
try:
    v.save_configuration_to_file(v.get_default_configuration(v.VelaModel.VELA_T_220, "saved"), sys.argv[1])
    print("saved", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def test_ctrl_c_ends_a_save_that_waits_for_a_pipe_nobody_reads(tmp_path):
    child, reader = start_saving_into_a_full_pipe(tmp_path, SAVE_UNTIL_INTERRUPTED)
    try:
        child.send_signal(signal.SIGINT)
        assert end_of(child, "Ctrl-C did not end the save in 60 s") == ("KeyboardInterrupt\n", "")
    finally:
        os.close(reader)
    assert child.returncode == 0
    assert [entry.name for entry in tmp_path.iterdir()] == ["pipe.yaml"]


# A lease on the file, which this interpreter holds: the call's open waits until it is given up
# (or, after the system's lease-break time, taken away), and the kernel tells the holder with
# SIGIO, which the main thread takes and must act on while the lease is still breaking.
OPEN_WHILE_A_LEASE_IS_HELD = """
import fcntl, os, signal, sys, threading
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})  # before any thread starts: all inherit it
import _vela_pybind as v
path, call = sys.argv[1], sys.argv[2]
holder = os.open(path, os.O_RDONLY)
try:
    fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_WRLCK)
except OSError as error:
    print(f"skip: no lease on this file system: {error}")
    sys.exit()
conf = v.get_default_configuration(v.VelaModel.VELA_T_220, "saved")
target = (lambda: v.save_configuration_to_file(conf, path)) if call == "save" else \\
    (lambda: v.load_configuration_from_file(path))
caller = threading.Thread(target=target)
caller.start()
file = os.stat(path)
lease = f" {os.major(file.st_dev):02x}:{os.minor(file.st_dev):02x}:{file.st_ino} "
if signal.sigtimedwait({signal.SIGIO}, 120) is None:
    print("the lease was never broken")
elif any(lease in line and "BREAKING" in line for line in open("/proc/locks")):
    print("ran while the call waited")
else:
    print("ran only once the lease was taken away")
fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_UNLCK)
caller.join(60)
"""


@pytest.mark.parametrize("call", ["save", "load"])
def test_other_threads_run_while_a_save_or_load_waits_to_open_its_file(tmp_path, call):
    path = tmp_path / "actuator.yaml"
    v.save_configuration_to_file(v.get_default_configuration(M.VELA_K_330, "old"), str(path))
    before = path.read_text()
    result = run_python(OPEN_WHILE_A_LEASE_IS_HELD, path, call, encoding="utf-8", timeout=300)
    if result.stdout.startswith("skip: "):
        pytest.skip(result.stdout)
    assert (result.stdout, result.stderr) == ("ran while the call waited\n", "")
    assert path.read_text() == (str(v.get_default_configuration(M.VELA_T_220, "saved")) if call == "save" else before)
