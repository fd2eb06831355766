"""Profile.waits(), critical_path() and what_if() against the command line's
`waits`, `critical-path` and `what-if --format json`, and the changes what_if()
refuses."""

import inspect

import pandas as pd
import pytest

import zerin_profile as zp
from conftest import cli_json, run_cli, rows

# A profile whose tiles meet barriers 1 and 2 in opposite orders: the model
# has no order to predict them in.
CONTRADICTING = (
    b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 1000, "steps": ['
    b'{"phase": 1, "epoch": 0, "kind": "exchange"},'
    b'{"phase": 2, "epoch": 0, "kind": "exchange"},'
    b'{"phase": 3, "epoch": 0, "kind": "exchange"}], "tiles": ['
    b'{"physical_tile": 0, "samples": [[0, 0, 5], [1, 5, 10]]},'
    b'{"physical_tile": 1, "samples": [[1, 0, 5], [0, 5, 10]]},'
    b'{"physical_tile": 2, "samples": [[0, 0, 5], [2, 5, 10]]}]}'
)

# A profile of one compute sample: no barrier at all.
NO_BARRIERS = (
    b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 1000, "steps": ['
    b'{"phase": 1, "epoch": 0, "kind": "compute", "kernel": "k"}], "tiles": ['
    b'{"physical_tile": 0, "samples": [[0, 0, 5]]}]}'
)


def options_of(shared_clock):
    return ["--shared-clock"] if shared_clock else []


def most_blamed(barrier):
    """Returns a barrier of the command line's JSON as the frame's row."""
    row = {name: value for name, value in barrier.items() if name != "blame"}
    largest = barrier["blame"][0] if barrier["blame"] else {}
    row["most_blamed_operation"] = largest.get("operation")
    row["most_blamed_kernel"] = largest.get("kernel")
    row["most_blamed_tile_cycles"] = largest.get("blamed_wait_tile_cycles")
    return row


@pytest.mark.parametrize("shared_clock", [False, True])
def test_waits_are_the_command_lines(example, shared_clock):
    expected = cli_json("waits", example, *options_of(shared_clock))
    report = zp.load(example).waits(shared_clock=shared_clock)
    for name in ("clock_hz", "participations", "participating_tiles", "wait_tile_cycles",
                 "wait_tile_ms", "mean_wait_cycles"):
        assert getattr(report, name) == expected[name], name
    # The JSON nests each barrier's blame; the frame has the CSV's columns of
    # the largest share instead, and the shares in .blame.
    assert rows(report.barriers) == [most_blamed(barrier) for barrier in expected["barriers"]]
    csv_header = run_cli("waits", example, "--format", "csv", "--section", "barriers", "--quiet",
                         *options_of(shared_clock)).stdout.splitlines()[0]
    assert ",".join(report.barriers.columns) == csv_header
    assert rows(report.blame) == [
        {"epoch": b["epoch"], "phase": b["phase"], **share}
        for b in expected["barriers"]
        for share in b["blame"]
    ]
    assert rows(report.tiles) == expected["tiles"]
    assert rows(report.kernels) == expected["kernels"]
    # The example blames some wait on no kernel: "(other)" has no operation.
    other = report.kernels[report.kernels.kernel == "(other)"]
    assert len(other) == 1 and other.operation.iloc[0] is None


@pytest.mark.parametrize("shared_clock", [False, True])
def test_the_critical_path_is_the_command_lines(example, shared_clock):
    expected = cli_json("critical-path", example, "--segments", "100000", *options_of(shared_clock))
    path = zp.load(example).critical_path(shared_clock=shared_clock)
    for name in ("clock_hz", "start", "end", "path_span_cycles", "path_span_ms",
                 "after_path_cycles", "after_path_ms", "profile_span_cycles", "barriers",
                 "segment_count"):
        assert getattr(path, name) == expected[name], name
    assert rows(path.kernels) == expected["kernels"]
    assert rows(path.kinds) == expected["kinds"]
    # The frame keeps time order; the command lists the longest first, ties in time order.
    longest = path.segments.sort_values("length_cycles", ascending=False, kind="stable")
    assert rows(longest) == expected["segments"]
    assert (path.segments.start.iloc[1:].to_numpy() == path.segments.end.iloc[:-1].to_numpy()).all()
    assert path.segments.tile.isna().tolist() == (path.segments.kind == "barrier").tolist()


# One what-if asked of both front ends: (note, keywords, command-line options).
WHAT_IF_CASES = [
    ("no change gives the measured run back", {}, []),
    ("a kernel twice as fast", {"speedups": {"matmul_0": 2}}, ["--speedup", "matmul_0=2"]),
    (
        "a float is its shortest decimal: 1.2 is 6/5, as on the command line",
        {"speedups": {"matmul_0": 1.2}},
        ["--speedup", "matmul_0=1.2"],
    ),
    (
        "1.5 and 0.8 make 1.2 exactly",
        {"speedups": [("matmul_0", 1.5), "matmul_0=0.8"]},
        ["--speedup", "matmul_0=1.5", "--speedup", "matmul_0=0.8"],
    ),
    (
        "operation:kernel as text, slower, and a tile: factors multiply",
        {"speedups": ["block2/matmul:matmul_0=0.5"], "tiles": [(3, 1.5)]},
        ["--speedup", "block2/matmul:matmul_0=0.5", "--tile", "3=1.5"],
    ),
    (
        "balanced, on the shared-clock axis, three barriers",
        {"balance": True, "shared_clock": True, "limit": 3},
        ["--balance", "--shared-clock", "--limit", "3"],
    ),
    (
        "two kernels and tiles as a dict",
        {"speedups": [("softmax_2", 4), "conv_1=1.25"], "tiles": {"0": 2, 7: 2}},
        ["--speedup", "softmax_2=4", "--speedup", "conv_1=1.25", "--tile", "0=2", "--tile", "7=2"],
    ),
]


@pytest.mark.parametrize(
    "note,keywords,options", WHAT_IF_CASES, ids=[c[0] for c in WHAT_IF_CASES]
)
def test_what_if_is_the_command_lines(example, note, keywords, options):
    del note
    expected = cli_json("what-if", example, *options, *([] if "limit" in keywords else
                                                          ["--limit", "100000"]))
    answer = zp.load(example).what_if(**keywords)
    assert answer.clock_hz == expected["clock_hz"]
    assert answer.changes == expected["changes"]
    assert {name: getattr(answer, name) for name in expected["summary"]} == expected["summary"]
    assert rows(answer.barriers) == expected["barriers"]
    if not keywords:
        assert answer.gain_cycles == 0 and (answer.barriers.moved_cycles == 0).all()


# Changes what_if() refuses: (note, keywords, exception, message, the command
# line's options for the same change, or None where it has no such form).
RANGE = "expected a number from 0.000001 to 1000000 with at most 12 decimals"
BAD_CHANGES = [
    ("unknown kernel", {"speedups": {"matmul": 2}}, ValueError,
     'speedups matmul=2: no counted compute step runs kernel "matmul"', ["--speedup", "matmul=2"]),
    ("unknown tile", {"tiles": ["99=2"]}, ValueError, "tiles 99=2: no tile has physical number 99",
     ["--tile", "99=2"]),
    ("factor 0", {"speedups": {"matmul_0": 0}}, ValueError,
     f"speedups: the factor of 'matmul_0': {RANGE}, found 0", ["--speedup", "matmul_0=0"]),
    ("negative factor as text", {"tiles": ["3=-1"]}, ValueError,
     f"tiles: the factor of '3': {RANGE}, found '-1'", ["--tile", "3=-1"]),
    ("infinite factor", {"speedups": {"matmul_0": float("inf")}}, ValueError, RANGE, None),
    ("factor not a number", {"speedups": {"matmul_0": "fast"}}, ValueError,
     f"{RANGE}, found 'fast'", ["--speedup", "matmul_0=fast"]),
    ("a long decimal below the range", {"speedups": {"matmul_0": "0.00000000000000000001"}},
     ValueError, RANGE, ["--speedup", "matmul_0=0.00000000000000000001"]),
    ("a float below the range", {"tiles": {3: 1e-30}}, ValueError,
     f"tiles: the factor of 3: {RANGE}, found 1e-30", ["--tile", "3=1e-30"]),
    ("a float with more decimals than a factor has", {"speedups": {"matmul_0": 1 / 3}},
     ValueError, f"{RANGE}, found 0.3333333333333333",
     ["--speedup", "matmul_0=0.3333333333333333"]),
    ("factors whose product needs more than 64 bits",
     {"speedups": [("matmul_0", 999999.999989), "matmul_0=999999.999989"]}, ValueError,
     'the speed factors of kernel "block0/matmul:matmul_0" multiply to a fraction whose terms',
     ["--speedup", "matmul_0=999999.999989", "--speedup", "matmul_0=999999.999989"]),
    ("factor as bool", {"speedups": {"matmul_0": True}}, TypeError,
     "speedups: the factor of 'matmul_0': expected a number, found True", None),
    ("text without a factor", {"speedups": ["matmul_0"]}, ValueError,
     'speedups: expected KERNEL=F such as KERNEL=2 or KERNEL=1.5, found "matmul_0"',
     ["--speedup", "matmul_0"]),
    ("one text, not a list", {"speedups": "matmul_0=2"}, TypeError,
     "speedups: expected a dict {KERNEL: F}", None),
    ("tile not a number", {"tiles": {"x": 2}}, TypeError, "tiles: expected a tile number", None),
    ("tile too large", {"tiles": {2**32: 2}}, ValueError,
     "tiles: expected a tile number from 0 to 4294967295", None),
    ("kernel not a text", {"speedups": {3: 2}}, TypeError, "speedups: expected a kernel name",
     None),
    ("balance not a bool", {"balance": 1}, TypeError, "balance: expected True or False", None),
    ("negative limit", {"limit": -1}, ValueError, "limit: expected a whole number", None),
]


@pytest.mark.parametrize(
    "note,keywords,error,message,options", BAD_CHANGES, ids=[c[0] for c in BAD_CHANGES]
)
def test_bad_changes_are_refused_naming_them(example, note, keywords, error, message, options):
    del note
    with pytest.raises(error) as raised:
        zp.load(example).what_if(**keywords)
    assert message in str(raised.value)
    if options is not None:
        assert run_cli("what-if", example, *options, check=False).returncode == 2


def test_barriers_met_in_contradicting_orders_have_no_answer():
    profile = zp.load(CONTRADICTING)
    conflict = ("the tiles meet the barriers in no single order: tile 1 meets 0/1 after 0/2, "
                "and other tiles lead from 0/1 back to 0/2; ")
    with pytest.raises(zp.ProfileError) as raised:
        profile.what_if()
    assert str(raised.value) == conflict + "the what-if model needs one order"
    with pytest.raises(zp.ProfileError) as raised:
        profile.critical_path()
    assert str(raised.value) == conflict + "the critical path needs one order"


def test_a_profile_without_barriers_gives_empty_frames_of_the_documented_columns():
    profile = zp.load(NO_BARRIERS)
    waits, path, answer = profile.waits(), profile.critical_path(), profile.what_if()
    assert (waits.participations, waits.wait_tile_cycles, waits.mean_wait_cycles) == (0, 0, 0.0)
    assert (path.path_span_cycles, path.segment_count, answer.gain_share) == (0, 0, 0.0)
    # No path: all of the run is after it.
    assert path.after_path_cycles == path.profile_span_cycles == answer.measured_span_cycles == 5
    frames = {
        "waits.barriers": (waits.barriers, "most_blamed_tile_cycles", "float64"),
        "waits.blame": (waits.blame, "blamed_wait_tile_cycles", "float64"),
        "waits.tiles": (waits.tiles, "wait_imposed_tile_cycles", "int64"),
        "path.segments": (path.segments, "tile", "Int64"),
        "answer.barriers": (answer.barriers, "gain_cycles", "int64"),
    }
    for name, (frame, column, dtype) in frames.items():
        assert isinstance(frame, pd.DataFrame) and frame.empty, name
        assert str(frame[column].dtype) == dtype, name


def test_the_results_do_not_depend_on_the_thread_count(example):
    one, three = zp.load(example, threads=1), zp.load(example, threads=3)
    assert one.waits().blame.equals(three.waits().blame)
    assert one.critical_path().segments.equals(three.critical_path().segments)
    assert one.what_if(balance=True).barriers.equals(three.what_if(balance=True).barriers)


@pytest.mark.parametrize(
    "method,command",
    [("waits", "waits"), ("critical_path", "critical-path"), ("what_if", "what-if")],
)
def test_help_reads_like_the_commands(method, command):
    text = inspect.getdoc(getattr(zp.Profile, method))
    help_text = " ".join(run_cli(command, "--help").stdout.split())
    first_sentence = " ".join(text.split("\n\n")[0].split())
    assert first_sentence.rstrip(".") in help_text
    for name in inspect.signature(getattr(zp.Profile, method)).parameters:
        if name != "self":
            assert f"\n  {name} " in text, name


def test_a_barrier_nobody_waited_at_blames_nothing():
    # Both tiles arrive at cycle 5 of barrier 1.
    profile = zp.load(
        b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 1000, "steps": ['
        b'{"phase": 1, "epoch": 0, "kind": "compute", "kernel": "k"},'
        b'{"phase": 1, "epoch": 0, "kind": "exchange"}], "tiles": ['
        b'{"physical_tile": 0, "samples": [[0, 0, 5], [1, 5, 9]]},'
        b'{"physical_tile": 1, "samples": [[0, 0, 5], [1, 5, 8]]}]}'
    )
    waits = profile.waits()
    assert rows(waits.barriers[["wait_tile_cycles", "most_blamed_operation", "most_blamed_kernel",
                                "most_blamed_tile_cycles"]]) == [
        {"wait_tile_cycles": 0, "most_blamed_operation": None, "most_blamed_kernel": None,
         "most_blamed_tile_cycles": None}
    ]
    assert waits.blame.empty and waits.kernels.empty
