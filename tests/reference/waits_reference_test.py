#!/usr/bin/env python3
"""The waits, critical-path and what-if commands against a plain second implementation.

Seeded random small profiles, in the JSON profile format, exercise what these
reports must get right: samples the crop drops (barrier samples among them),
zero-length samples, counter wraps (also within the tiles' first samples),
tiles meeting barriers in contradicting orders, one-tile barriers, equal
arrivals, repeat remainders, inactive compute, tiles without barriers, empty
tiles, repeated physical tiles, marked synchronization barriers, both axes and
the what-if changes. For every profile the command's JSON is compared, figure
by figure, with waits_reference.py; a table of disagreements fails the test.

    waits_reference_test.py ZERIN_PROFILE [--seeds N] [--seed S] [--keep DIR]
"""

import argparse
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import waits_reference as ref  # noqa: E402

# The reference's name of every figure -> the command's JSON name, per record.
# A list's records are found under "<record>.<list>". A figure renamed in the
# output is renamed here and nowhere else.
FIELDS = {
    "input": {
        "files": "files",
        "axis": "axis",
        "origin": "origin",
        "crop": "crop_cycles",
        "dropped": "dropped_samples",
        "cut": "cut_samples",
    },
    "waits": {
        "input": "input",
        "clock_hz": "clock_hz",
        "participations": "participations",
        "participating_tiles": "participating_tiles",
        "wait": "wait_tile_cycles",
        "wait_ms": "wait_tile_ms",
        "mean_wait": "mean_wait_cycles",
        "barriers": "barriers",
        "tiles": "tiles",
        "kernels": "kernels",
    },
    "waits.barriers": {
        "epoch": "epoch",
        "phase": "phase",
        "participants": "participants",
        "first_arrival": "first_arrival",
        "last_arrival": "last_arrival",
        "last_exit": "last_exit",
        "last_tile": "last_arriving_tile",
        "spread": "spread_cycles",
        "slack": "slack_cycles",
        "lateness": "lateness_cycles",
        "wait": "wait_tile_cycles",
        "wait_ms": "wait_tile_ms",
        "mean_wait": "mean_wait_cycles",
        "blame": "blame",
    },
    "waits.barriers.blame": {
        "operation": "operation",
        "kernel": "kernel",
        "share": "blamed_wait_tile_cycles",
    },
    "waits.tiles": {
        "tile": "physical_tile",
        "barriers": "barriers",
        "times_last": "times_last",
        "last_share": "last_share",
        "wait_endured": "wait_endured_cycles",
        "wait_imposed": "wait_imposed_tile_cycles",
        "wait_imposed_ms": "wait_imposed_tile_ms",
    },
    "waits.kernels": {
        "operation": "operation",
        "kernel": "kernel",
        "blamed_wait": "blamed_wait_tile_cycles",
        "blamed_wait_ms": "blamed_wait_tile_ms",
        "share_of_wait": "share_of_wait",
        "barriers_blamed": "barriers_blamed",
    },
    "critical-path": {
        "input": "input",
        "clock_hz": "clock_hz",
        "start": "start",
        "end": "end",
        "path_span": "path_span_cycles",
        "path_span_ms": "path_span_ms",
        "after_path": "after_path_cycles",
        "after_path_ms": "after_path_ms",
        "profile_span": "profile_span_cycles",
        "barriers": "barriers",
        "segment_count": "segment_count",
        "kernels": "kernels",
        "kinds": "kinds",
        "segments": "segments",
    },
    "critical-path.kernels": {
        "operation": "operation",
        "kernel": "kernel",
        "on_path": "on_path_cycles",
        "on_path_ms": "on_path_ms",
        "share_of_path": "share_of_path",
        "imbalance": "imbalance_cycles",
    },
    "critical-path.kinds": {
        "kind": "kind",
        "on_path": "on_path_cycles",
        "on_path_ms": "on_path_ms",
        "share_of_path": "share_of_path",
        "imbalance": "imbalance_cycles",
    },
    "critical-path.segments": {
        "kind": "kind",
        "epoch": "epoch",
        "phase": "phase",
        "tile": "tile",
        "start": "start",
        "end": "end",
        "length": "length_cycles",
        "length_ms": "length_ms",
    },
    "what-if": {
        "input": "input",
        "clock_hz": "clock_hz",
        "changes": "changes",
        "summary": "summary",
        "barriers": "barriers",
    },
    "what-if.changes": {"speedups": "speedups", "tiles": "tiles", "balance": "balance"},
    "what-if.changes.speedups": {"kernel": "kernel", "factor": "factor"},
    "what-if.changes.tiles": {"tile": "physical_tile", "factor": "factor"},
    "what-if.summary": {
        "measured_span": "measured_span_cycles",
        "measured_span_ms": "measured_span_ms",
        "predicted_span": "predicted_span_cycles",
        "predicted_span_ms": "predicted_span_ms",
        "gain": "gain_cycles",
        "gain_ms": "gain_ms",
        "gain_share": "gain_share",
        "model_violations": "model_violations",
    },
    "what-if.barriers": {
        "epoch": "epoch",
        "phase": "phase",
        "last_arrival": "last_arrival",
        "predicted_last_arrival": "predicted_last_arrival",
        "moved": "moved_cycles",
        "own_gain": "gain_cycles",
    },
}
# Members of every output that the reference does not compute.
ENVELOPE = {"schema_version", "tool"}

