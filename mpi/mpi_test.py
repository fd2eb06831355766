#!/usr/bin/env python3
"""zerin-profile-mpi on 1 to 4 ranks against zerin-profile, byte for byte.

Usage: mpi_test.py MPIRUN ZERIN_PROFILE_MPI ZERIN_PROFILE

Every subcommand zerin-profile-mpi runs, on small generated profiles (one with
many tiles, one with fewer tiles than ranks, one whose samples are nearly all
on one tile, one without tiles), must give the exit status, standard output
and messages of one zerin-profile process, and write the same -o file. A rank
that cannot read its file stops every rank with the message one process gives.
A quiet query, phases, exchanges, waits or critical-path of a .zpc file reads
on each rank only the tiles of its own chunks, with the same output.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

MPIRUN = sys.argv[1]
MPI_TOOL, TOOL = (os.path.abspath(path) for path in sys.argv[2:4])
TIMEOUT = 60  # seconds: a hang fails the test instead of stalling it
# One machine: shared memory between the ranks, which also starts faster than
# probing the network.
os.environ.setdefault("OMPI_MCA_btl", "self,vader")
os.environ.setdefault("OMPI_MCA_pml", "ob1")


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, timeout=TIMEOUT, check=False)
    return done.returncode, done.stdout, done.stderr


def on_ranks(ranks, args, cwd):
    # -q: mpirun's own lines about a rank's exit status stay out of stderr.
    return run([MPIRUN, "-q", "--oversubscribe", "-np", str(ranks), MPI_TOOL, *args], cwd)


def damage_blocks(source, target, tiles):
    """Copies a .zpc file, flipping a byte in the middle of the first block of
    each of `tiles`, read from the file's index."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    index = struct.unpack_from("<Q", data, len(data) - 32)[0]
    tile_count = struct.unpack_from("<Q", data, index)[0]
    blocks = index + 56 + 32 * tile_count
    first_block = 0
    for tile in range(tile_count):
        block_count = struct.unpack_from("<I", data, index + 56 + 32 * tile + 4)[0]
        if tile in tiles:
            offset, size = struct.unpack_from("<QQ", data, blocks + 40 * first_block)
            data[offset + size // 2] ^= 0xFF
        first_block += block_count
    with open(target, "wb") as f:
        f.write(data)


class Outputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name

        def generate(name, *args):
            code, _, err = run([TOOL, "generate", "-q", "-o", name, *args], d)
            assert code == 0, err

        generate("many.json", "--tiles", "24", "--samples", "200", "--kernels", "5", "--seed", "3")
        generate("many.zpc", "--tiles", "24", "--samples", "200", "--kernels", "5", "--seed", "3",
                 "--zstd")
        generate("few.json", "--tiles", "2", "--samples", "300", "--seed", "5")
        generate("run2.json", "--tiles", "24", "--samples", "200", "--kernels", "5", "--seed", "4")
        generate("run3.json", "--tiles", "24", "--samples", "200", "--kernels", "5", "--seed", "3",
                 "--scale-kernel", "matmul_0=1.5")
        # A tile listed twice: loads, with a health note on standard error.
        with open(os.path.join(d, "few.json"), encoding="utf-8") as few:
            profile = json.load(few)
        profile["tiles"].append(profile["tiles"][0])
        with open(os.path.join(d, "noted.json"), "w", encoding="utf-8") as noted:
            json.dump(profile, noted)
        # Nearly every sample on one tile: its chunk is the only large one.
        generate("huge.json", "--tiles", "1", "--samples", "30000", "--seed", "7")
        with open(os.path.join(d, "empty.json"), "w", encoding="utf-8") as out:
            out.write('{"format": "zerin-profile", "version": "1.0", "clock_hz": 1000000000, '
                      '"steps": [], "tiles": []}\n')
        with open(os.path.join(d, "damaged.json"), "w", encoding="utf-8") as out:
            out.write('{"format": "zerin-profile", "version": "1.0", "clock_hz": ')
        # Tile 0 records 40 samples before tile 1 starts: its summary cannot
        # say what the crop does to them, so the ranks load the whole profile.
        step = ('{"kind": "compute", "operation": "op", "kernel": "k", "phase": 0, "epoch": 0, '
                '"metadata": []}')
        tile0 = ", ".join(f"[0, {10 * i}, {10 * i + 7}]" for i in range(80))
        with open(os.path.join(d, "early.json"), "w", encoding="utf-8") as out:
            out.write('{"format": "zerin-profile", "version": "1.0", "clock_hz": 1000, '
                      f'"steps": [{step}], "tiles": [{{"physical_tile": 0, "samples": [{tile0}]}}, '
                      '{"physical_tile": 1, "samples": [[0, 400, 450]]}]}\n')
        for name in ("few", "huge", "empty", "early"):
            code, _, err = run([TOOL, "convert", "-q", f"{name}.json", "-o", f"{name}.zpc"], d)
            assert code == 0, err
        # 24 tiles of 200 samples make 8 chunks of 3 tiles: on 2, 3 or 4
        # ranks, tiles 0 to 5 are rank 0's and tiles 18 to 23 the last rank's.
        many = os.path.join(d, "many.zpc")
        damage_blocks(many, os.path.join(d, "bad-late.zpc"), {20})
        damage_blocks(many, os.path.join(d, "bad-both.zpc"), {2, 20})
        damage_blocks(many, os.path.join(d, "bad-late-two.zpc"), {19, 22})

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def same_as_one_process(self, args, ranks):
        expected = run([TOOL, *args], self.dir.name)
        for count in ranks:
            with self.subTest(args=" ".join(args), ranks=count):
                code, out, err = on_ranks(count, args, self.dir.name)
                self.assertEqual(code, expected[0], err.decode(errors="replace"))
                self.assertEqual(out, expected[1])
                self.assertEqual(err, expected[2])
        return expected

    def test_every_subcommand_on_every_profile(self):
        one_file = [
            ["query"],
            ["query", "-g", "kernel", "-n", "5"],
            ["query", "-g", "tile", "--kind", "compute"],
            ["query", "-g", "phase", "-s", "name"],
            ["exchanges"],
            ["phases"],
            ["waits"],
            ["critical-path"],
            ["what-if", "--balance"],
            ["check"],
        ]
        # Each mpirun costs a second or more, so each case runs on the rank
        # counts that tell most: the many-tile profile in JSON on 4 ranks and
        # as tables on 2; the others, with the subcommands whose chunk loops
        # are spread, on the counts that make them awkward.
        for args in one_file:
            self.same_as_one_process([*args, "many.zpc", "--format", "json"], (4,))
            self.same_as_one_process([*args, "many.zpc"], (2,))
        self.same_as_one_process(["query", "many.zpc"], (1,))
        spread = [args for args in one_file if args[0] in ("query", "phases", "exchanges")]
        # waits and critical-path on the most awkward one only: their shapes
        # are covered beside the library, and each run here costs seconds.
        chains = [args for args in one_file if args[0] in ("waits", "critical-path")]
        for profile, ranks, more in (("few.json", 4, chains), ("huge.json", 3, []),
                                     ("empty.json", 2, [])):
            for args in [*spread, *more]:
                self.same_as_one_process([*args, profile, "--format", "json"], (ranks,))

    def test_quiet_analyses_of_a_zpc_file_on_shares(self):
        analyses = [
            ["query", "-g", "kernel"],
            ["query", "-g", "tile", "--kind", "compute", "-n", "4"],
            ["query", "-g", "phase", "--kernel", "matmul_0", "-n", "2", "--format", "json"],
            ["query", "--tile", "3", "--tile", "17", "--at", "5000", "--format", "csv"],
            ["query", "-g", "kind", "--shared-clock", "-s", "samples", "--limit", "2"],
            ["phases", "--format", "json"],
            ["phases", "--shared-clock"],
            ["exchanges", "--format", "json"],
            ["waits", "--format", "json"],
            ["critical-path", "--shared-clock"],
            # On 3 ranks the middle rank holds none of these tiles.
            ["query", "-g", "tile", "--tile", "3", "--tile", "17", "-n", "3", "--format", "json"],
        ]
        # Each mpirun costs a second or more: the rank counts are spread over
        # the variants.
        for args, ranks in zip(analyses, ((1, 2, 3, 4), (3,), (4,), (2,), (3,), (2, 3, 4), (2,),
                                          (3,), (3,), (2,), (3,))):
            self.same_as_one_process([*args, "many.zpc", "-q"], ranks)
        for profile, ranks in (("few.zpc", (3, 4)), ("huge.zpc", (2, 3)), ("empty.zpc", (2,)),
                               ("early.zpc", (2,))):
            self.same_as_one_process(["query", "-n", "3", profile, "-q"], ranks)
        # Fewer tiles than ranks, one huge tile, no tiles, a summary without
        # the crop's effect.
        for profile, ranks in (("few.zpc", 4), ("huge.zpc", 3), ("empty.zpc", 2),
                               ("early.zpc", 2)):
            self.same_as_one_process(["phases", profile, "-q", "--format", "json"], (ranks,))
        self.same_as_one_process(["exchanges", "huge.zpc", "-q"], (3,))

    def test_each_rank_loads_its_share(self):
        os.environ["ZERIN_MPI_BYTES"] = "1"
        try:
            loaded = {}
            # Tiles 3 and 17 lie in the first and the last rank's chunks.
            for args in (["query", "-q"], ["query"], ["phases", "-q"], ["exchanges", "-q"],
                         ["waits", "-q"], ["critical-path", "-q"],
                         ["query", "-q", "--tile", "3", "--tile", "17"]):
                _, _, err = on_ranks(3, [*args, "many.zpc"], self.dir.name)
                loaded[" ".join(args)] = sorted(
                    int(n) for n in re.findall(rb"loaded (\d+) samples", err))
        finally:
            del os.environ["ZERIN_MPI_BYTES"]
        share = [1200, 1800, 1800]
        self.assertEqual(loaded, {"query -q": share, "query": [4800, 4800, 4800],
                                  "phases -q": share, "exchanges -q": share, "waits -q": share,
                                  "critical-path -q": share,
                                  "query -q --tile 3 --tile 17": [0, 200, 200]})

    def test_damaged_block_on_a_share_stops_every_rank(self):
        # One process names the first damaged block of the file; the ranks
        # that read it agree on that one, whichever rank found which.
        for profile, ranks in (("bad-late.zpc", (2, 3)), ("bad-both.zpc", (3,)),
                               ("bad-late-two.zpc", (2,))):
            expected = self.same_as_one_process(["query", profile, "-q"], ranks)
            self.assertNotEqual(expected[0], 0)
            self.assertIn(b"checksum", expected[2])
        # A query of other tiles does not read the damaged block.
        expected = self.same_as_one_process(["query", "bad-late.zpc", "-q", "--tile", "3"], (2,))
        self.assertEqual(expected[0], 0, expected[2])

    def test_many_files(self):
        files = ["many.json", "run2.json", "run3.json", "few.json", "huge.json"]
        for fmt, ranks in (("json", 3), ("table", 2)):
            self.same_as_one_process(["calibrate", "--target", "t", "--build-id", "b", *files,
                                      "--format", fmt], (ranks,))
            self.same_as_one_process(["diff", "many.json", "run2.json", "--vs", "run3.json",
                                      "few.json", "--format", fmt], (ranks,))

    def test_calibrate_spreads_its_files_over_the_ranks(self):
        d = self.dir.name
        code, _, err = run([TOOL, "generate", "-q", "-o", "slow-clock.json", "--tiles", "4",
                            "--samples", "50", "--clock-hz", "1000000000"], d)
        self.assertEqual(code, 0, err)
        head = ["calibrate", "--target", "t", "--build-id", "b"]
        files = ["many.json", "run2.json", "run3.json", "few.json", "huge.json"]
        cases = [
            ([*head, *files, "--format", "json"], (1, 4)),
            # More ranks than files; a health note from the second file's rank.
            ([*head, "few.json", "noted.json"], (4,)),
            # A clock of its own on the last rank: the message of one process.
            ([*head, *files, "slow-clock.json", "--format", "json"], (3,)),
        ]
        for args, ranks in cases:
            self.same_as_one_process(args, ranks)
        # A file that cannot be loaded on a rank other than 0 (or on two ranks:
        # the first in the order given wins): exit 2, one message, no -o file.
        failing = [
            ([*head, "many.json", "run2.json", "damaged.json"], (2, 3)),
            ([*head, "many.json", "damaged.json", "run2.json", "bad-late.zpc"], (4,)),
        ]
        for args, ranks in failing:
            for count in ranks:
                output = f"calibrated-{count}.json"
                expected = self.same_as_one_process([*args, "-o", output], (count,))
                self.assertEqual(expected[0], 2)
                self.assertEqual(expected[2].count(b"\n"), 1, expected[2])
                self.assertFalse(os.path.exists(os.path.join(d, output)))

    def test_diff_spreads_its_runs_over_the_ranks(self):
        several = ["many.json", "noted.json", "many.zpc", "--vs", "run3.json", "few.json",
                   "huge.json", "run2.json"]
        cases = [
            # Several runs per side, a health note among them, on every count.
            (["diff", *several, "--format", "json"], (1, 2, 3, 4)),
            (["diff", *several, "-g", "phase", "--shared-clock"], (3,)),
            # One run per side, so more ranks than files.
            (["diff", "noted.json", "--vs", "few.json", "-g", "kind", "--threads", "2"], (3,)),
            # A slowdown beyond the limit: the exit status and message of one process.
            (["diff", "many.json", "run2.json", "--vs", "run3.json", "--fail-on-regression",
              "10", "--format", "json"], (2,)),
        ]
        for args, ranks in cases:
            self.same_as_one_process(args, ranks)

    def test_diff_stops_at_the_first_file_that_cannot_be_loaded(self):
        # The first failing file in the order given wins, whichever rank loads
        # it and whether a later rank fails too; no -o file is left.
        cases = [
            (["diff", "many.json", "noted.json", "--vs", "missing.zpc", "damaged.json"], (3, 4)),
            (["diff", "damaged.json", "--vs", "many.json", "missing.zpc"], (2,)),
            (["diff", "many.json", "run2.json", "run3.json", "--vs", "few.json", "damaged.json"],
             (2,)),
        ]
        for args, ranks in cases:
            for count in ranks:
                output = f"failed-{count}.json"
                expected = self.same_as_one_process([*args, "-o", output], (count,))
                self.assertEqual(expected[0], 2)
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, output)))

    def test_output_file_written_once_by_rank_0(self):
        expected = run([TOOL, "query", "many.zpc", "-o", "alone.json"], self.dir.name)
        self.assertEqual(expected[0], 0)
        code, _, err = on_ranks(3, ["query", "many.zpc", "-o", "ranks.json"], self.dir.name)
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dir.name, "alone.json"), "rb") as alone, \
                open(os.path.join(self.dir.name, "ranks.json"), "rb") as ranks:
            self.assertEqual(ranks.read(), alone.read())
        self.assertEqual(sorted(n for n in os.listdir(self.dir.name) if "ranks" in n),
                         ["ranks.json"])

    def test_failures_stop_every_rank_with_the_message_of_one_process(self):
        cases = [
            ["query", "missing.zpc"],
            ["phases", "damaged.json"],
            # The damaged file is the last rank's share of the files.
            ["calibrate", "--target", "t", "--build-id", "b", "many.json", "run2.json",
             "damaged.json"],
            ["diff", "many.json", "--vs", "damaged.json"],
            ["query", "many.zpc", "--bad-option"],
            # Rank 0 alone writes, so it alone fails, before the ranks share the file out.
            ["query", "many.zpc", "-q", "-o", "no-such-directory/out.json"],
        ]
        for args in cases:
            expected = self.same_as_one_process(args, (3,))
            self.assertNotEqual(expected[0], 0)

    def test_subcommands_that_write_files_are_refused(self):
        code, out, err = on_ranks(2, ["trace", "many.zpc", "-o", "t.json"], self.dir.name)
        self.assertEqual(code, 2)
        self.assertEqual(out, b"")
        self.assertIn(b"trace does not run on MPI ranks", err)
        self.assertIn(b"query, exchanges, phases", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
