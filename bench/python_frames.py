#!/usr/bin/python3
"""Times the Python module on one profile: load, samples(), query() and the other frames.

Run by hand, like the other programs here, with the built module on the path:

    build/release/cli/zerin-profile generate --tiles 1472 --samples 2000 -o /tmp/big.json
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_frames.py /tmp/big.json

Prints the best wall time of each step over --repeats runs, and the sum of
load + samples() + query() that a notebook pays to get from a file to its
first frames. Wall times on a shared machine are indicative only.
"""

import argparse
import time

import zerin_profile as zp


def best(repeats, call):
    """Returns the shortest wall time of `repeats` calls, in seconds, and the last result."""
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("profile", help="profile file, plain or zstd")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each step (default 3)")
    parser.add_argument("--threads", type=int, default=None, help="threads (default: all cores)")
    args = parser.parse_args()

    load_time, profile = best(args.repeats, lambda: zp.load(args.profile, threads=args.threads))
    print(f"{profile!r}")
    steps = [
        ("samples()", profile.samples),
        ("query()", profile.query),
        ("query(group_by='phase', samples=100)", lambda: profile.query("phase", samples=100)),
        ("steps()", profile.steps),
        ("exchanges()", profile.exchanges),
        ("phases()", profile.phases),
        ("calibrate([profile])", lambda: zp.calibrate(profile, target="t", build_id="b")),
    ]
    times = {"load": load_time}
    print(f"{'load':<40}{load_time * 1000:10.1f} ms")
    for name, call in steps:
        times[name], _ = best(args.repeats, call)
        print(f"{name:<40}{times[name] * 1000:10.1f} ms")
    total = times["load"] + times["samples()"] + times["query()"]
    print(f"{'load + samples() + query()':<40}{total * 1000:10.1f} ms")


if __name__ == "__main__":
    main()