# Real figures (ms, shares, ratios) are compared to a relative 1e-9: the
# documentation fixes their formulas but not the order of every floating-point
# operation (a mean taken as a sum then a division, or a product divided
# later), which moves the last bits. Below 1 the bound is 1e-9 absolute: an
# imbalance that is a difference of two nearly equal sums keeps only that
# rounding noise. Integers are compared exactly.
RELATIVE = 1e-9


def close(expected, got):
    return abs(expected - got) <= RELATIVE * max(1.0, abs(expected), abs(got))


def compare(record, expected, got, where, found):
    """Appends (where, expected, got) to `found` for every figure that differs."""
    names = FIELDS[record]
    if not isinstance(got, dict):
        found.append((where, "an object", got))
        return
    extra = set(got) - set(names.values()) - (ENVELOPE if "." not in record else set())
    for name in sorted(extra):
        found.append((f"{where}.{name}", "(no such figure)", got[name]))
    for ours, theirs in names.items():
        value = expected[ours]
        place = f"{where}.{theirs}"
        if theirs not in got:
            found.append((place, value, "(missing)"))
            continue
        if ours == "input":
            compare("input", value, got[theirs], place, found)
        elif isinstance(value, dict):
            compare(f"{record}.{ours}", value, got[theirs], place, found)
        elif isinstance(value, list) and all(isinstance(row, dict) for row in value):
            rows = got[theirs]
            if not isinstance(rows, list) or len(rows) != len(value):
                found.append(
                    (f"{place} (rows)", len(value), len(rows) if isinstance(rows, list) else rows)
                )
                continue
            for index, (mine, theirs_row) in enumerate(zip(value, rows)):
                compare(f"{record}.{ours}", mine, theirs_row, f"{place}[{index}]", found)
        elif isinstance(value, float):
            if not (
                isinstance(got[theirs], (int, float))
                and not isinstance(got[theirs], bool)
                and close(value, got[theirs])
            ):
                found.append((place, value, got[theirs]))
        elif value != got[theirs] or type(value) is not type(got[theirs]):
            found.append((place, value, got[theirs]))


# ---------------------------------------------------------------------------
# Random profiles

MOD = 1 << 32
KERNELS = [
    ("blk/matmul", "matmul"),
    ("blk/matmul", "conv"),
    ("blk/norm", "matmul"),  # one kernel in two operations: KERNEL names both
    ("blk/norm", "norm"),
    ("blk/misc", ""),  # counted compute without a kernel
]
DURATIONS = [0, 1, 2, 5, 5, 10, 10, 20, 40]
FACTORS = [
    "2",
    "1.5",
    "0.8",
    "1.2",
    "0.5",
    "3",
    "0.333333333333",
    "1000000",
    "0.000001",
    "7.25",
    "1.000000000001",
    "10",
]


class Builder:
    """The steps table, one entry per distinct step (sometimes a repeated one)."""

    def __init__(self, rng):
        self.rng = rng
        self.steps = []
        self.index = {}

    def step(self, kind, barrier=(0, 0), operation="", kernel="", metadata=()):
        numbers = {"exchange": 0, "compute": 1, "synchronization": 2, "idle": 3}
        record = {
            "phase": barrier[1],
            "epoch": barrier[0],
            "operation": operation,
            # A kind may be written as its number; 9 is outside the named ones.
            "kind": numbers[kind] if kind in numbers and self.rng.random() < 0.1 else kind,
            "kernel": kernel,
            "metadata": [list(entry) for entry in metadata],
        }
        key = json.dumps(record, sort_keys=True)
        if key not in self.index or self.rng.random() < 0.03:
            self.index[key] = len(self.steps)
            self.steps.append(record)
        return self.index[key]


def barrier_steps(builder, rng, barrier):
    """Step ids of one arrival at a barrier: an exchange, marked synchronization, or both."""
    marked = (
        [("reason", "ExchangeBarrier")]
        if rng.random() < 0.8
        else [("x", "1"), ("reason", "ExchangeBarrier")]
    )
    style = rng.random()
    exchange = builder.step("exchange", barrier, "blk/exchange")
    sync = builder.step("synchronization", barrier, "blk/sync", metadata=marked)
    if style < 0.6:
        return [exchange]
    if style < 0.85:
        return [sync, exchange]
    return [sync]


