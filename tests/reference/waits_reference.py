#!/usr/bin/env python3
"""A second, plain implementation of the waits, critical-path and what-if reports.

Written from docs/waits.md and docs/metrics.md alone, and sharing nothing with
the library, so that the command's figures are checked against an independent
reading of the documentation. It favours the obvious over the fast: every rule
is applied as the documentation states it, one step at a time, with Python's
unbounded integers (so nothing wraps) and exact fractions for the factors.

The results are plain dicts and lists under this module's own names for the
figures; the test maps them to the command's JSON names in one table.

    waits_reference.py waits|critical-path|what-if PROFILE [options]

prints the result as JSON, for looking at one profile by hand.
"""

import argparse
import json
import re
import sys
from fractions import Fraction

MOD = 1 << 32
HALF = 1 << 31
LIMIT = (1 << 63) - 1

EXCHANGE, COMPUTE, SYNCHRONIZATION, IDLE = 0, 1, 2, 3
KIND_NUMBERS = {
    "exchange": EXCHANGE,
    "compute": COMPUTE,
    "synchronization": SYNCHRONIZATION,
    "idle": IDLE,
}
TALLY_KINDS = ["compute", "synchronization", "idle", "unknown"]
PATH_KINDS = TALLY_KINDS + ["unaccounted", "barrier"]
REMAINDER = "repeat-remainder"
OTHER = "(other)"


class NoAnswer(Exception):
    """The command has no answer: it exits with `status` and prints `message`."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def ms(cycles, clock_hz):
    return cycles * 1000 / clock_hz if clock_hz else 0.0


def barrier_text(barrier):
    return f"{barrier[0]}/{barrier[1]}"


# ---------------------------------------------------------------------------
# The profile, its steps and the time axis


class Step:
    def __init__(self, record):
        kind = record["kind"]
        self.kind = KIND_NUMBERS[kind] if isinstance(kind, str) else kind
        self.operation = record.get("operation", "")
        self.kernel = record.get("kernel", "")
        self.barrier = (record["epoch"], record["phase"])
        metadata = record.get("metadata", [])
        marked = ["reason", "ExchangeBarrier"] in [list(entry) for entry in metadata]
        inactive = ["active", "false"] in [list(entry) for entry in metadata]
        self.is_barrier = self.kind == EXCHANGE or (self.kind == SYNCHRONIZATION and marked)
        self.is_remainder = self.kernel == REMAINDER
        # Counted compute still needs a length on the axis above 0; that is the sample's.
        self.may_count = self.kind == COMPUTE and not inactive and not self.is_remainder
        if self.kind in (COMPUTE, SYNCHRONIZATION, IDLE):
            self.tally_kind = TALLY_KINDS[[COMPUTE, SYNCHRONIZATION, IDLE].index(self.kind)]
        else:
            self.tally_kind = "unknown"


class Sample:
    def __init__(self, step, offset, end, raw_offset, raw_end, duration):
        self.step = step
        self.offset = offset
        self.end = end
        self.raw_offset = raw_offset
        self.raw_end = raw_end
        self.duration = duration

    @property
    def length(self):
        return self.end - self.offset

    @property
    def kept(self):
        return self.end > self.offset


def signed32(value):
    return value - MOD if value >= HALF else value


def place(profile, shared_clock):
    """The axis (origin, crop, dropped and cut counts) and every tile's placed samples."""
    tiles = profile["tiles"]
    firsts = [tile["samples"][0][1] for tile in tiles if tile["samples"]]
    if firsts:
        reference = firsts[0]
        origin = (reference + min(signed32((first - reference) % MOD) for first in firsts)) % MOD
        crop = 0 if shared_clock else max((first - origin) % MOD for first in firsts)
    else:
        origin, crop = 0, 0
    steps = [Step(record) for record in profile["steps"]]
    placed = []
    dropped = cut = 0
    for tile in tiles:
        samples = []
        for step, start, end in tile["samples"]:
            raw_offset = (start - origin) % MOD
            duration = (end - start) % MOD
            raw_end = raw_offset + duration
            if duration > 0 and raw_end <= crop:
                dropped += 1
            if raw_offset < crop < raw_end:
                cut += 1
            samples.append(
                Sample(
                    steps[step],
                    max(0, raw_offset - crop),
                    max(0, raw_end - crop),
                    raw_offset,
                    raw_end,
                    duration,
                )
            )
        placed.append(samples)
    axis = {
        "axis": "shared_clock" if shared_clock else "cropped",
        "origin": origin,
        "crop": crop,
        "dropped": dropped,
        "cut": cut,
    }
    return axis, placed


