"""The cohort's table: its rows, the manifest that lists the scans, the journal that rows
are streamed to as scans complete, and the final CSV written in the scans' order.

A scan's rows are a group, in the machine schema's columns (quorvel.rows): one row per
non-zero label and the map's total row (kind total; alone, with 0 voxels, for a map
without labels), or one row of kind error. The journal is a CSV of the groups in the order
they completed; the table is written from it by reading the groups back in the manifest's
order, one at a time, so neither holds every row in memory.
"""

import csv
import io
import os
import tempfile

from .rows import COLUMNS as SCHEMA_COLUMNS

# The columns of every row: the schema's, with the file's size and modification time
# (what --resume compares) after file; a manifest's own columns (subject, session, ...)
# follow file in the table.
SCAN_COLUMNS = ("file", "file_bytes", "file_mtime_ns")
ROW_COLUMNS = SCHEMA_COLUMNS[1:]
COLUMNS = SCAN_COLUMNS + ROW_COLUMNS
AT = {name: i for i, name in enumerate(COLUMNS)}


class TableError(Exception):
    """A table, manifest or journal that cannot be read or written; `kind` is "read" or
    "write"."""

    def __init__(self, message, kind):
        super().__init__(message)
        self.kind = kind


def _one_line(text):
    return " ".join(str(text).split()) if text else ""


def _cell(value):
    return "" if value is None else value


def scan_rows(result, names=None):
    """The rows (COLUMNS) of a ScanResult, label names from `names`."""
    names = names or {}
    size = "" if result.size is None else result.size
    mtime = "" if result.mtime_ns is None else result.mtime_ns
    if result.error:
        row = ["" for _ in COLUMNS]
        row[AT["file"]], row[AT["file_bytes"]], row[AT["file_mtime_ns"]] = result.path, size, mtime
        row[AT["volume_index"]], row[AT["kind"]], row[AT["error"]] = 0, "error", _one_line(result.error)
        return [tuple(row)]
    out = []
    for measured in result.rows:
        cells = [_cell(v) for v in measured[1:]]
        cells[AT["warnings"] - 3] = _one_line("; ".join(measured.warnings))
        if measured.kind == "label":
            cells[AT["name"] - 3] = names.get(measured.label, "")
        out.append((result.path, size, mtime, *cells))
    return out


def _csv_bytes(rows):
    text = io.StringIO(newline="")
    csv.writer(text, lineterminator="\n").writerows(rows)
    return text.getvalue().encode("utf-8")


# ---- the manifest ---------------------------------------------------------------------------

def read_manifest(path, stdin=None):
    """(paths, extra column names, extras per path) from a manifest: a CSV whose header
    has a `path` column (its other columns are carried into the table), or one path per
    line. "-" reads standard input. Blank lines are skipped."""
    try:
        if path == "-":
            text = (stdin.read() if stdin is not None else "")
        else:
            with open(path, encoding="utf-8", newline="") as file:
                text = file.read()
    except (OSError, UnicodeDecodeError) as error:
        raise TableError(f"{path}: cannot read the manifest: {getattr(error, 'strerror', None) or error}",
                         "read") from None
    lines = text.splitlines()
    first = next((line for line in lines if line.strip()), "")
    header = next(csv.reader([first])) if first else []
    if "path" not in [name.strip() for name in header]:
        paths = [line for line in lines if line.strip()]
        return paths, (), [()] * len(paths)
    header = [name.strip() for name in header]
    extras = [name for name in header if name != "path"]
    taken = [name for name in extras if name in COLUMNS]
    if taken or len(set(header)) != len(header):
        raise TableError(f"{path}: manifest columns must be distinct and other than the table's own "
                         f"({', '.join(COLUMNS)}): {', '.join(taken) or 'a repeated name'}", "read")
    where = header.index("path")
    keep = [header.index(name) for name in extras]
    paths, values = [], []
    reader = csv.reader(io.StringIO(text[text.index(first) + len(first):].lstrip("\r\n"), newline=""))
    for number, fields in enumerate(reader, start=2):
        if not any(field.strip() for field in fields):
            continue
        if len(fields) != len(header):
            raise TableError(f"{path}: line {number} has {len(fields)} fields, the header {len(header)}", "read")
        if not fields[where]:
            raise TableError(f"{path}: line {number} has no path", "read")
        paths.append(fields[where])
        values.append(tuple(fields[i] for i in keep))
    return paths, tuple(extras), values


# ---- earlier tables and the journal ---------------------------------------------------------

