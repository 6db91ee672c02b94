"""The iC-MU calibration record's own class: its byte form, text, table member and differences."""
import _vela_pybind as v


def test_a_new_calibration():
    calibration = v.icmu_calib_configuration()
    assert calibration.serialize() == bytes(24)
    assert len(calibration) == 10
    lines = str(calibration).splitlines()
    assert len(lines) == 10
    assert lines[0] == "enc_master_cosine_gain: 0"
    assert lines[-1] == "enc_spo_table: [" + ", ".join(["0"] * 15) + "]"
    assert calibration.__doc__.splitlines()[9] == "enc_spo_table: Encoder SPO table (SPO_x)"
    assert (calibration == 0) is False


def test_byte_form_in_member_order():
    calibration = v.icmu_calib_configuration()
    assert calibration.deserialize(bytes(range(1, 26))) == 24
    assert calibration.enc_master_cosine_gain == b"\x01"
    assert calibration.enc_spo_base == b"\x09"
    assert calibration.enc_spo_table == [bytes([n]) for n in range(10, 25)]
    assert str(calibration).splitlines()[8] == "enc_spo_base: 9"


def test_records_differing_in_the_last_table_byte():
    a, b = v.icmu_calib_configuration(), v.icmu_calib_configuration()
    table = b.enc_spo_table
    table[14] = b"\x01"
    b.enc_spo_table = table
    assert (a == b) is False
    assert a.differing_members(b) == ["enc_spo_table"]
    assert a.differences(b) == ("enc_spo_table: [" + "0, " * 14 + "0] vs [" + "0, " * 14 + "1]\n")


def test_the_configuration_carries_one():
    conf = v.vela_mc_conf_t()
    conf.icmu_config.enc_master_phase = "\u00ff"
    assert conf["icmu_config"].enc_master_phase == b"\xff"
    assert "  enc_master_phase: 255" in str(conf).splitlines()