def pieces(builder, rng, barriers):
    """What a tile runs between two barriers: (step id or None for a gap, duration)."""
    out = []
    for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4])):
        roll = rng.random()
        duration = rng.choice(DURATIONS)
        if roll < 0.55:
            operation, kernel = rng.choice(KERNELS)
            out.append((builder.step("compute", (0, 0), operation, kernel), duration))
        elif roll < 0.62:
            operation, kernel = rng.choice(KERNELS)
            out.append(
                (
                    builder.step("compute", (0, 0), operation, kernel, [("active", "false")]),
                    duration,
                )
            )
        elif roll < 0.70:
            out.append(
                (
                    builder.step(
                        rng.choice(["compute", "idle"]), (0, 0), "blk/repeat", "repeat-remainder"
                    ),
                    duration,
                )
            )
        elif roll < 0.76:
            out.append((builder.step("idle", (0, 0), "blk/idle"), duration))
        elif roll < 0.82:
            out.append(
                (
                    builder.step(
                        "synchronization", (0, 0), "blk/sync", metadata=[("reason", "Other")]
                    ),
                    duration,
                )
            )
        elif roll < 0.86:
            out.append((builder.step(9, (0, 0), "blk/new"), duration))
        elif roll < 0.90 and barriers:
            # A zero-length sample of some barrier: it makes no arrival, but it
            # ends the compute kept so far.
            out.append((builder.step("exchange", rng.choice(barriers), "blk/exchange"), 0))
        else:
            out.append((None, rng.choice([1, 3, 7])))
    return out


def random_profile(rng):
    builder = Builder(rng)
    # One in ten is larger: medians over many tiles, several cycles of links.
    large = rng.random() < 0.1
    pairs = [(epoch, phase) for epoch in range(4 if large else 3) for phase in range(4)]
    barriers = rng.sample(pairs, rng.choice([3, 6, 9, 12] if large else [0, 1, 2, 3, 3, 4, 4, 5]))
    order = sorted(barriers) if rng.random() < 0.5 else barriers
    contradicting = rng.random() < 0.12
    revisits = rng.random() < 0.08
    synchronous = not contradicting and not revisits and rng.random() < 0.6

    tiles = []
    for index in range(rng.randint(8, 24) if large else rng.randint(1, 6)):
        roll = rng.random()
        number = index if not tiles or rng.random() > 0.1 else rng.choice(tiles)["number"]
        if roll < 0.07:
            sequence, empty = [], True
        elif roll < 0.15:
            sequence, empty = [], False
        else:
            sequence, empty = [b for b in order if rng.random() < 0.85], False
        if contradicting and len(sequence) >= 2 and rng.random() < 0.5:
            i, j = sorted(rng.sample(range(len(sequence)), 2))
            sequence[i], sequence[j] = sequence[j], sequence[i]
        if revisits and len(sequence) >= 2 and rng.random() < 0.5:
            sequence.append(sequence[rng.randrange(len(sequence) - 1)])
        if tiles and not empty and rng.random() < 0.3:
            # The same work as the tile before: equal arrivals.
            twin = tiles[-1]
            tiles.append(dict(twin, number=number, plan=list(twin["plan"]), samples=[]))
            continue
        plan = [
            (pieces(builder, rng, barriers), b, barrier_steps(builder, rng, b)) for b in sequence
        ]
        prelude = []
        if barriers and rng.random() < 0.2:
            # An early barrier sample, likely inside the crop on an early tile.
            prelude = [
                (
                    builder.step("exchange", rng.choice(barriers), "blk/exchange"),
                    rng.choice([1, 2, 5]),
                )
            ]
        tiles.append(
            {
                "number": number,
                "empty": empty,
                "time": rng.choice([0, 0, 0, 3, 10, 30]),
                "plan": plan,
                "prelude": prelude,
                "tail": pieces(builder, rng, barriers),
                "skew": rng.randint(0, 120),
                "samples": [],
            }
        )

    def lay(tile, runs):
        for step, duration in runs:
            if step is not None:
                tile["samples"].append([step, tile["time"], tile["time"] + duration])
            tile["time"] += duration

    def arrive(tile, steps, exit_time):
        """Barrier samples from the tile's time to `exit_time`, split when there are two."""
        start = tile["time"]
        exit_time = max(exit_time, start)
        if len(steps) == 2:
            middle = start + rng.randint(0, exit_time - start)
            tile["samples"].append([steps[0], start, middle])
            tile["samples"].append([steps[1], middle, exit_time])
        else:
            tile["samples"].append([steps[0], start, exit_time])
        tile["time"] = exit_time

    for tile in tiles:
        lay(tile, tile["prelude"])
    if synchronous:
        # Every tile waits at each barrier for the last; a few leave early.
        for b in order:
            waiting = [tile for tile in tiles if tile["plan"] and tile["plan"][0][1] == b]
            for tile in waiting:
                lay(tile, tile["plan"][0][0])
            if not waiting:
                continue
            release = max(tile["time"] for tile in waiting) + rng.choice([0, 2, 5, 10])
            for tile in waiting:
                _, _, steps = tile["plan"].pop(0)
                arrive(tile, steps, release + rng.choice([0, 0, 0, 0, 1, 3, -4]))
    else:
        for tile in tiles:
            for runs, _, steps in tile["plan"]:
                lay(tile, runs)
                arrive(tile, steps, tile["time"] + rng.choice(DURATIONS))
            tile["plan"] = []
    for tile in tiles:
        lay(tile, tile["tail"])

    # Each tile's counter: one base for all (mostly near the wrap), plus a skew.
    roll = rng.random()
    base = (
        MOD - rng.randint(0, 300)
        if roll < 0.4
        else rng.randrange(MOD)
        if roll < 0.8
        else rng.randint(0, 50)
    )
    aligned = rng.random() < 0.3
    out_tiles = []
    for tile in tiles:
        counter = base + (0 if aligned else tile["skew"])
        samples = (
            []
            if tile["empty"]
            else [[s, (counter + a) % MOD, (counter + b) % MOD] for s, a, b in tile["samples"]]
        )
        out_tiles.append({"physical_tile": tile["number"], "samples": samples})
    if rng.random() < 0.03:
        # A sample written with its end before its start: about 2^32 cycles long.
        candidates = [t["samples"] for t in out_tiles if t["samples"]]
        if candidates:
            sample = rng.choice(rng.choice(candidates))
            sample[2] = (sample[1] - rng.randint(1, 100)) % MOD
    clock = rng.choice([1330000000, 1330000000, 1000, 0])
    return {
        "format": "zerin-profile",
        "version": "1.0",
        "clock_hz": clock,
        "steps": builder.steps,
        "tiles": out_tiles,
    }


