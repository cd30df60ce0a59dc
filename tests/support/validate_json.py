#!/usr/bin/python3
"""Checks JSON documents against a JSON Schema: validate_json.py SCHEMA < DOCUMENTS.

Reads one document per line from standard input. Prints each fault with the line number and
the path inside the document, and exits 1 when any document does not validate (2 when a line
is no JSON at all)."""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    validator = jsonschema.Draft202012Validator(schema)
    status = 0
    for number, line in enumerate(sys.stdin, 1):
        if not line.strip():
            continue
        try:
            document = json.loads(line)
        except ValueError as fault:
            print(f"line {number}: not JSON: {fault}")
            return 2
        for error in validator.iter_errors(document):
            path = "/".join(str(part) for part in error.absolute_path)
            print(f"line {number}: /{path}: {error.message}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
