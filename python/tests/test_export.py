"""Profile.trace() and report(): the files the command line's `trace` and
`report` write, and the errors they give."""

import json
import warnings

import pytest

import zerin_profile as zp
from conftest import run_cli

# A profile whose clock is 0: its cycles cannot be placed in time.
NO_CLOCK = (
    b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 0, "steps": ['
    b'{"phase": 1, "epoch": 0, "kind": "compute"}], "tiles": ['
    b'{"physical_tile": 0, "samples": [[0, 0, 5]]}]}'
)

# One trace written by both front ends: (note, file name, keywords, command-line options).
TRACES = [
    ("protobuf by default", "trace.pftrace", {}, []),
    ("JSON for a .json path", "trace.json", {}, []),
    (
        "format, tiles, epoch and a window",
        "trace.bin",
        {"format": "json", "tiles": range(2, 5), "epoch": 1, "from_cycle": 20000,
         "to_cycle": 90000},
        ["--format", "json", "--tiles", "2-4", "--epoch", "1", "--from", "20000", "--to", "90000"],
    ),
    (
        "protobuf named .json, on the shared-clock axis",
        "trace.json",
        {"format": "perfetto", "shared_clock": True},
        ["--format", "perfetto", "--shared-clock"],
    ),
]


@pytest.mark.parametrize("note,name,keywords,options", TRACES, ids=[t[0] for t in TRACES])
def test_a_trace_is_the_command_lines_file(example, tmp_path, note, name, keywords, options):
    del note
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    summary = zp.load(example).trace(ours / name, **keywords)
    run_cli("trace", example, "-o", str(theirs / name), "--quiet", *options)
    written = (ours / name).read_bytes()
    assert written == (theirs / name).read_bytes()
    assert summary["bytes"] == len(written)
    assert summary["events"] == (
        summary["slices"] + summary["barrier_slices"] + summary["counter_points"]
    )
    if keywords.get("format", "json" if name.endswith(".json") else "perfetto") == "json":
        events = json.loads(written)["traceEvents"]
        assert sum(event["ph"] == "X" for event in events) == (
            summary["slices"] + summary["barrier_slices"]
        )
    else:
        # A Trace message: its first field is packet 1, length-delimited.
        assert written[0] == 0x0A


def test_the_report_is_the_command_lines_page(example, tmp_path):
    size = zp.load(example).report(tmp_path / "ours.html")
    run_cli("report", example, "-o", str(tmp_path / "theirs.html"), "--quiet")
    page = (tmp_path / "ours.html").read_bytes()
    assert page.startswith(b"<!DOCTYPE html>")
    assert page == (tmp_path / "theirs.html").read_bytes()
    assert size == len(page)
    shared = zp.load(example).report(str(tmp_path / "shared.html"), shared_clock=True)
    assert shared > 0 and (tmp_path / "shared.html").read_bytes() != page


# Traces trace() refuses: (note, keywords, exception, message, the command
# line's options for the same trace, or None where it has no such form).
BAD_TRACES = [
    ("a tile the profile lacks", {"tiles": [99]}, ValueError,
     "small-profile.json: tile 99 is not in the profile (8 tiles)", ["--tiles", "99"]),
    ("an empty window", {"from_cycle": 10, "to_cycle": 10}, ValueError,
     "small-profile.json: the window is empty: from cycle 10 is not below to cycle 10",
     ["--from", "10", "--to", "10"]),
    ("an unknown format", {"format": "svg"}, ValueError,
     "format: expected one of perfetto, json, found 'svg'", ["--format", "svg"]),
    ("tiles as one number", {"tiles": 3}, TypeError, "tiles: expected a collection", None),
    ("a negative epoch", {"epoch": -1}, ValueError, "epoch: expected a whole number", None),
    ("an epoch beyond 32 bits", {"epoch": 2**32}, ValueError, "epoch: expected a whole number",
     ["--epoch", str(2**32)]),
    ("from_cycle as text", {"from_cycle": "5"}, TypeError, "from_cycle: expected a whole number",
     None),
]


@pytest.mark.parametrize(
    "note,keywords,error,message,options", BAD_TRACES, ids=[t[0] for t in BAD_TRACES]
)
def test_bad_traces_are_refused_and_nothing_is_written(
    example, tmp_path, note, keywords, error, message, options
):
    del note
    path = tmp_path / "trace.pftrace"
    with pytest.raises(error) as raised:
        zp.load(example).trace(path, **keywords)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []
    if options is not None:
        completed = run_cli("trace", example, "-o", str(path), *options, check=False)
        assert completed.returncode == 2


def test_a_profile_without_a_clock_cannot_be_traced(tmp_path):
    with pytest.raises(zp.ProfileError, match="clock"):
        zp.load(NO_CLOCK, name="no-clock").trace(tmp_path / "trace.pftrace")


@pytest.mark.parametrize("method", ["trace", "report"])
def test_a_file_that_cannot_be_written_raises_os_error(example, tmp_path, method):
    with pytest.raises(OSError, match="no-such-directory"):
        getattr(zp.load(example), method)(tmp_path / "no-such-directory" / "out")
    with pytest.raises(TypeError, match="path: expected a path"):
        getattr(zp.load(example), method)(42)


def test_a_small_json_trace_gives_no_warning(example, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zp.load(example).trace(tmp_path / "trace.json")
