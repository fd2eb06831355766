"""The profile as it is: samples() and steps() against the file and the command
line, and every function on an empty profile."""

import json

import numpy as np
import pandas as pd
import pytest

import zerin_profile as zp
from conftest import EXAMPLE, cli_json, rows


@pytest.fixture(name="document", scope="module")
def document_fixture():
    """The example profile file, parsed by Python's own JSON reader."""
    with open(EXAMPLE, encoding="utf-8") as file:
        return json.load(file)


def test_samples_hold_the_files_samples_in_order(example, document):
    samples = zp.load(example).samples()
    assert list(samples.columns) == [
        "tile", "step", "start_cycle", "end_cycle", "offset", "duration_cycles"
    ]
    assert list(samples.dtypes) == [np.uint32] * 4 + [np.int64] * 2
    expected = [
        (tile["physical_tile"], *sample) for tile in document["tiles"] for sample in tile["samples"]
    ]
    actual = samples[["tile", "step", "start_cycle", "end_cycle"]].itertuples(index=False)
    assert [tuple(int(v) for v in row) for row in actual] == expected
    assert isinstance(samples.index, pd.RangeIndex)


@pytest.mark.parametrize("shared_clock", [False, True])
def test_sample_offsets_are_the_command_lines(example, shared_clock):
    # Every sample of non-zero length on the axis is listed by the query, with
    # its offset and duration: the two must place every sample alike.
    options = ["--shared-clock"] if shared_clock else []
    listed = cli_json("query", example, "--samples", "1000", *options)["samples"]
    samples = zp.load(example).samples(shared_clock=shared_clock)
    placed = samples[samples.duration_cycles > 0]
    assert sorted(zip(placed.tile, placed.offset, placed.duration_cycles)) == sorted(
        (s["physical_tile"], s["offset"], s["duration"]) for s in listed
    )
    axis = zp.load(example).axis(shared_clock)
    dropped = samples[(samples.duration_cycles == 0) & (samples.start_cycle != samples.end_cycle)]
    assert len(dropped) == axis["dropped_samples"]


def test_samples_do_not_depend_on_the_thread_count(example):
    frames = [zp.load(example, threads=threads).samples() for threads in (1, 2, 7)]
    assert frames[0].equals(frames[1]) and frames[0].equals(frames[2])


def test_steps_hold_the_files_step_table(example, document):
    steps = zp.load(example).steps()
    assert list(steps.columns) == [
        "kind", "operation", "kernel", "phase", "epoch", "local_index",
        "exchange_event_cycles", "metadata", "exchange_activities",
    ]
    assert steps.index.name == "step"
    assert list(steps.index) == list(range(len(document["steps"])))
    assert list(steps.kind.cat.categories) == [
        "exchange", "compute", "synchronization", "idle", "unknown"
    ]
    assert str(steps.operation.dtype) == "category" and str(steps.kernel.dtype) == "category"
    expected = [
        {
            "kind": step["kind"],
            "operation": step["operation"],
            "kernel": step["kernel"],
            "phase": step["phase"],
            "epoch": step["epoch"],
            "local_index": step["local_index"],
            "exchange_event_cycles": step["exchange_event_cycles"],
            "metadata": step["metadata"],
            "exchange_activities": step["exchange_activities"],
        }
        for step in document["steps"]
    ]
    assert rows(steps) == expected


def test_a_step_kind_outside_the_four_is_unknown():
    profile = zp.load(
        b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 1, "steps": ['
        b'{"phase": 0, "epoch": 0, "kind": 9, "exchange_activities": '
        b'[{"kind": 7, "start_cycle": 0, "end_cycle": 1}]}], "tiles": []}'
    )
    steps = profile.steps()
    assert list(steps.kind) == ["unknown"]
    assert steps.exchange_activities[0][0]["kind"] == "unknown"


def test_samples_joined_with_steps_count_as_the_query_does(example):
    profile = zp.load(example)
    samples = profile.samples().join(profile.steps(), on="step")
    counted = samples[samples.duration_cycles > 0].groupby("kernel", observed=True).size()
    groups = profile.query(group_by="kernel").groups
    names = groups.name.replace("(no kernel)", "")
    assert dict(zip(names, groups.sample_count)) == {k: int(v) for k, v in counted.items()}


EMPTY = b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 5, "steps": [], "tiles": []}'


# Every function on a profile without tiles: each frame keeps its columns and
# dtypes with no rows. (function, what it returns when called on the profile.)
EMPTY_CASES = [
    ("samples", lambda p: p.samples()),
    ("steps", lambda p: p.steps()),
    ("query groups", lambda p: p.query().groups),
    ("query samples", lambda p: p.query(samples=5).samples),
    ("exchanges", lambda p: p.exchanges()),
    ("phases", lambda p: p.phases()),
    ("phase kernels", lambda p: p.phases().kernels),
]


@pytest.mark.parametrize("name,call", EMPTY_CASES, ids=[name for name, _ in EMPTY_CASES])
def test_an_empty_profile_gives_empty_frames_of_the_same_layout(example, name, call):
    del name
    frame = call(zp.load(EMPTY))
    reference = call(zp.load(example))
    assert len(frame) == 0
    assert list(frame.columns) == list(reference.columns)
    assert [str(t) for t in frame.dtypes] == [str(t) for t in reference.dtypes]


def test_an_empty_profile_has_no_samples_and_no_span():
    profile = zp.load(EMPTY)
    assert len(profile) == 0
    assert profile.info()["span_cycles"] == 0
    assert profile.exchange_summary()["exchange_samples"] == 0
    assert profile.query().matched_sample_count == 0
