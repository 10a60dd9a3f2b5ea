#!/usr/bin/env python3
"""schema_check.py SCHEMA KIND FILE... -- machine outputs against the machine schema
(docs/schema/quorvel.schema.json), with Debian's python3-jsonschema.

KIND json: each FILE is one JSON document (- reads standard input).
KIND csv, tsv: each FILE is a table of volume rows: its cells are typed by the schema's
columns (an empty cell is null, warnings are split on '; ') and every row is validated;
pandas must read the table with numeric label, voxels and volume columns. Columns beyond
the schema's are allowed (a cohort manifest's own). Prints one line per file, exits 1 on
the first that fails."""
import csv
import io
import json
import sys

import jsonschema


def validator(schema, definition=None):
    if definition:
        schema = dict(schema, **{"$ref": f"#/$defs/{definition}"})
        schema.pop("oneOf", None)
        schema.pop("required", None)
        schema.pop("properties", None)
    return jsonschema.Draft202012Validator(schema)


def column_types(schema):
    types = {}
    for name, column in schema["$defs"]["volume_row"]["properties"].items():
        column = schema["$defs"][column["$ref"].split("/")[-1]] if "$ref" in column else column
        declared = column.get("type", "string")
        declared = [declared] if isinstance(declared, str) else declared
        types[name] = next((t for t in ("integer", "number", "array") if t in declared), "string")
    return types


def typed(value, kind):
    if kind == "array":
        return value.split("; ") if value else []
    if value == "":
        return None
    return int(value) if kind == "integer" else float(value) if kind == "number" else value


def check_table(schema, path, separator):
    import pandas
    text = sys.stdin.read() if path == "-" else open(path, encoding="utf-8", newline="").read()
    rows = list(csv.DictReader(io.StringIO(text, newline=""), delimiter=separator))
    types = column_types(schema)
    required = schema["$defs"]["volume_row"]["required"]
    missing = [name for name in required if rows and name not in rows[0]]
    if missing:
        raise AssertionError(f"columns missing: {missing}")
    row_validator = validator(schema, "volume_row")
    for number, row in enumerate(rows, start=2):
        document = {name: typed(value, types.get(name, "string")) for name, value in row.items()}
        errors = sorted(row_validator.iter_errors(document), key=str)
        if errors:
            raise AssertionError(f"line {number}: {errors[0].message}")
    frame = pandas.read_csv(io.StringIO(text), sep=separator)
    for name in ("label", "voxels", "volume_mm3", "volume_ml", "voxel_z_mm"):
        if not pandas.api.types.is_numeric_dtype(frame[name]):
            raise AssertionError(f"pandas reads {name} as {frame[name].dtype}")
    return f"{len(rows)} rows"


def main():
    schema_path, kind, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    schema = json.load(open(schema_path))
    jsonschema.Draft202012Validator.check_schema(schema)
    for path in files:
        try:
            if kind == "json":
                document = json.load(sys.stdin if path == "-" else open(path, encoding="utf-8"))
                errors = sorted(validator(schema).iter_errors(document), key=str)
                if errors:
                    best = jsonschema.exceptions.best_match(errors)
                    raise AssertionError(f"{best.message} at {'/'.join(map(str, best.absolute_path))}")
                what = f"{document['document']} document"
            else:
                what = check_table(schema, path, "," if kind == "csv" else "\t")
        except (AssertionError, ValueError, KeyError, json.JSONDecodeError) as error:
            print(f"schema_check: {path}: {error}")
            sys.exit(1)
        print(f"schema_check: {path}: valid ({what})")


if __name__ == "__main__":
    main()