def random_changes(rng, profile, shared_clock):
    """what-if options for a profile: speed-ups of kernels it runs, tile factors, balance."""
    model = ref.Model(profile, shared_clock)
    # Mostly kernels that counted compute runs; now and then any kernel of a
    # compute step, which may be refused.
    kernels = sorted(
        {
            (s.step.operation, s.step.kernel)
            for t in model.tiles
            for s in t.samples
            if s.step.may_count and s.kept
        }
    )
    if not kernels or rng.random() < 0.05:
        kernels = sorted(
            {(s["operation"], s["kernel"]) for s in profile["steps"] if s["kind"] in ("compute", 1)}
        )
    numbers = sorted({t["physical_tile"] for t in profile["tiles"]})
    options = []
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        if kernels:
            operation, kernel = rng.choice(kernels)
            name = kernel if kernel and rng.random() < 0.6 else f"{operation}:{kernel}"
            # Three of the slowest factor meet in a product of 10^18, which can
            # predict times beyond what the prediction holds.
            repeat = 3 if rng.random() < 0.05 else 1
            factor = "0.000001" if repeat == 3 else rng.choice(FACTORS)
            options += ["--speedup", f"{name}={factor}"] * repeat
    for _ in range(rng.choice([0, 0, 1, 2])):
        if numbers:
            options += ["--tile", f"{rng.choice(numbers)}={rng.choice(FACTORS)}"]
    if rng.random() < 0.4:
        options.append("--balance")
    return options


# ---------------------------------------------------------------------------
# Small profiles for the sentences that random ones reach too rarely


def tiny(*tiles, steps=(), clock=1000):
    """A profile of the steps below (and `steps` from 7 on).

    Tiles are given as (physical tile, [(step, start, end), ...]).
    """
    steps = [
        {"phase": 0, "epoch": 0, "operation": "op", "kind": "compute", "kernel": "k"},  # 0
        {"phase": 0, "epoch": 0, "operation": "op", "kind": "compute", "kernel": "j"},  # 1
        {"phase": 1, "epoch": 0, "operation": "x", "kind": "exchange"},  # 2: barrier 0/1
        {"phase": 2, "epoch": 0, "operation": "x", "kind": "exchange"},  # 3: barrier 0/2
        {"phase": 3, "epoch": 0, "operation": "x", "kind": "exchange"},  # 4: barrier 0/3
        {
            "phase": 0,
            "epoch": 0,
            "operation": "op",
            "kind": "compute",
            "kernel": "unrun",
        },  # 5: no sample runs it
        {"phase": 0, "epoch": 0, "operation": "op", "kind": "idle"},  # 6
        *steps,
    ]
    return {
        "format": "zerin-profile",
        "version": "1.0",
        "clock_hz": clock,
        "steps": steps,
        "tiles": [
            {"physical_tile": number, "samples": [list(s) for s in samples]}
            for number, samples in tiles
        ],
    }


