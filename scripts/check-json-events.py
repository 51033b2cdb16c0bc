#!/usr/bin/python3
# Checks korvex-flash --json output against docs/korvex-flash-events.schema.json:
# every non-empty line must be one JSON object valid under the schema.
# Usage: check-json-events.py SCHEMA [FILE...]   (no FILE: stdin)
# Prints each bad line with the reason; exits 0 when all are valid, 1 when
# one is not, 2 when there is no line at all or the schema is unusable.
import json
import sys

import jsonschema


def main():
    if len(sys.argv) < 2:
        print("usage: check-json-events.py SCHEMA [FILE...]", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    streams = [open(p, encoding="utf-8") for p in sys.argv[2:]] or [sys.stdin]
    lines = bad = 0
    for stream in streams:
        for number, line in enumerate(stream, 1):
            if not line.strip():
                continue
            lines += 1
            try:
                event = json.loads(line)
            except json.JSONDecodeError as e:
                print(f"{stream.name}:{number}: not JSON ({e}): {line.rstrip()}")
                bad += 1
                continue
            errors = sorted(validator.iter_errors(event), key=lambda e: list(e.path))
            for e in errors[:1]:
                print(f"{stream.name}:{number}: {e.message}: {line.rstrip()}")
            bad += 1 if errors else 0
    if lines == 0:
        print("no JSON line to check")
        return 2
    print(f"{lines} JSON lines checked, {bad} invalid")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
