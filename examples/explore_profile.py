#!/usr/bin/python3
"""Explore a profile with zerin_profile and pandas, a cell at a time.

Run it whole, or cell by cell (the "# %%" markers) in an editor that runs
notebook cells:

    PYTHONPATH=build/release/python /usr/bin/python3 examples/explore_profile.py \\
        [PROFILE] [--plot FILE]

It loads the profile (the example profile by default), shows what it holds
and its top kernels, finds the busiest tiles, the kernels the tiles waited for
at barriers and what making the worst of them faster would gain, and plots the
arrival spread of every exchange barrier with matplotlib, when matplotlib is
installed (else it says so and skips the plot): to FILE with --plot, else to a
window.
"""

# %% Arguments: the profile, and where the plot goes
import argparse
import pathlib
import sys

import zerin_profile as zp

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument(
    "profile",
    nargs="?",
    default=str(pathlib.Path(__file__).with_name("small-profile.json")),
    help="profile file, plain or zstd (default: the example profile)",
)
parser.add_argument("--plot", metavar="FILE", help="write the plot to FILE instead of a window")
args = parser.parse_args(sys.argv[1:] if __name__ == "__main__" else [])

# %% Load the profile and say what it holds
profile = zp.load(args.profile)
info = profile.info()
print(profile)
print(
    f"span {info['span_cycles']} cycles ({info['span_ms']:.3f} ms); crop {info['crop_cycles']} "
    f"cycles, {info['dropped_samples']} samples dropped and {info['cut_samples']} cut by it"
)

# %% The top kernels: compute grouped by kernel, most phase cycles first
top = profile.query(group_by="kernel", kind="compute", limit=5)
print("\ntop kernels")
print(
    top.groups[["name", "sample_count", "phase_cycles", "phase_ms", "work_cycles", "p95_cycles"]]
    .rename(columns={"name": "kernel"})
    .to_string(index=False)
)

# %% The samples themselves, each joined with its step: the busiest tiles
samples = profile.samples().join(profile.steps()[["kind", "kernel"]], on="step")
compute = samples[samples.kind == "compute"]
busiest = compute.groupby("tile")["duration_cycles"].sum().nlargest(3)
print("\nbusiest tiles (compute cycles)")
print(busiest.to_string())

# %% Barrier arrival spread: how long the first tile waited for the last
barriers = profile.exchanges()
barriers["barrier"] = barriers.epoch.astype(str) + "/" + barriers.phase.astype(str)
print("\nwidest arrival spreads")
print(
    barriers.nlargest(5, "arrival_spread_cycles")[
        ["barrier", "arrival_spread_cycles", "arrival_spread_ms", "last_arriving_tile"]
    ].to_string(index=False)
)

# %% Who the tiles waited for, and what a faster kernel would gain
waits = profile.waits()
# Summed over the tiles the wait is in tile-cycles, no stretch of time; the
# mean per tile is.
print(
    f"\nwait {waits.wait_tile_cycles} tile-cycles at {len(waits.barriers)} barriers "
    f"({waits.mean_wait_cycles:.0f} cycles per tile), blamed on"
)
print(
    waits.kernels.head(3)[["operation", "kernel", "blamed_wait_tile_cycles", "share_of_wait"]]
    .to_string(index=False)
)
blamed = waits.kernels.dropna(subset=["operation"])  # leave "(other)" out
if not blamed.empty:
    worst = blamed.iloc[0]
    answer = profile.what_if(speedups={f"{worst.operation}:{worst.kernel}": 2})
    print(
        f"{worst.kernel} twice as fast: span {answer.measured_span_cycles} -> "
        f"{answer.predicted_span_cycles} cycles ({answer.gain_share:.1%} shorter)"
    )

try:
    import matplotlib
except ImportError:
    print("\nmatplotlib is not installed: skipping the plot of barrier arrival spread")
else:
    if args.plot:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(10, 4))
    axes.bar(barriers.barrier, barriers.arrival_spread_cycles)
    axes.set_xlabel("barrier (epoch/phase), in order of completion")
    axes.set_ylabel("arrival spread (cycles)")
    axes.set_title(f"Barrier arrival spread: {profile.source}")
    axes.tick_params(axis="x", labelrotation=90)
    figure.tight_layout()
    if args.plot:
        figure.savefig(args.plot)
        print(f"\nwrote the plot of barrier arrival spread to {args.plot}")
    else:
        plt.show()
