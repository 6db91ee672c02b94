"""Device names between Python texts and their fixed form: 32 one-character texts, zero-filled
after the name's UTF-8 bytes."""
import pytest

import _vela_pybind as v

NUL = "\x00"


@pytest.mark.parametrize("text,fixed", [
    ("abc", ["a", "b", "c"] + [NUL] * 29),
    ("", [NUL] * 32),
    ("k" * 32, ["k"] * 32),  # no room for a terminating zero
    (b"m1", ["m", "1"] + [NUL] * 30),
    (bytearray(b"m1"), ["m", "1"] + [NUL] * 30),
    ("é", ["\xc3", "\xa9"] + [NUL] * 30),  # one item per UTF-8 byte
], ids=repr)
def test_names_become_32_characters(text, fixed):
    assert v.string_to_vela_name(text) == fixed


@pytest.mark.parametrize("text", ["motor_1", "", "k" * 32, "é", "ä" * 16])
def test_names_come_back_unchanged(text):
    assert v.vela_name_to_string(v.string_to_vela_name(text)) == text


def test_names_beyond_32_bytes_are_refused():
    for text in ["k" * 33, "é" * 17]:
        with pytest.raises(RuntimeError, match=r"\n string size must be smaller than 32\Z"):
            v.string_to_vela_name(text)


@pytest.mark.parametrize("name,text", [
    ("k" * 32, "k" * 32),  # a str is a sequence of characters
    (tuple("ab" + NUL * 30), "ab"),
    ([b"a", bytearray(b"b")] + [NUL] * 30, "ab"),
    (list("ab" + NUL + "cd" + NUL * 27), "ab"),  # up to the first zero
], ids=repr)
def test_any_sequence_of_32_characters_is_a_name(name, text):
    assert v.vela_name_to_string(name) == text


@pytest.mark.parametrize("name", [["a"] * 31, ["a"] * 33, "a" * 31, 5, [1] * 32], ids=repr)
def test_other_sequences_are_no_name(name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        v.vela_name_to_string(name)


@pytest.mark.parametrize("item,message", [
    ("ab", "Expected a character, but multi-character string found"),
    ("", "Cannot convert empty string to a character"),
    ("\u0100", "Character code point not in range(0x100)"),
])
def test_bad_characters_raise(item, message):
    with pytest.raises(ValueError, match=rf"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        v.vela_name_to_string([item] + [NUL] * 31)


def test_a_name_that_is_no_utf8_raises():
    with pytest.raises(UnicodeDecodeError):
        v.vela_name_to_string(["\xff"] + [NUL] * 31)
