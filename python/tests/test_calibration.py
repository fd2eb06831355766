"""zp.calibrate() against `zerin-profile calibrate`: the measurements, the
database's fields and the database file, and what it refuses."""

import pathlib

import pytest

import zerin_profile as zp
from conftest import cli_json, generate, rows, run_cli


def cli_measurement(measurement):
    """Returns a measurement of the command line's JSON as the frame's row."""
    row = {"kernel": measurement["key"]["kernel"], "dimensions": measurement["key"]["dimensions"]}
    row.update({k: v for k, v in measurement.items() if k != "key"})
    return row


def test_the_database_is_the_command_lines(example):
    expected = cli_json("calibrate", example, example, "--target", "t", "--build-id", "b")
    database = zp.calibrate([example, zp.load(example)], target="t", build_id="b")
    assert isinstance(database, zp.CalibrationFrame)
    assert rows(database) == [cli_measurement(m) for m in expected["database"]["measurements"]]
    fields = ("schema_version", "target", "build_id", "clock_hz")
    assert {f: getattr(database, f) for f in fields} == {
        f: expected["database"][f] for f in fields
    }
    assert database.files == [example, example]
    assert len(database) > 0


def test_the_database_file_is_the_command_lines_byte_for_byte(example, tmp_path):
    arguments = ["calibrate", example, example, "--target", "t", "--build-id", "b"]
    cli_file = tmp_path / "cli.json"
    run_cli(*arguments, "-o", str(cli_file), "--quiet")
    database = zp.calibrate([example, example], target="t", build_id="b", threads=1)
    python_file = tmp_path / "python.json"
    assert database.to_json(python_file) is None
    assert python_file.read_bytes() == cli_file.read_bytes()
    assert database.to_json() == cli_file.read_text(encoding="utf-8")


def test_one_path_is_one_profile(example):
    assert zp.calibrate(example, target="t", build_id="b").files == [example]


def test_edits_to_the_frame_leave_the_database_file_alone(example):
    database = zp.calibrate([example], target="t", build_id="b")
    text = database.to_json()
    database.drop(database.index, inplace=True)
    assert database.to_json() == text


@pytest.fixture(name="other_clock", scope="module")
def other_clock_fixture(tmp_path_factory):
    """A profile whose clock differs from the example's."""
    path = tmp_path_factory.mktemp("clock") / "other-clock.json"
    return generate(path, "--tiles", "2", "--samples", "8", "--clock-hz", "1000")


# Inputs calibrate() refuses: (note, inputs, keywords, exception, message);
# EXAMPLE, OTHER (a profile of another clock) and MISSING stand for paths.
BAD_CALLS = [
    ("no profiles", [], {}, ValueError, "calibrate: at least one profile is required"),
    ("clocks differ", ["EXAMPLE", "OTHER"], {}, zp.ProfileError,
     "calibrate: OTHER: profile clock frequencies differ (1000 Hz; the first profile's is "
     "1330000000 Hz)"),
    ("a missing file", ["EXAMPLE", "MISSING"], {}, zp.ProfileError,
     "MISSING: cannot open: No such file or directory"),
    ("target not a text", ["EXAMPLE"], {"target": 1}, TypeError, "target: expected a text"),
    ("build_id not a text", ["EXAMPLE"], {"build_id": None}, TypeError,
     "build_id: expected a text"),
    ("not a profile", [42], {}, TypeError, "load: expected a path or the profile's bytes"),
    ("bad threads", ["EXAMPLE"], {"threads": -2}, ValueError, "threads: expected a whole number"),
]


@pytest.mark.parametrize("note,inputs,keywords,error,message", BAD_CALLS,
                         ids=[call[0] for call in BAD_CALLS])
def test_bad_inputs_are_refused_naming_them(example, other_clock, tmp_path, note, inputs,
                                            keywords, error, message):
    del note
    paths = {"EXAMPLE": example, "OTHER": other_clock, "MISSING": str(tmp_path / "missing.json")}
    with pytest.raises(error) as raised:
        zp.calibrate([paths.get(i, i) for i in inputs],
                     **{"target": "t", "build_id": "b", **keywords})
    for name, path in paths.items():
        message = message.replace(name, path)
    assert message in str(raised.value)


def test_profiles_of_different_clocks_fail_as_on_the_command_line(example, other_clock):
    completed = run_cli("calibrate", example, other_clock, "--target", "t", "--build-id", "b",
                        check=False)
    assert completed.returncode == 1
    assert "calibrate: profile clock frequencies differ" in completed.stderr


def test_a_database_file_that_cannot_be_written_raises_os_error(example, tmp_path):
    database = zp.calibrate([example], target="t", build_id="b")
    with pytest.raises(OSError, match="no-such-directory"):
        database.to_json(tmp_path / "no-such-directory" / "calibration.json")
    assert not (tmp_path / "no-such-directory").exists()
    assert list(pathlib.Path(tmp_path).iterdir()) == []
