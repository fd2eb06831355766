"""Profile.check() against `zerin-profile check --format json`: the findings
and the verdict the command's exit status gives."""

import json

import pytest

import zerin_profile as zp
from conftest import run_cli, rows

HEADER = b'{"format": "zerin-profile", "version": "1.0", '

# Profiles to check: (note, file contents or None for the example, check options).
PROFILES = [
    ("the example: one note about the crop", None, []),
    ("the example on a shared clock: no crop, no finding", None, ["--shared-clock"]),
    (
        "two samples overlapping on a tile: an error",
        HEADER + b'"clock_hz": 1000, "steps": [{"phase": 1, "epoch": 0, "kind": "compute"}], '
        b'"tiles": [{"physical_tile": 4, "samples": [[0, 0, 10], [0, 5, 20]]}]}',
        [],
    ),
    (
        "a clock of 0, a tile twice and an empty tile",
        HEADER + b'"clock_hz": 0, "steps": [{"phase": 1, "epoch": 0, "kind": "compute"}], '
        b'"tiles": [{"physical_tile": 1, "samples": [[0, 0, 10]]}, '
        b'{"physical_tile": 1, "samples": [[0, 0, 10]]}, {"physical_tile": 2, "samples": []}]}',
        [],
    ),
]


@pytest.mark.parametrize("note,contents,options", PROFILES, ids=[p[0] for p in PROFILES])
def test_the_findings_are_the_command_lines(example, tmp_path, note, contents, options):
    del note
    path = example
    if contents is not None:
        path = tmp_path / "profile.json"
        path.write_bytes(contents)
    completed = run_cli("check", str(path), "--format", "json", "--quiet", *options, check=False)
    expected = json.loads(completed.stdout)
    result = zp.load(path).check(shared_clock="--shared-clock" in options)
    assert (result.errors, result.warnings, result.notes) == (
        expected["errors"], expected["warnings"], expected["notes"]
    )
    assert rows(result.findings) == expected["findings"]
    assert bool(result) == (completed.returncode == 0)
    assert list(result.findings.columns) == ["severity", "code", "count", "places", "explanation"]


def test_the_faulty_profiles_have_their_findings():
    overlapping = zp.load(PROFILES[2][1]).check()
    assert not overlapping
    assert overlapping.findings.code.tolist()[0] == "overlap-on-tile"
    assert overlapping.findings.places[0][0] == {"tile": 4, "sample": 1, "epoch": None,
                                                 "phase": None}
    no_clock = zp.load(PROFILES[3][1]).check()
    assert {"zero-clock", "duplicate-tile", "empty-tile"} <= set(no_clock.findings.code)
