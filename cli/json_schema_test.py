#!/usr/bin/python3
"""Checks every subcommand's JSON output against its schema in docs/schemas/.

Usage: json_schema_test.py ZERIN_PROFILE_EXECUTABLE SOURCE_DIRECTORY

Runs zerin-profile on the example profile with option sets that reach every
shape of each output (absent values, empty lists, the shared-clock axis), and
fails on the first output that its schema refuses, naming the place. The
schemas forbid unknown members, so a member added to an output without its
schema (or the reverse) fails here too.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema


def validator_for(schema, schemas):
    """Returns a validator of `schema` that resolves references among `schemas`."""
    store = {other["$id"]: other for other in schemas.values()}
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    return jsonschema.Draft202012Validator(schema, resolver=resolver)


def main():
    executable, source = sys.argv[1], pathlib.Path(sys.argv[2])
    schemas = {
        path.name: json.loads(path.read_text())
        for path in sorted((source / "docs" / "schemas").glob("*.schema.json"))
    }
    for name, schema in schemas.items():
        jsonschema.Draft202012Validator.check_schema(schema)

    example = str(source / "examples" / "small-profile.json")
    calibration = ["calibrate", example, example, "--target", "t", "--build-id", "b"]
    cases = [
        ("query.schema.json", ["query", example]),
        ("query.schema.json", ["query", example, "--group-by", "phase", "-n", "5", "--at",
                               "20000", "--shared-clock"]),
        ("query.schema.json", ["query", example, "--group-by", "metadata", "--metadata-key",
                               "dtype", "-n", "3"]),
        ("query.schema.json", ["query", example, "--kernel", "no such kernel"]),
        ("exchanges.schema.json", ["exchanges", example]),
        ("exchanges.schema.json", ["exchanges", example, "--shared-clock"]),
        ("phases.schema.json", ["phases", example]),
        ("phases.schema.json", ["phases", example, "--shared-clock"]),
        ("calibrate.schema.json", calibration),
        ("info.schema.json", ["info", example]),
        ("info.schema.json", ["info", example, "--shared-clock"]),
        ("waits.schema.json", ["waits", example]),
        ("waits.schema.json", ["waits", example, "--shared-clock", "--limit", "2"]),
        ("critical-path.schema.json", ["critical-path", example]),
        ("critical-path.schema.json", ["critical-path", example, "--shared-clock", "--segments",
                                       "0"]),
        ("what-if.schema.json", ["what-if", example]),
        ("what-if.schema.json", ["what-if", example, "--balance", "--speedup", "matmul_0=2",
                                 "--tile", "3=0.5", "--shared-clock", "--limit", "3"]),
        ("check.schema.json", ["check", example]),
        ("check.schema.json", ["check", example, "--shared-clock"]),
        ("diff.schema.json", ["diff", example, example]),
        ("diff.schema.json", ["diff", example, example, "--by", "kernel", "--fail-on-regression",
                              "5"]),
        ("diff.schema.json", ["diff", example, example, "--by", "kind", "--shared-clock"]),
        ("diff.schema.json", ["diff", example, example, "--vs", example, example, "--by",
                              "phase"]),
    ]
    used = {"common.schema.json"}
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        # The database file that calibrate writes is checked as well.
        database = pathlib.Path(scratch) / "calibration.json"
        subprocess.run([executable, *calibration, "-o", str(database), "--quiet"], check=True)
        outputs = [("calibrate.schema.json", "calibrate -o FILE", database.read_text())]
        # A profile with other kernels and tiles gives rows on one side only,
        # and the database a calibration band.
        other = str(pathlib.Path(scratch) / "other.json")
        subprocess.run([executable, "generate", "-o", other, "--tiles", "3", "--samples", "40",
                        "--kernels", "2", "--seed", "7", "--quiet"], check=True)
        cases += [
            ("diff.schema.json", ["diff", example, other]),
            ("diff.schema.json", ["diff", example, example, "--base-calibration",
                                  str(database)]),
        ]
        for schema_name, arguments in cases:
            completed = subprocess.run([executable, *arguments, "--format", "json"],
                                       capture_output=True, text=True, check=True)
            outputs.append((schema_name, " ".join(arguments), completed.stdout))
        for schema_name, label, text in outputs:
            used.add(schema_name)
            validator = validator_for(schemas[schema_name], schemas)
            for error in sorted(validator.iter_errors(json.loads(text)), key=str):
                place = "/".join(str(part) for part in error.absolute_path) or "(top)"
                print(f"{label}: {place}: {error.message}")
                failures += 1
    for unused in sorted(set(schemas) - used):
        print(f"{unused}: no output is checked against it")
        failures += 1
    print(f"{len(outputs)} outputs checked, {failures} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