# ---------------------------------------------------------------------------
# Participations, chains, counted compute and kind tallies


class Participation:
    def __init__(self, first_index):
        self.first_index = first_index
        self.arrival = None
        self.exit = None
        self.work = {}  # (operation, kernel) -> counted compute given to it
        self.tally = dict.fromkeys(TALLY_KINDS, 0)
        self.segment_start = None  # set once the chain is known

    @property
    def segment(self):
        return self.arrival - self.segment_start


class Tile:
    def __init__(self, number, samples):
        self.number = number
        self.samples = samples
        self.parts = {}  # barrier -> Participation
        kept = [sample for sample in samples if sample.kept]
        self.start = kept[0].offset if kept else None  # the chain's start
        self.end = max((sample.end for sample in samples), default=None)
        self.tail_work = {}
        for index, sample in enumerate(samples):
            if sample.kept and sample.step.is_barrier:
                part = self.parts.setdefault(sample.step.barrier, Participation(index))
                part.arrival = (
                    sample.offset if part.arrival is None else min(part.arrival, sample.offset)
                )
                part.exit = sample.end if part.exit is None else max(part.exit, sample.end)
        self.chain = sorted(self.parts, key=lambda barrier: self.parts[barrier].first_index)
        # Compute goes to the participation of the barrier sample that ends its
        # keeping; the kind tallies go to participations only, and a barrier
        # sample of a barrier the tile takes no part in leaves them running.
        kept_work = {}
        tally = dict.fromkeys(TALLY_KINDS, 0)
        for sample in samples:
            step = sample.step
            if step.is_barrier:
                part = self.parts.get(step.barrier)
                if part is not None:
                    add_into(part.work, kept_work)
                    add_into(part.tally, tally)
                    tally = dict.fromkeys(TALLY_KINDS, 0)
                kept_work = {}
                continue
            tally[step.tally_kind] += sample.length
            if step.may_count and sample.length > 0:
                key = (step.operation, step.kernel)
                kept_work[key] = kept_work.get(key, 0) + sample.length
            elif step.is_remainder:
                kept_work = {}
        self.tail_work = kept_work
        previous_exit = self.start
        for barrier in self.chain:
            self.parts[barrier].segment_start = previous_exit
            previous_exit = self.parts[barrier].exit
        self.tail_start = previous_exit
        self.tail = None if self.start is None else self.end - self.tail_start

    def before(self, barrier):
        """The barrier before `barrier` on this tile's chain, or None."""
        index = self.chain.index(barrier)
        return self.chain[index - 1] if index > 0 else None


def add_into(total, part):
    for key, value in part.items():
        total[key] = total.get(key, 0) + value