# Two tiles, one barrier; tile 0 arrives late with 50 cycles of k.
FIXED = tiny((0, [(0, 100, 150), (2, 150, 170)]), (1, [(0, 100, 120), (2, 120, 170)]))
# FIXED, with tile 1 also running steps that are no counted compute.
NAMED_STEPS = tiny(
    (0, [(0, 100, 150), (2, 150, 170)]),
    (1, [(7, 100, 105), (8, 105, 110), (9, 110, 115), (0, 115, 120), (2, 120, 170)]),
    steps=[
        {
            "phase": 0,
            "epoch": 0,
            "operation": "op",
            "kind": "compute",
            "kernel": "off",
            "metadata": [["active", "false"]],
        },
        {"phase": 0, "epoch": 0, "operation": "op", "kind": "idle", "kernel": "busy"},
        {
            "phase": 0,
            "epoch": 0,
            "operation": "op",
            "kind": "compute",
            "kernel": "repeat-remainder",
        },
    ],
)
ZERO_K_ON_TILE_2 = tiny(
    (0, [(0, 100, 150), (2, 150, 170)]),
    (1, [(0, 100, 120), (2, 120, 170)]),
    (2, [(0, 100, 100), (2, 100, 170)]),
)
NO_COMPUTE_ON_TILE_2 = tiny(
    (0, [(0, 100, 150), (2, 150, 170)]),
    (1, [(1, 100, 120), (2, 120, 170)]),
    (2, [(6, 100, 110), (2, 110, 170)]),
)
PROBES = [
    # (why, profile, command, options)
    *(
        (f"what-if {why}", FIXED, "what-if", options)
        for options, why in [
            (["--speedup", "k=0"], "a factor below the range"),
            (["--speedup", "k=0.0000009"], "a factor below the range"),
            (["--speedup", "k=1000000.000001"], "a factor above the range"),
            (["--speedup", "k=0.000001"], "the least factor"),
            (["--speedup", "k=1000000"], "the greatest factor"),
            (["--speedup", "k=1.0000000000001"], "13 decimals"),
            (["--speedup", "k=1.500000000000000"], "trailing zeros do not count as decimals"),
            (["--speedup", "k=1e3"], "an exponent"),
            (["--speedup", "k=-2"], "a sign"),
            (["--speedup", "k=.5"], "no digit before the point"),
            (["--speedup", "k=2."], "no digit after the point"),
            (["--speedup", "k="], "no factor"),
            (["--speedup", "k"], "no ="),
            (["--speedup", "nothing=2"], "a kernel no step runs"),
            (["--speedup", "op:k=2"], "OPERATION:KERNEL"),
            (["--speedup", "other:k=2"], "an operation that does not run the kernel"),
            (["--tile", "7=2"], "a tile number no tile has"),
            (["--tile", "x=2"], "a tile that is no number"),
            (
                ["--speedup", "k=0.000001"] * 3 + ["--speedup", "k=0.5"],
                "a product of 2 x 10^18: fits, predicts too much",
            ),
            (["--speedup", "k=0.000001"] * 4, "a product of 10^24: refused"),
            (
                ["--speedup", "k=0.000001"] * 3 + ["--tile", "1=0.000001"],
                "refused for tile 1 alone",
            ),
            (
                ["--speedup", "k=524288"] * 3 + ["--speedup", "k=64"],
                "a numerator of 2^63 fits in 64 bits",
            ),
            (
                ["--speedup", "k=2", "--speedup", "k=0.5", "--tile", "0=1.2", "--tile", "0=1.25"],
                "factors that cancel",
            ),
            (["--speedup", "k=1.2"], "one factor"),
            (["--speedup", "k=1.5", "--speedup", "k=0.8"], "the same factor in two"),
        ]
    ),
    ("a profile without samples", tiny((0, []), (1, [])), "waits", []),
    ("a profile without samples", tiny((0, []), (1, [])), "critical-path", []),
    ("a profile without samples", tiny((0, []), (1, [])), "what-if", ["--balance"]),
    (
        "--tile names an empty tile",
        tiny((0, [(0, 0, 10), (2, 10, 20)]), (4, [])),
        "what-if",
        ["--tile", "4=2"],
    ),
    (
        "a tile of zero-length samples only ends the run",
        tiny(
            (0, [(0, 0, 10), (2, 10, 20)]),
            (1, [(0, 0, 10), (2, 10, 20)]),
            (2, [(6, 0, 0), (6, 500, 500)]),
        ),
        "what-if",
        ["--speedup", "k=2"],
    ),
    # Tile 0 meets 0/1, 0/2, then 0/1 again: its latest exit is not its last
    # on the chain. Its tail (k after the last sample) starts at the last exit
    # on the chain.
    *(
        (
            "a tile that meets a barrier again",
            tiny(
                (0, [(0, 0, 10), (2, 10, 20), (1, 20, 30), (3, 30, 40), (2, 40, 60), (0, 60, 80)]),
                (1, [(0, 0, 30), (2, 30, 35), (1, 35, 40), (3, 40, 45), (0, 45, 50)]),
            ),
            command,
            options,
        )
        for command, options in [
            ("waits", []),
            ("critical-path", []),
            ("what-if", ["--speedup", "k=2", "--speedup", "j=0.5"]),
        ]
    ),
    # A zero-length sample of barrier 0/3, which tile 0 takes no part in, lies
    # between its compute and 0/1: the compute goes nowhere, the idle and
    # compute tallies run on to 0/1.
    *(
        (
            "a barrier sample of a barrier the tile takes no part in",
            tiny(
                (
                    0,
                    [
                        (6, 0, 5),
                        (0, 5, 40),
                        (4, 40, 40),
                        (1, 40, 50),
                        (2, 50, 60),
                        (0, 60, 70),
                        (3, 70, 80),
                    ],
                ),
                (1, [(0, 0, 10), (2, 10, 60), (3, 60, 80)]),
            ),
            command,
            options,
        )
        for command, options in [
            ("waits", []),
            ("critical-path", []),
            ("what-if", ["--balance"]),
            ("what-if", ["--speedup", "k=0.5"]),
        ]
    ),
    # Tiles 1 and 2 arrive together last: slack 0, the first of them is last.
    (
        "a tie for last",
        tiny(
            (0, [(0, 0, 10), (2, 10, 40)]),
            (1, [(0, 0, 30), (2, 30, 40)]),
            (2, [(1, 0, 30), (2, 30, 40)]),
        ),
        "waits",
        [],
    ),
    # Tile 1 is late by more than its excess of k: (other) takes the larger share.
    (
        "(other) is the largest share",
        tiny(
            (0, [(0, 0, 10), (2, 10, 100)]),
            (1, [(0, 0, 12), (6, 12, 90), (2, 90, 100)]),
            (2, [(0, 0, 10), (2, 10, 100)]),
        ),
        "waits",
        [],
    ),
    # Metadata names may repeat: any entry active=false leaves compute
    # uncounted, any entry reason=ExchangeBarrier marks a barrier.
    *(
        (
            f"repeated metadata names {metadata}",
            tiny(
                (0, [(7, 0, 30), (8, 30, 35), (2, 35, 40)]),
                (1, [(0, 0, 10), (8, 10, 20), (2, 20, 40)]),
                steps=[
                    {
                        "phase": 0,
                        "epoch": 0,
                        "operation": "op",
                        "kind": "compute",
                        "kernel": "k",
                        "metadata": metadata,
                    },
                    {
                        "phase": 1,
                        "epoch": 0,
                        "operation": "s",
                        "kind": "synchronization",
                        "metadata": metadata,
                    },
                ],
            ),
            command,
            [],
        )
        for metadata in (
            [["active", "false"], ["reason", "Other"]],
            [["active", "true"], ["active", "false"]],
            [["reason", "ExchangeBarrier"], ["reason", "Other"]],
            [["reason", "Other"], ["reason", "ExchangeBarrier"]],
        )
        for command in ("waits", "critical-path")
    ),
    # A name that reads both as a kernel and as OPERATION:KERNEL names both
    # pairs; a barrier step whose kernel is repeat-remainder is a barrier.
    (
        "a name with a colon",
        tiny(
            (0, [(7, 0, 30), (8, 30, 40), (2, 40, 50)]),
            (1, [(7, 0, 10), (2, 10, 50)]),
            steps=[
                {"phase": 0, "epoch": 0, "operation": "x", "kind": "compute", "kernel": "a:b"},
                {"phase": 0, "epoch": 0, "operation": "a", "kind": "compute", "kernel": "b"},
            ],
        ),
        "what-if",
        ["--speedup", "a:b=2"],
    ),
    (
        "an exchange step of kernel repeat-remainder",
        tiny(
            (0, [(0, 0, 30), (7, 30, 40), (0, 40, 50), (3, 50, 60)]),
            (1, [(0, 0, 10), (7, 10, 40), (3, 40, 60)]),
            steps=[
                {
                    "phase": 1,
                    "epoch": 0,
                    "operation": "x",
                    "kind": "exchange",
                    "kernel": "repeat-remainder",
                }
            ],
        ),
        "what-if",
        ["--speedup", "k=2"],
    ),
    ("--limit 0", FIXED, "waits", ["--limit", "0"]),
    ("--limit 0", FIXED, "what-if", ["--limit", "0"]),
    ("--segments 0", FIXED, "critical-path", ["--segments", "0"]),
    # Names and products are checked against steps, not samples: a kernel of a
    # counted compute step that no sample runs is a name, one that only other
    # steps run is none, and a zero-length sample of k on tile 2 forms the
    # product of k and tile 2.
    *(
        (f"what-if {why}", NAMED_STEPS, "what-if", ["--speedup", option])
        for option, why in [
            ("unrun=2", "a kernel of a counted compute step no sample runs"),
            ("off=2", "a kernel only inactive compute runs"),
            ("busy=2", "a kernel only an idle step runs"),
            ("repeat-remainder=2", "the repeat-remainder kernel"),
        ]
    ),
    (
        "a tile whose compute of k has no length",
        ZERO_K_ON_TILE_2,
        "what-if",
        ["--speedup", "k=0.000001"] * 2 + ["--tile", "2=0.000001"] * 2,
    ),
    # Only the factor of a kernel on a tile that runs it is formed: tile 2 runs
    # no counted compute, and on tile 0 the factors of k and of the tile cancel.
    *(
        (f"what-if {why}", NO_COMPUTE_ON_TILE_2, "what-if", options)
        for options, why in [
            (
                ["--tile", "2=1.000000000001", "--tile", "2=0.333333333333"],
                "tile factors beyond 64 bits on a tile without compute",
            ),
            (
                ["--speedup", "k=0.000001"] * 4 + ["--tile", "0=1000000"] * 4,
                "a kernel's and a tile's factors that cancel",
            ),
        ]
    ),
]

