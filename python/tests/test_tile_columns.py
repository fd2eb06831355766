"""Profile.tile_columns(): one tile's columns as read-only numpy views of the loaded
profile, checked against the copying path (samples()) on seeded random profiles
loaded from JSON and from .zpc files."""

import gc
import json
import random

import numpy as np
import pytest

import zerin_profile as zp
from conftest import run_cli


def random_profile(seed):
    """Returns a profile file's bytes: seeded random tiles, among them an empty tile, a
    repeated physical number and counters that wrap past 2^32."""
    rng = random.Random(seed)
    steps = [
        {"phase": rng.randrange(4), "epoch": 0, "kind": kind, "exchange_activities": []}
        for kind in ("compute", "exchange", "synchronization", "idle", "compute")
    ]
    tiles = []
    physical = [0, 1, 1, 5, 2, 9]  # 1 repeats
    for index, number in enumerate(physical):
        cycle = rng.choice([0, 2**32 - 5_000, rng.randrange(2**32)])
        samples = []
        for _ in range(0 if index == 3 else rng.randrange(1, 80)):
            length = rng.randrange(0, 400)
            samples.append([rng.randrange(len(steps)), cycle % 2**32, (cycle + length) % 2**32])
            cycle += length + rng.randrange(0, 50)
        tiles.append({"physical_tile": number, "samples": samples})
    document = {
        "format": "zerin-profile", "version": "1.0", "clock_hz": 1_000_000,
        "steps": steps, "tiles": tiles,
    }
    return json.dumps(document).encode()


def loaded(seed, form, directory):
    """Returns the random profile of `seed` loaded from JSON bytes or from a .zpc file."""
    contents = random_profile(seed)
    if form == "json":
        return zp.load(contents)
    source = directory / f"profile-{seed}.json"
    source.write_bytes(contents)
    target = directory / f"profile-{seed}-{form}.zpc"
    run_cli("convert", str(source), "-o", str(target), "--quiet",
            *(["--zstd"] if form == "zpc-zstd" else []))
    return zp.load(target)


@pytest.mark.parametrize("form", ["json", "zpc-raw", "zpc-zstd"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_views_hold_what_samples_copies(seed, form, tmp_path):
    profile = loaded(seed, form, tmp_path)
    samples = profile.samples()
    numbers = profile.physical_tiles()
    assert numbers.dtype == np.uint32 and len(numbers) == profile.tile_count == 6
    views = [profile.tile_columns(i) for i in range(profile.tile_count)]
    sizes = [len(view.steps) for view in views]
    assert sizes[3] == 0
    assert np.array_equal(np.repeat(numbers, sizes), samples.tile.to_numpy())
    for name, column in (("steps", "step"), ("start_cycles", "start_cycle"),
                         ("end_cycles", "end_cycle")):
        parts = [getattr(view, name) for view in views]
        assert all(part.dtype == np.uint32 and not part.flags.writeable for part in parts)
        assert np.array_equal(np.concatenate(parts), samples[column].to_numpy()), name


def test_views_are_the_profiles_memory_not_copies(tmp_path):
    profile = loaded(1, "zpc-raw", tmp_path)
    first, again = profile.tile_columns(0), profile.tile_columns(0)
    for a, b in zip(first, again):
        assert a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
        assert np.shares_memory(a, b)
    # The three columns are apart, and other tiles' columns are elsewhere.
    assert not np.shares_memory(first.steps, first.start_cycles)
    assert not np.shares_memory(first.end_cycles, profile.tile_columns(1).end_cycles)
    assert not np.shares_memory(first.steps, profile.samples().step.to_numpy())


def test_views_cannot_be_written():
    profile = zp.load(random_profile(4))
    steps, starts, _ = profile.tile_columns(0)
    with pytest.raises(ValueError):
        starts[0] = 7
    with pytest.raises(ValueError):
        steps.setflags(write=True)
    with pytest.raises(ValueError):
        np.add(starts, 1, out=starts)
    assert np.array_equal(profile.tile_columns(0).start_cycles, starts)


@pytest.mark.parametrize("form", ["json", "zpc-raw", "zpc-zstd"])
def test_views_outlive_the_profile(form, tmp_path):
    profile = loaded(5, form, tmp_path)
    kept = profile.tile_columns(-1)
    expected = [column.copy() for column in kept]
    del profile
    gc.collect()
    # A raw .zpc file's columns stay mapped while a view needs them, even
    # after the file is gone.
    for file in tmp_path.iterdir():
        file.unlink()
    # Memory freed with the profile would be handed out again here.
    others = [zp.load(random_profile(seed)).samples() for seed in range(6, 10)]
    del others
    gc.collect()
    for column, copy in zip(kept, expected):
        assert np.array_equal(column, copy)
    # A slice of a view keeps the profile alive too.
    tail = zp.load(random_profile(5)).tile_columns(0).end_cycles[1:]
    gc.collect()
    assert np.array_equal(tail, zp.load(random_profile(5)).tile_columns(0).end_cycles[1:])


INDEX_CASES = [
    (-1, None, 5),  # counts from the last tile
    (-6, None, 0),
    (6, IndexError, None),
    (-7, IndexError, None),
    (np.int64(2), None, 2),
    (1.0, TypeError, None),
    (True, TypeError, None),
    ("0", TypeError, None),
]


@pytest.mark.parametrize("index,error,tile", INDEX_CASES)
def test_tile_index(index, error, tile):
    profile = zp.load(random_profile(1))
    if error is not None:
        with pytest.raises(error, match="index"):
            profile.tile_columns(index)
        return
    chosen, expected = profile.tile_columns(index), profile.tile_columns(tile)
    assert all(np.shares_memory(a, b) for a, b in zip(chosen, expected))


def test_a_profile_without_tiles_has_no_tile_columns():
    profile = zp.load(
        b'{"format": "zerin-profile", "version": "1.0", "clock_hz": 5, "steps": [], "tiles": []}'
    )
    assert len(profile.physical_tiles()) == 0
    with pytest.raises(IndexError, match="has 0 tiles"):
        profile.tile_columns(0)