class Model:
    def __init__(self, profile, shared_clock):
        self.clock_hz = profile["clock_hz"]
        self.axis, placed = place(profile, shared_clock)
        self.steps = [Step(record) for record in profile["steps"]]
        self.tiles = [
            Tile(tile["physical_tile"], samples) for tile, samples in zip(profile["tiles"], placed)
        ]
        self.samples_end = max((s.end for samples in placed for s in samples), default=0)
        self.barriers = sorted({barrier for tile in self.tiles for barrier in tile.parts})
        self.participants = {b: [t for t in self.tiles if b in t.parts] for b in self.barriers}

    # One barrier's measures, shared by the three reports.
    def arrivals(self, barrier):
        return [tile.parts[barrier].arrival for tile in self.participants[barrier]]

    def last_arrival(self, barrier):
        return max(self.arrivals(barrier))

    def last_exit(self, barrier):
        return max(tile.parts[barrier].exit for tile in self.participants[barrier])

    def last_tile(self, barrier):
        last = self.last_arrival(barrier)
        return next(t for t in self.participants[barrier] if t.parts[barrier].arrival == last)

    def links(self):
        """(before, after, tile) for every step of every chain."""
        for tile in self.tiles:
            for before, after in zip(tile.chain, tile.chain[1:]):
                yield before, after, tile

    def order(self):
        """The barriers in one order every chain follows, or NoAnswer's message parts."""
        successors = {b: set() for b in self.barriers}
        for before, after, _ in self.links():
            successors[before].add(after)
        pending = {b: 0 for b in self.barriers}
        for b in self.barriers:
            for after in successors[b]:
                pending[after] += 1
        ready = [b for b in self.barriers if pending[b] == 0]
        order = []
        while ready:
            barrier = ready.pop()
            order.append(barrier)
            for after in successors[barrier]:
                pending[after] -= 1
                if pending[after] == 0:
                    ready.append(after)
        if len(order) == len(self.barriers):
            return order, None
        return None, self.contradiction(successors)

    def contradiction(self, successors):
        def reachable(source):
            seen, stack = set(), [source]
            while stack:
                for after in successors[stack.pop()]:
                    if after not in seen:
                        seen.add(after)
                        stack.append(after)
            return seen

        reach = {b: reachable(b) for b in self.barriers}
        on_cycle = [b for b in self.barriers if b in reach[b]]
        first = min(on_cycle)
        # Predecessors of `first` on the same cycles are those it reaches.
        before = min(b for b, after, _ in self.links() if after == first and b in reach[first])
        tile = next(t for b, after, t in self.links() if b == before and after == first)
        return (
            "the tiles meet the barriers in no single order: "
            f"tile {tile.number} meets {barrier_text(first)} after {barrier_text(before)}, "
            f"and other tiles lead from {barrier_text(first)} back to {barrier_text(before)}"
        )


def lower_median(values):
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) // 2]


def input_of(model):
    return dict(model.axis)


# ---------------------------------------------------------------------------
# waits