# Disagreements whose cause is known and reported: each is a reading of the
# documentation that the command follows, given to the reference as options.
# A disagreement that the reference with these options resolves is listed
# under its name and does not fail the test.
KNOWN = {}


# ---------------------------------------------------------------------------
# Running both


def reference(profile, path, command, options, variant=None):
    """(status, result or message) of the reference for one command line."""
    parsed = argparse.ArgumentParser(add_help=False)
    parsed.add_argument("--shared-clock", action="store_true")
    parsed.add_argument("--limit", type=int)
    parsed.add_argument("--segments", type=int, default=10)
    parsed.add_argument("--speedup", action="append", default=[])
    parsed.add_argument("--tile", action="append", default=[])
    parsed.add_argument("--balance", action="store_true")
    parsed.add_argument("--threads")
    args = parsed.parse_args(options)
    model = ref.Model(profile, args.shared_clock)
    try:
        if command == "waits":
            result = ref.waits(model, args.limit)
        elif command == "critical-path":
            result = ref.critical_path(model, args.segments)
        else:
            limit = 10 if args.limit is None else args.limit
            result = ref.what_if(
                model, args.speedup, args.tile, args.balance, limit, **(variant or {})
            )
    except ref.NoAnswer as error:
        return error.status, error.message
    result["input"]["files"] = [path]
    return 0, result