def _groups_of(path, complete):
    """(key, has error, rows) of each group in a table or journal, key being (file, bytes,
    mtime_ns) as text. A journal may end in a torn line (dropped) and its last group
    may lack rows (complete=False drops it)."""
    try:
        file = open(path, "rb")
    except FileNotFoundError:
        return
    except OSError as error:
        raise TableError(f"{path}: cannot read it to resume: {error.strerror}", "read") from None
    with file:
        header_line = file.readline()
        header = next(csv.reader([header_line.decode("utf-8", "replace")]), [])
        missing = [name for name in COLUMNS if name not in header]
        if missing:
            raise TableError(f"{path}: not a table this command wrote (it lacks {', '.join(missing)}); "
                             "move it away or run without --resume", "read")
        where = [header.index(name) for name in COLUMNS]
        key, rows = None, []
        for line in file:
            if not line.endswith(b"\n"):
                break  # torn by a run that was killed while writing
            fields = next(csv.reader([line.decode("utf-8", "replace")]), [])
            if len(fields) != len(header):
                break
            row = tuple(fields[i] for i in where)
            if row[:3] != key:
                if rows:
                    yield key, any(r[AT["error"]] for r in rows), rows
                key, rows = row[:3], []
            rows.append(row)
        if rows and complete:
            yield key, any(r[AT["error"]] for r in rows), rows


def scan_key(path):
    """(file, bytes, mtime_ns) as text, as the table records a scan, from the file as it
    is now; None if it cannot be examined here."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return path, str(status.st_size), str(status.st_mtime_ns)


class Journal:
    """Groups appended to `<output>.partial` as scans complete, each remembered by where
    it lies. Every append reaches the file at once (no buffering in this process), so
    a run that is killed leaves whole groups but perhaps the last one."""

    def __init__(self, output):
        self.path = output + ".partial"
        self._fresh = self.path + ".new"
        self.started = False

    def start(self, resume, positions_of_key):
        """Opens a new journal. With resume, the groups of the earlier table (`output`)
        and of an earlier journal whose scans are in this run unchanged (same path, size
        and modification time) and measured without error are carried into it; returns
        {position: (offset, length)} for the scans they cover."""
        output = self.path[:-len(".partial")]
        try:
            if os.path.exists(self._fresh):
                os.unlink(self._fresh)
            self._file = open(self._fresh, "wb", buffering=0)
        except OSError as error:
            raise TableError(f"{self._fresh}: cannot create the journal: {error.strerror}", "write") from None
        self._write(_csv_bytes([COLUMNS]))
        located = {}
        if resume:
            for source, complete in ((output, True), (self.path, False)):
                for key, failed, rows in _groups_of(source, complete):
                    positions = positions_of_key.get(key)
                    if failed or not positions:
                        continue
                    where = self.append(rows)
                    for position in positions:
                        located[position] = where
        os.replace(self._fresh, self.path)
        self._reader = os.open(self.path, os.O_RDONLY)
        self.started = True
        return located

    def _write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self._file.fileno(), view):]

    def append(self, rows):
        offset = self._file.tell()
        data = _csv_bytes(rows)
        try:
            self._write(data)
        except OSError as error:
            raise TableError(f"{self.path}: cannot write: {error.strerror}", "write") from None
        return offset, len(data)

    def rows(self, where):
        offset, length = where
        data = os.pread(self._reader, length, offset)
        return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))

    def close(self, remove):
        self._file.close()
        os.close(self._reader)
        if remove:
            os.unlink(self.path)


# ---- the table ------------------------------------------------------------------------------

def replaced_mode(path):
    """The mode a file written over `path` takes: the mode of the file there, or what the
    process's umask leaves of 0o666 where there is none (OSError where path cannot be
    examined)."""
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def write_table(path, header, groups):
    """Writes the header and then every row of `groups` (an iterable of row lists) to path
    through a temporary file in the same directory, renamed over path once complete, so
    that a reader never sees half a table. The mode of a table it replaces is kept."""
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    try:
        mode = replaced_mode(path)
    except OSError as error:
        raise TableError(f"{path}: not written: {error.strerror}", "write") from None
    try:
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".",
                                                 suffix=".tmp")
    except OSError as error:
        raise TableError(f"{path}: cannot create a file in {directory}: {error.strerror}", "write") from None
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as file:
            writer = csv.writer(file, lineterminator="\n")
            writer.writerow(header)
            for rows in groups:
                writer.writerows(rows)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise TableError(f"{path}: not written: {error.strerror}", "write") from None
        raise