def waits(model, limit=None):
    clock = model.clock_hz
    rows = []
    shares_by_barrier = {}
    for b in model.barriers:
        tiles = model.participants[b]
        n = len(tiles)
        arrivals = model.arrivals(b)
        last = max(arrivals)
        wait = sum(last - a for a in arrivals)
        rest = sorted(arrivals)[:-1]
        slack = last - max(rest) if rest else 0
        lateness = last - lower_median(arrivals)
        last_tile = model.last_tile(b)
        shares = blame(model, b, last_tile, wait, lateness)
        shares_by_barrier[b] = shares
        rows.append(
            {
                "epoch": b[0],
                "phase": b[1],
                "participants": n,
                "first_arrival": min(arrivals),
                "last_arrival": last,
                "last_exit": model.last_exit(b),
                "last_tile": last_tile.number,
                "spread": last - min(arrivals),
                "slack": slack,
                "lateness": lateness,
                "wait": wait,
                "wait_ms": ms(wait, clock),
                "mean_wait": wait / n,
                "blame": [
                    {
                        "operation": None if key == OTHER else key[0],
                        "kernel": OTHER if key == OTHER else key[1],
                        "share": s,
                    }
                    for key, s in shares
                ],
            }
        )
    total = sum(row["wait"] for row in rows)
    rows.sort(key=lambda row: (-row["wait"], row["epoch"], row["phase"]))

    per_tile = []
    for index, tile in enumerate(model.tiles):
        if not tile.parts:
            continue
        endured = imposed = last_count = 0
        for b in tile.parts:
            last = model.last_arrival(b)
            endured += last - tile.parts[b].arrival
            if model.last_tile(b) is tile:
                last_count += 1
                imposed += sum(last - a for a in model.arrivals(b))
        per_tile.append(
            (
                (-imposed, -endured, index),
                {
                    "tile": tile.number,
                    "barriers": len(tile.parts),
                    "times_last": last_count,
                    "last_share": last_count / len(tile.parts),
                    "wait_endured": endured,
                    "wait_imposed": imposed,
                    "wait_imposed_ms": ms(imposed, clock),
                },
            )
        )
    per_tile = [row for _, row in sorted(per_tile, key=lambda item: item[0])]

    blamed, counts = {}, {}
    for b in model.barriers:  # ascending epoch/phase
        for key, s in shares_by_barrier[b]:
            blamed[key] = blamed.get(key, 0.0) + s
            counts[key] = counts.get(key, 0) + 1
    kernels = []
    for key in sorted(
        blamed, key=lambda k: (-blamed[k], k == OTHER, k if k != OTHER else ("", ""))
    ):
        kernels.append(
            {
                "operation": None if key == OTHER else key[0],
                "kernel": OTHER if key == OTHER else key[1],
                "blamed_wait": blamed[key],
                "blamed_wait_ms": ms(blamed[key], clock),
                "share_of_wait": blamed[key] / total if total else None,
                "barriers_blamed": counts[key],
            }
        )
    # Tile entries, not physical numbers: two entries of one number are two tiles.
    participating = sum(1 for tile in model.tiles if tile.parts)
    if limit is not None:
        rows, per_tile, kernels = rows[:limit], per_tile[:limit], kernels[:limit]
    return {
        "input": input_of(model),
        "clock_hz": clock,
        "participations": sum(len(tile.parts) for tile in model.tiles),
        "participating_tiles": participating,
        "wait": total,
        "wait_ms": ms(total, clock),
        "mean_wait": total / participating if participating else 0.0,
        "barriers": rows,
        "tiles": per_tile,
        "kernels": kernels,
    }


def blame(model, b, last_tile, wait, lateness):
    """The barrier's shares as (key, cycles), key (operation, kernel) or OTHER, in listing order."""
    if wait == 0:
        return []
    if lateness == 0:
        return [(OTHER, float(wait))]
    tiles = model.participants[b]
    excess = {}
    for key, work in last_tile.parts[b].work.items():
        if work > 0:
            typical = lower_median([t.parts[b].work.get(key, 0) for t in tiles])
            excess[key] = max(0, work - typical)
    total_excess = sum(excess.values())
    shares = []
    if total_excess >= lateness:
        for key, e in excess.items():
            shares.append((key, float(wait) * float(e) / float(total_excess)))
    else:
        for key, e in excess.items():
            shares.append((key, float(wait) * float(e) / float(lateness)))
        shares.append((OTHER, float(wait) * float(lateness - total_excess) / float(lateness)))
    shares = [(key, s) for key, s in shares if s != 0]
    # Largest first; equal shares by (operation, kernel), (other) after them.
    return sorted(
        shares,
        key=lambda item: (-item[1], item[0] == OTHER, item[0] if item[0] != OTHER else ("", "")),
    )


# ---------------------------------------------------------------------------
# critical-path


