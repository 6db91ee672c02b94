"""Seeded fuzz of record writes: any Python value given to any member, by attribute, name or
index, either converts or raises a clear error, and a refused write leaves the record as it
was."""
import random

import numpy as np
import pytest

import _vela_pybind as v
from resizing_sequence import ResizingSequence

RECORDS = [v.vela_mc_conf_t, v.icmu_calib_configuration, v.feed_state_t, v.mc_sample_t, v.mc_sample_spec_t,
           v.fault_context_t, v.motor_hw_params_t, v.env_state_t, v.initial_state_t, v.initial_sim_state_t]
NAME = getattr(v, "std::array<char, 32ul>")
TABLE = getattr(v, "std::array<unsigned char, 15ul>")


def random_value(rng, depth=0):
    kind = rng.randrange(16)
    if kind == 0:
        return rng.choice([None, True, False, object(), 1 + 2j, {"a": 1}, range(32)])
    if kind == 1:
        return rng.choice([0, 1, -1, 255, 256, 65535, 65536, -32769, 2 ** 31, 2 ** 32, 2 ** 64, 10 ** 30])
    if kind == 2:
        return rng.choice([0.0, -0.0, 0.5, float("nan"), float("inf"), -float("inf"), 1e300])
    if kind == 3:
        return rng.choice(["", "a", "ab", "\u00e9", "\u20ac", "\U0001F600", "\udcff", "a" * 15, "a" * 32])
    if kind == 4:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 4, 15, 32])))
    if kind == 5:
        return bytearray(rng.randrange(256) for _ in range(rng.choice([0, 1, 2])))
    if kind == 6:
        return rng.choice([v.volts, v.dutycycles, v.degrees, v.seconds, v.scalar_t])(rng.choice([0.0, 1.0]))
    if kind == 7:
        return rng.choice(RECORDS)()
    if kind == 8 and depth < 2:
        return [random_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 15, 32, 33]))]
    if kind == 9:
        return rng.choice([np.float32(0.5), np.int64(3), np.uint8(7), np.bool_(True), np.zeros(3), np.bytes_(b"q")])
    if kind == 10:
        return np.zeros(1, dtype=rng.choice(RECORDS).dtype)[0]
    if kind == 11:
        return rng.choice([v.ControlMode.Speed, v.MTPA_mode.OFF, v.FaultType.Encoder, v.mc_hfi_style.HFI_ab])
    if kind == 12:
        return [rng.choice(["a", b"b", "\u00ff", b"\xc3\xa9"]) for _ in range(rng.choice([15, 32]))]
    if kind == 13:
        return rng.choice([NAME(), TABLE(), tuple("c" * rng.choice([15, 32]))])
    if kind == 14:
        size = rng.choice([15, 32])
        return ResizingSequence(size, rng.choice([0, size - 1, size + 1, 4000]))
    return rng.random()


def snapshot(record):
    return record.serialize(), str(record)


@pytest.mark.parametrize("seed", range(4))
def test_writes_convert_or_raise_and_leave_the_record_unchanged(seed):
    rng = random.Random(seed)
    for _ in range(3000):
        record = rng.choice(RECORDS)()
        names = list(record.as_dict())
        index = rng.randrange(len(names))
        value = random_value(rng)
        before = snapshot(record)
        how = rng.randrange(3)
        try:
            if how == 0:
                setattr(record, names[index], value)
            elif how == 1:
                record[names[index]] = value
            else:
                record[index] = value
        except (TypeError, ValueError, RuntimeError, IndexError):
            assert snapshot(record) == before, (names[index], value)