def run(zerin_profile, path, command, options):
    result = subprocess.run(
        [zerin_profile, command, path, "--format", "json", "--quiet", *options],
        capture_output=True,
        text=True,
        timeout=60,
    )
    return result.returncode, result.stdout, result.stderr


def disagreements(expected_status, expected, got_status, stdout, stderr, command):
    if got_status != expected_status:
        return [("exit status", expected_status, f"{got_status}: {stderr.strip()}")]
    if expected_status == 1 and expected not in stderr:
        # The documentation gives these messages word for word.
        return [("message", expected, stderr.strip())]
    if expected_status == 2 and not stderr.strip():
        return [("message", "a refusal", "(nothing)")]
    if expected_status != 0:
        return []
    try:
        got = json.loads(stdout)
    except json.JSONDecodeError as error:
        return [("output", "JSON", f"{error}: {stdout[:200]!r}")]
    found = []
    compare(command, expected, got, command, found)
    return found


def check(zerin_profile, profile, path, command, options):
    """(disagreements as (where, expected, got), name of the known cause or None)."""
    got = run(zerin_profile, path, command, options)
    found = disagreements(*reference(profile, path, command, options), *got, command)
    if found and command == "what-if":
        for name, variant in KNOWN.items():
            if not disagreements(
                *reference(profile, path, command, options, variant), *got, command
            ):
                return found, name
    return found, None


def cases_of(seed):
    """The profile of a seed and the command lines to run on it."""
    rng = random.Random(seed)
    profile = random_profile(rng)
    # Every result is the same with any number of threads.
    axis = ["--threads", str(1 + seed % 2)] + (["--shared-clock"] if rng.random() < 0.3 else [])
    limit = ["--limit", str(rng.randint(1, 3))] if rng.random() < 0.15 else []
    segments = rng.choice([["--segments", "1000"]] * 4 + [["--segments", "2"], []])
    lines = [
        ("waits", axis + limit),
        ("critical-path", axis + segments),
        ("what-if", axis + (limit or ["--limit", "1000"])),
        (
            "what-if",
            axis + ["--limit", "1000"] + random_changes(rng, profile, "--shared-clock" in axis),
        ),
    ]
    return profile, lines