def critical_path(model, segments=10):
    clock = model.clock_hz
    empty = {
        "input": input_of(model),
        "clock_hz": clock,
        "start": 0,
        "end": 0,
        "path_span": 0,
        "path_span_ms": 0.0,
        # Without a path, all of the run lies after it.
        "after_path": model.samples_end,
        "after_path_ms": ms(model.samples_end, clock),
        "profile_span": model.samples_end,
        "barriers": 0,
        "segment_count": 0,
        "kernels": [],
        "kinds": [],
        "segments": [],
    }
    if not model.barriers:
        return empty
    _, contradiction = model.order()
    if contradiction:
        raise NoAnswer(1, contradiction + "; the critical path needs one order")

    final = max(model.barriers, key=lambda b: (model.last_exit(b), b))
    leave = model.last_exit(final)
    walked = []  # (barrier, last tile, where the path leaves it), latest first
    barrier = final
    while barrier is not None:
        last_tile = model.last_tile(barrier)
        walked.append((barrier, last_tile, leave))
        before = last_tile.before(barrier)
        if before is not None:
            leave = last_tile.parts[before].exit
        barrier = before
    walked.reverse()
    start = walked[0][1].start
    end = model.last_exit(final)
    span = max(0, end - start)
    after = max(0, model.samples_end - end)

    path_segments = []
    for b, last_tile, leaves in walked:
        part = last_tile.parts[b]
        last = model.last_arrival(b)
        for kind, tile, s, e in (
            ("tile", last_tile.number, part.segment_start, last),
            ("barrier", None, last, leaves),
        ):
            length = max(0, e - s)
            path_segments.append(
                {
                    "kind": kind,
                    "epoch": b[0],
                    "phase": b[1],
                    "tile": tile,
                    "start": s,
                    "end": e,
                    "length": length,
                    "length_ms": ms(length, clock),
                }
            )

    def share(cycles):
        return cycles / span if span else None

    on_path, imbalance = {}, {}
    for b, last_tile, _ in walked:
        for key, work in last_tile.parts[b].work.items():
            on_path[key] = on_path.get(key, 0) + work
    kernels = []
    for key, cycles in on_path.items():
        if cycles <= 0:
            continue
        means = sum(
            sum(t.parts[b].work.get(key, 0) for t in model.participants[b])
            / len(model.participants[b])
            for b, _, _ in walked
        )
        imbalance[key] = max(0.0, cycles - means)
        kernels.append(
            {
                "operation": key[0],
                "kernel": key[1],
                "on_path": cycles,
                "on_path_ms": ms(cycles, clock),
                "share_of_path": share(cycles),
                "imbalance": imbalance[key],
            }
        )
    kernels.sort(key=lambda row: (-row["on_path"], row["operation"], row["kernel"]))

    def kind_time(tile, b, kind):
        part = tile.parts[b]
        if kind in TALLY_KINDS:
            return part.tally[kind]
        if kind == "unaccounted":
            return max(0, max(0, part.segment) - sum(part.tally.values()))
        return max(0, part.exit - model.last_arrival(b))

    kinds = []
    for kind in PATH_KINDS:
        if kind == "barrier":
            cycles = sum(row["length"] for row in path_segments if row["kind"] == "barrier")
        else:
            cycles = sum(kind_time(last_tile, b, kind) for b, last_tile, _ in walked)
        if cycles <= 0:
            continue
        means = sum(
            sum(kind_time(t, b, kind) for t in model.participants[b]) / len(model.participants[b])
            for b, _, _ in walked
        )
        kinds.append(
            {
                "kind": kind,
                "on_path": cycles,
                "on_path_ms": ms(cycles, clock),
                "share_of_path": share(cycles),
                "imbalance": max(0.0, cycles - means),
            }
        )
    kinds.sort(key=lambda row: (-row["on_path"], PATH_KINDS.index(row["kind"])))

    longest = sorted(range(len(path_segments)), key=lambda i: (-path_segments[i]["length"], i))
    result = dict(empty)
    result.update(
        start=start,
        end=end,
        path_span=span,
        path_span_ms=ms(span, clock),
        after_path=after,
        after_path_ms=ms(after, clock),
        barriers=len(walked),
        segment_count=len(path_segments),
        kernels=kernels,
        kinds=kinds,
        segments=[path_segments[i] for i in longest[:segments]],
    )
    return result


# ---------------------------------------------------------------------------
# what-if

FACTOR_TEXT = re.compile(r"[0-9]+(\.[0-9]+)?")
FACTOR_LOW, FACTOR_HIGH = Fraction(1, 1000000), Fraction(1000000)


def parse_factor(text):
    """The factor as an exact fraction, or None when the text is refused."""
    if not FACTOR_TEXT.fullmatch(text):
        return None
    if "." in text and len(text.split(".")[1].rstrip("0")) > 12:
        return None
    value = Fraction(text)
    return value if FACTOR_LOW <= value <= FACTOR_HIGH else None


