"""Profile.query() against `zerin-profile query --format json`, and the keyword
values it refuses."""

import inspect

import pytest

import zerin_profile as zp
from conftest import cli_json, rows

SCALARS = (
    "clock_hz",
    "tile_count",
    "sample_count",
    "matched_sample_count",
    "profile_span_cycles",
    "profile_span_ms",
    "at_offset",
)

# One query asked of both front ends: (note, keywords, command-line options).
CASES = [
    ("the defaults: by kernel, largest phase cycles first", {}, []),
    (
        "phase groups at one cycle on the shared-clock axis",
        {"group_by": "phase", "samples": 5, "at": 20000, "shared_clock": True},
        ["--group-by", "phase", "-n", "5", "--at", "20000", "--shared-clock"],
    ),
    (
        "groups named by a metadata value",
        {"group_by": "metadata", "metadata_key": "dtype", "samples": 3},
        ["--group-by", "metadata", "--metadata-key", "dtype", "-n", "3"],
    ),
    ("a kernel that matches nothing", {"kernel": "no such kernel"}, ["--kernel", "no such kernel"]),
    (
        'kernel "" selects steps without one',
        {"kernel": "", "samples": 4},
        ["--kernel", "", "-n", "4"],
    ),
    (
        "kind, tile and a metadata pair together",
        {"kind": "compute", "tiles": {3}, "metadata": {"dtype": "half"}, "samples": 10},
        ["--kind", "compute", "--tile", "3", "--metadata", "dtype=half", "-n", "10"],
    ),
    (
        "metadata names only, as a list",
        {"metadata": ["usefulCycles", "rows=8"], "group_by": "operation"},
        ["--metadata", "usefulCycles", "--metadata", "rows=8", "--group-by", "operation"],
    ),
    (
        "phases and an operation substring, groups by tile",
        {"phases": [1, 2], "operation": "matmul", "group_by": "tile"},
        ["--phase", "1", "--phase", "2", "--operation", "matmul", "--group-by", "tile"],
    ),
    (
        "by name, at most two groups",
        {"sort_by": "name", "limit": 2, "group_by": "kind"},
        ["--sort-by", "name", "--limit", "2", "--group-by", "kind"],
    ),
    (
        "the command line's spelling of an order",
        {"sort_by": "work-cycles", "samples": 2},
        ["--sort-by", "work-cycles", "-n", "2"],
    ),
    ("largest samples count first", {"sort_by": "samples"}, ["--sort-by", "samples"]),
    ("longest sample first", {"sort_by": "maximum_cycles"}, ["--sort-by", "maximum-cycles"]),
    ("every sample listed", {"samples": 1000}, ["-n", "1000"]),
]


def cli_sample(sample):
    """Returns a listed sample of the command line under the frame's names."""
    renamed = {("duration_cycles" if k == "duration" else k): v for k, v in sample.items()}
    renamed["metadata"] = [[entry["name"], entry["value"]] for entry in sample["metadata"]]
    return renamed


@pytest.mark.parametrize("note,keywords,options", CASES, ids=[c[0] for c in CASES])
def test_the_report_is_the_command_lines(example, note, keywords, options):
    del note
    expected = cli_json("query", example, *options)
    report = zp.load(example).query(**keywords)
    assert {name: getattr(report, name) for name in SCALARS} == {
        name: expected[name] for name in SCALARS
    }
    assert rows(report.groups) == expected["groups"]
    assert [list(group) for group in rows(report.groups)] == [
        list(group) for group in expected["groups"]
    ]
    assert rows(report.samples) == [cli_sample(sample) for sample in expected["samples"]]


def test_the_report_does_not_depend_on_the_thread_count(example):
    reports = [
        zp.load(example, threads=threads).query(group_by="phase", samples=20)
        for threads in (1, 3)
    ]
    assert reports[0].groups.equals(reports[1].groups)
    assert reports[0].samples.equals(reports[1].samples)


def test_the_frames_have_their_documented_types(example):
    report = zp.load(example).query(samples=3)
    assert str(report.groups.useful_utilization.dtype) == "float64"
    assert str(report.samples.kind.dtype) == "category"
    assert report.at_offset is None
    assert repr(report) == "<QueryResult: 6 groups, 3 samples listed; 511 of 512 samples matched>"


# Keyword values query() refuses: (note, keywords, exception, message).
BAD_KEYWORDS = [
    ("unknown grouping", {"group_by": "colour"}, ValueError,
     "group_by: expected one of kind, kernel, operation, phase, tile, metadata, found 'colour'"),
    ("grouping not a text", {"group_by": 3}, TypeError, "group_by: expected one of"),
    ("unknown order", {"sort_by": "speed"}, ValueError, "sort_by: expected one of phase_cycles"),
    ("unknown kind", {"kind": "Compute"}, ValueError, "kind: expected one of exchange, compute"),
    ("kernel not a text", {"kernel": 5}, TypeError, "kernel: expected a text, found 5"),
    ("negative tile", {"tiles": [-1]}, ValueError,
     "tiles[0]: expected a whole number from 0 to 4294967295, found -1"),
    ("tile too large", {"tiles": [2**32]}, ValueError, "tiles[0]: expected a whole number"),
    ("tiles as one number", {"tiles": 3}, TypeError, "tiles: expected a collection"),
    ("phase as text", {"phases": ["1"]}, TypeError, "phases[0]: expected a whole number"),
    ("negative at", {"at": -5}, ValueError, "at: expected a whole number from 0"),
    ("fractional at", {"at": 1.5}, TypeError, "at: expected a whole number, found 1.5"),
    ("negative limit", {"limit": -1}, ValueError, "limit: expected a whole number"),
    ("samples as bool", {"samples": True}, TypeError, "samples: expected a whole number"),
    ("metadata as text", {"metadata": "dtype"}, TypeError, "metadata: expected a dict"),
    ("metadata value not a text", {"metadata": {"dtype": 2}}, TypeError,
     "metadata['dtype']: expected a text, found 2"),
    ("metadata entry of three", {"metadata": [("a", "b", "c")]}, TypeError,
     "metadata: expected \"NAME\", \"NAME=VALUE\" or (NAME, VALUE)"),
    ("shared_clock not a bool", {"shared_clock": 1}, TypeError, "shared_clock: expected True"),
    ("an option the command does not have", {"colour": "red"}, TypeError, "colour"),
]


@pytest.mark.parametrize(
    "note,keywords,error,message", BAD_KEYWORDS, ids=[b[0] for b in BAD_KEYWORDS]
)
def test_bad_keyword_values_are_refused_naming_the_keyword(example, note, keywords, error, message):
    del note
    with pytest.raises(error) as raised:
        zp.load(example).query(**keywords)
    assert message in str(raised.value)


def test_help_describes_every_keyword_as_the_command_does():
    text = inspect.getdoc(zp.Profile.query)
    assert text.startswith(
        "Select samples, group them and summarise each group; list the longest samples."
    )
    for name in inspect.signature(zp.Profile.query).parameters:
        if name != "self":
            assert f"\n  {name} " in text, name
    assert "name" in inspect.getdoc(zp.QueryResult) and "p95_cycles" in inspect.getdoc(
        zp.QueryResult
    )