def coverage(profile, shared_clock):
    """The features of one profile that the test is meant to exercise."""
    model = ref.Model(profile, shared_clock)
    seen = set()
    firsts = [t["samples"][0][1] for t in profile["tiles"] if t["samples"]]
    if firsts and max(firsts) - min(firsts) > 1 << 31:
        seen.add("first samples on both sides of the wrap")
    if any(s[2] < s[1] for t in profile["tiles"] for s in t["samples"]):
        seen.add("a sample across the wrap")
    numbers = [t["physical_tile"] for t in profile["tiles"]]
    if len(set(numbers)) < len(numbers):
        seen.add("a repeated physical tile")
    seen.add("shared clock" if shared_clock else "cropped axis")
    for tile in model.tiles:
        if not tile.samples:
            seen.add("an empty tile")
        elif tile.start is not None and not tile.parts:
            seen.add("a tile without barriers")
        for sample in tile.samples:
            step = sample.step
            if step.is_barrier and not sample.kept:
                seen.add(
                    "a dropped barrier sample"
                    if sample.duration
                    else "a zero-length barrier sample"
                )
            if step.is_remainder:
                seen.add("a repeat remainder")
            if step.kind == ref.COMPUTE and not step.may_count and not step.is_remainder:
                seen.add("inactive compute")
            if step.is_barrier and step.kind == ref.SYNCHRONIZATION and sample.kept:
                seen.add("a marked synchronization sample")
        for b, part in tile.parts.items():
            if part.segment < 0:
                seen.add("a negative segment")
            if part.exit < model.last_arrival(b):
                seen.add("a model violation")
    for b in model.barriers:
        arrivals = model.arrivals(b)
        if len(arrivals) == 1:
            seen.add("a one-tile barrier")
        elif arrivals.count(max(arrivals)) > 1:
            seen.add("a tie for last")
    if model.order()[1]:
        seen.add("contradicting orders")
    return seen


FEATURES = {
    "first samples on both sides of the wrap",
    "a sample across the wrap",
    "a repeated physical tile",
    "shared clock",
    "cropped axis",
    "an empty tile",
    "a tile without barriers",
    "a dropped barrier sample",
    "a zero-length barrier sample",
    "a repeat remainder",
    "inactive compute",
    "a marked synchronization sample",
    "a negative segment",
    "a model violation",
    "a one-tile barrier",
    "a tie for last",
    "contradicting orders",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("zerin_profile")
    parser.add_argument("--seeds", type=int, default=300)
    parser.add_argument("--seed", type=int, help="run this seed only")
    parser.add_argument("--keep", help="write the profiles into this directory and keep them")
    args = parser.parse_args()
    seeds = [args.seed] if args.seed is not None else range(args.seeds)
    directory = args.keep or tempfile.mkdtemp(prefix="zerin-waits-reference-")
    os.makedirs(directory, exist_ok=True)

    jobs = []  # (label, profile, path, command, options)
    seen = set()
    if args.seed is None:
        for index, (why, profile, command, options) in enumerate(PROBES):
            path = os.path.join(directory, f"probe-{index}.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(profile, file)
            jobs.append((f"probe {index} ({why})", profile, path, command, options))
    for seed in seeds:
        profile, lines = cases_of(seed)
        path = os.path.join(directory, f"seed-{seed}.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(profile, file)
        seen |= coverage(profile, "--shared-clock" in lines[0][1])
        for command, options in lines:
            jobs.append((f"seed {seed}", profile, path, command, options))

    # Two at a time: the machine that runs the tests is shared.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda job: check(args.zerin_profile, *job[1:]), jobs))

    failures = 0
    known = {}
    for (label, _, path, command, options), (found, cause) in zip(jobs, results):
        if not found:
            continue
        line = f"{label}: zerin-profile {command} {path} {' '.join(options)}"
        if cause:
            known.setdefault(cause, []).append(
                f"{line}\n    {found[0][0]}: expected {found[0][1]!r}, got {found[0][2]!r}"
            )
            continue
        failures += 1
        print(line)
        for where, expected, got in found[:12]:
            print(f"    {where}: expected {expected!r}, got {got!r}")
        if len(found) > 12:
            print(f"    ... and {len(found) - 12} more")
    for cause, lines in known.items():
        print(f"known disagreement, {len(lines)} command lines: {cause}")
        for line in lines[:3]:
            print(f"  {line}")
    for cause in KNOWN:
        if cause not in known and args.seed is None:
            print(f"known disagreement not seen, perhaps mended: {cause}")
    missing = FEATURES - seen if args.seed is None else set()
    for feature in sorted(missing):
        print(f"no profile has {feature}: the generator no longer covers it")
    print(
        f"{len(jobs)} command lines on {len(seeds)} profiles: {failures} disagree with the reference"
    )
    if not args.keep:
        for name in os.listdir(directory):
            os.remove(os.path.join(directory, name))
        os.rmdir(directory)
    return 1 if failures or missing else 0


if __name__ == "__main__":
    sys.exit(main())