def parse_change(option, text):
    name, separator, factor_text = text.rpartition("=")
    factor = parse_factor(factor_text) if separator else None
    if factor is None or not name:
        raise NoAnswer(2, f"{option} {text}: refused")
    return name, factor


def names_kernel(name, key):
    return name == key[1] or name == f"{key[0]}:{key[1]}"


def product(factors):
    value = Fraction(1)
    for f in factors:
        value *= f
    return value


def round_half_up(value):
    """A non-negative fraction to the nearest whole number, exact halves up."""
    return (2 * value.numerator + value.denominator) // (2 * value.denominator)


def within(value):
    if abs(value) > LIMIT:
        raise NoAnswer(
            1,
            f"the changes predict a time beyond {LIMIT} cycles, more than the prediction can hold",
        )
    return value


def what_if(model, speedups=(), tiles=(), balance=False, limit=10):
    """`speedups` and `tiles` are the options' texts, as `KERNEL=F` and `T=F`."""
    clock = model.clock_hz
    speedups = [parse_change("--speedup", text) for text in speedups]
    tile_changes = [parse_change("--tile", text) for text in tiles]
    # The options are checked against steps, not samples: a name against every
    # counted compute step of the table (whether or not a sample runs it), and
    # a product for every kernel of a counted compute step that a sample of the
    # tile runs, whatever the sample's length on the axis.
    all_counted = {(step.operation, step.kernel) for step in model.steps if step.may_count}
    counted = {}  # tile index -> kernels of the counted compute steps its samples run
    for index, tile in enumerate(model.tiles):
        counted[index] = {
            (s.step.operation, s.step.kernel) for s in tile.samples if s.step.may_count
        }
    for name, _ in speedups:
        if not any(names_kernel(name, key) for key in all_counted):
            raise NoAnswer(2, f"--speedup {name}: no counted compute step runs that kernel")
    numbers = {tile.number for tile in model.tiles}
    tile_factors = []
    for name, factor in tile_changes:
        if not re.fullmatch(r"[0-9]+", name) or int(name) not in numbers:
            raise NoAnswer(2, f"--tile {name}: no tile has that number")
        tile_factors.append((int(name), factor))

    def factor(tile, key):
        value = Fraction(1)
        for name, f in speedups:
            if names_kernel(name, key):
                value *= f
        for number, f in tile_factors:
            if number == tile.number:
                value *= f
        return value

    def refuse_beyond_64_bits(f):
        if f.numerator >= 1 << 64 or f.denominator >= 1 << 64:
            raise NoAnswer(2, "the factors' product does not fit in 64 bits")

    # One kernel's own factors, and one tile's, are products too, whatever the samples.
    for key in all_counted:
        refuse_beyond_64_bits(product(f for name, f in speedups if names_kernel(name, key)))
    for number in {number for number, _ in tile_factors}:
        refuse_beyond_64_bits(product(f for n, f in tile_factors if n == number))
    for index, tile in enumerate(model.tiles):
        for key in counted[index]:
            refuse_beyond_64_bits(factor(tile, key))

    _, contradiction = model.order()
    if contradiction:
        raise NoAnswer(1, contradiction + "; the what-if model needs one order")
    order, _ = model.order()

    def new_compute(tile, work):
        return within(
            sum(round_half_up(Fraction(c) / factor(tile, key)) for key, c in work.items())
        )

    kept_tiles = [tile for tile in model.tiles if tile.start is not None]
    compute = {}  # (tile id, barrier or "tail") -> C'
    for tile in kept_tiles:
        for b in tile.chain:
            compute[id(tile), b] = new_compute(tile, tile.parts[b].work)
        compute[id(tile), "tail"] = new_compute(tile, tile.tail_work)
    if balance:
        balanced = {}
        for b in model.barriers:
            group = model.participants[b]
            mean = within(
                round_half_up(Fraction(sum(compute[id(t), b] for t in group), len(group)))
            )
            for t in group:
                balanced[id(t), b] = mean
        groups = {}
        for tile in kept_tiles:
            groups.setdefault(tile.chain[-1] if tile.chain else None, []).append(tile)
        for group in groups.values():
            mean = within(
                round_half_up(Fraction(sum(compute[id(t), "tail"] for t in group), len(group)))
            )
            for t in group:
                balanced[id(t), "tail"] = mean
        compute = balanced

    def new_length(length, work, new):
        return within(max(length - sum(work.values()) + new, min(length, 0)))

    predicted_exit = {}  # (tile id, barrier) -> predicted exit
    predicted_last = {}
    for b in order:
        last = model.last_arrival(b)
        arrivals = []
        for t in model.participants[b]:
            before = t.before(b)
            base = t.start if before is None else predicted_exit[id(t), before]
            part = t.parts[b]
            arrivals.append(within(base + new_length(part.segment, part.work, compute[id(t), b])))
        predicted_last[b] = within(max(arrivals))
        for t in model.participants[b]:
            predicted_exit[id(t), b] = within(predicted_last[b] + max(0, t.parts[b].exit - last))
    ends = []
    for tile in model.tiles:
        if tile.start is None:
            if tile.end is not None:
                ends.append(tile.end)
            continue
        base = predicted_exit[id(tile), tile.chain[-1]] if tile.chain else tile.start
        ends.append(within(base + new_length(tile.tail, tile.tail_work, compute[id(tile), "tail"])))
    predicted = max(0, max(ends, default=0))
    measured = model.samples_end
    gain = measured - predicted

    moved = {b: within(model.last_arrival(b) - predicted_last[b]) for b in model.barriers}
    rows = []
    for b in model.barriers:
        before = model.last_tile(b).before(b)
        own = within(moved[b] - (moved[before] if before is not None else 0))
        rows.append(
            {
                "epoch": b[0],
                "phase": b[1],
                "last_arrival": model.last_arrival(b),
                "predicted_last_arrival": predicted_last[b],
                "moved": moved[b],
                "own_gain": own,
            }
        )
    rows.sort(key=lambda row: (-row["own_gain"], -row["moved"], row["epoch"], row["phase"]))
    violations = sum(
        1
        for b in model.barriers
        for t in model.participants[b]
        if t.parts[b].exit < model.last_arrival(b)
    )
    return {
        "input": input_of(model),
        "clock_hz": clock,
        "changes": {
            "speedups": [{"kernel": name, "factor": float(f)} for name, f in speedups],
            "tiles": [{"tile": number, "factor": float(f)} for number, f in tile_factors],
            "balance": balance,
        },
        "summary": {
            "measured_span": measured,
            "measured_span_ms": ms(measured, clock),
            "predicted_span": predicted,
            "predicted_span_ms": ms(predicted, clock),
            "gain": gain,
            "gain_ms": ms(gain, clock),
            "gain_share": gain / measured if measured else None,
            "model_violations": violations,
        },
        "barriers": rows[:limit],
    }


# ---------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report", choices=["waits", "critical-path", "what-if"])
    parser.add_argument("profile")
    parser.add_argument("--shared-clock", action="store_true")
    parser.add_argument("--limit", type=int)
    parser.add_argument("--segments", type=int, default=10)
    parser.add_argument("--speedup", action="append", default=[])
    parser.add_argument("--tile", action="append", default=[])
    parser.add_argument("--balance", action="store_true")
    args = parser.parse_args(argv)
    with open(args.profile, encoding="utf-8") as file:
        model = Model(json.load(file), args.shared_clock)
    try:
        if args.report == "waits":
            result = waits(model, args.limit)
        elif args.report == "critical-path":
            result = critical_path(model, args.segments)
        else:
            limit = 10 if args.limit is None else args.limit
            result = what_if(model, args.speedup, args.tile, args.balance, limit)
    except NoAnswer as error:
        print(error.message, file=sys.stderr)
        return error.status
    json.dump(result, sys.stdout, indent=2)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
