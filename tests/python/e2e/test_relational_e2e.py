"""Flows that PostgreSQL and MySQL (MariaDB) sources go through alike, into the ClickHouse stand-in:
keyset chunks and their stored cursors (also over a key that rows share), a column of a type the
source cannot map that the selection leaves out, and a text watermark. Each test runs once per
source through the `src` fixture, which holds what the
two differ in: the descriptor, how SQL reaches the server, and the dialect of the tables set up."""
import os
import subprocess
import sys
import time

import pytest

from _docs_helpers import prose
from conftest import dest, fail_inserts_once_rows_read, ids, warn_lines


class Postgres:
    kind = "pg"
    text_type = "text"
    unmapped = ("arr", "int[]", "'{1,2}'")  # column, type, a value

    def __init__(self, bp, pg):
        self.bp, self.pg = bp, pg

    def source(self):
        return self.bp.Postgres(self.pg.dsn())

    def dsn(self):
        return self.pg.dsn()

    def sql(self, statement):
        self.pg.execute(statement)

    def keyset_table(self, t, rows):
        self.sql(f"""CREATE TABLE {t} (id bigint PRIMARY KEY, v text,
                     updated_at timestamp NOT NULL DEFAULT TIMESTAMP '2024-01-01')""")
        self.sql(f"INSERT INTO {t} (id, v) SELECT g, 'v' || g FROM generate_series(1, {rows}) g")

    def shared_key_table(self, t, rows):
        """A table of (id, n) rows whose NOT NULL, indexed id is not unique."""
        self.sql(f"""CREATE TABLE {t} (id integer NOT NULL, n integer NOT NULL,
                     updated_at timestamp NOT NULL DEFAULT TIMESTAMP '2024-01-01')""")
        self.sql(f"CREATE INDEX ON {t} (id)")
        self.sql(f"INSERT INTO {t} (id, n) VALUES {', '.join(map(str, rows))}")

    def sessions(self):
        """The engine's sessions open on the server."""
        return self.pg.execute("SELECT count(*) FROM pg_stat_activity "
                               "WHERE application_name = 'brindlepot'")[0][0]

    def fail_once_past_500(self, t, transient):
        """Makes {t}_fail_once(id, v): v, except that the first row past 500 it meets waits a
        second (chunk 1's upload ends meanwhile) and raises; a serialization failure is
        transient. Returns the error's text."""
        self.sql(f"CREATE SEQUENCE {t}_seen")
        code = "serialization_failure" if transient else "raise_exception"
        self.sql(f"""CREATE FUNCTION {t}_fail_once(i bigint, v text) RETURNS text
                     LANGUAGE plpgsql VOLATILE AS $$
                     BEGIN
                       IF i > 500 THEN
                         IF nextval('{t}_seen') = 1 THEN
                           PERFORM pg_sleep(1);
                           RAISE EXCEPTION 'row % refused', i USING ERRCODE = '{code}';
                         END IF;
                       END IF;
                       RETURN v;
                     END $$""")
        return "row 501 refused"

    def slow_lookup(self, t):
        """Makes {t}_wm(i, w, secs): w, except at row 1001 of a statement past key 1000 (chunk
        2): there the last-key lookup (the statement with OFFSET) sleeps `secs`, and a chunk read
        with secs above 0 counts itself in {t}_chunk2."""
        self.sql(f"CREATE SEQUENCE {t}_chunk2")
        self.sql(f"""CREATE FUNCTION {t}_wm(i bigint, w timestamp, secs float8) RETURNS timestamp
                     LANGUAGE plpgsql VOLATILE AS $$
                     BEGIN
                       IF i = 1001 AND current_query() LIKE '%> 1000%' THEN
                         IF current_query() LIKE '%OFFSET%' THEN
                           PERFORM pg_sleep(secs);
                         ELSIF secs > 0 THEN
                           PERFORM nextval('{t}_chunk2');
                         END IF;
                       END IF;
                       RETURN w;
                     END $$""")

    def slow_lookup_expr(self, t, secs):
        return f"{t}_wm(id, updated_at, {secs})"

    def chunk2_reads(self, t):
        return self.pg.execute(f"SELECT nextval('{t}_chunk2')")[0][0] - 1

    def statements(self):
        """The engine's statements still running on the server."""
        return self.pg.execute("SELECT count(*) FROM pg_stat_activity "
                               "WHERE application_name = 'brindlepot' AND state <> 'idle'")[0][0]


class MySql:
    kind = "mysql"
    text_type = "VARCHAR(20) NOT NULL"
    unmapped = ("g", "POINT", "POINT(1, 2)")

    def __init__(self, bp, mariadb):
        self.bp, self.mariadb = bp, mariadb

    def source(self):
        return self.bp.MySQL(self.mariadb.url)

    def dsn(self):
        return self.mariadb.url

    def sql(self, statement):
        self.mariadb.sql(statement, database="test")

    def keyset_table(self, t, rows):
        self.sql(f"CREATE TABLE {t} (id INT UNSIGNED PRIMARY KEY, v VARCHAR(10), "
                 f"updated_at DATETIME NOT NULL DEFAULT '2024-01-01 00:00:00')")
        self.sql(f"INSERT INTO {t} (id, v) SELECT seq, CONCAT('v', seq) FROM seq_1_to_{rows}")

    def shared_key_table(self, t, rows):
        self.sql(f"CREATE TABLE {t} (id INT NOT NULL, n INT NOT NULL, KEY (id), "
                 f"updated_at DATETIME NOT NULL DEFAULT '2024-01-01 00:00:00')")
        self.sql(f"INSERT INTO {t} (id, n) VALUES {', '.join(map(str, rows))}")

    def sessions(self):
        """The sessions open on the server besides the one asking."""
        return int(self.mariadb.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                    "WHERE ID <> CONNECTION_ID() AND COMMAND <> 'Daemon'"))

    def fail_once_past_500(self, t, transient):
        """As Postgres.fail_once_past_500; a deadlock error is transient."""
        self.sql(f"CREATE SEQUENCE {t}_seen")
        state, errno = ("40001", 1213) if transient else ("45000", 1644)
        self.sql(f"""DELIMITER //
            CREATE FUNCTION {t}_fail_once(i INT, v VARCHAR(10)) RETURNS VARCHAR(10)
            NOT DETERMINISTIC
            BEGIN
              IF i > 500 THEN
                IF NEXTVAL({t}_seen) = 1 THEN
                  DO SLEEP(1);
                  SIGNAL SQLSTATE '{state}' SET MYSQL_ERRNO = {errno}, MESSAGE_TEXT = 'row refused';
                END IF;
              END IF;
              RETURN v;
            END //""")
        return "row refused"

    def slow_lookup(self, t):
        """As Postgres.slow_lookup. Inside a function MariaDB shows no statement text, so the
        run's connections (those above `since`) tell: the set-up's is alone, the last-key
        lookup's is the newest of two and the chunk reads' the older."""
        self.sql(f"CREATE SEQUENCE {t}_chunk2")
        self.sql(f"""DELIMITER //
            CREATE FUNCTION {t}_wm(i INT UNSIGNED, w DATETIME, secs DOUBLE, since BIGINT)
            RETURNS DATETIME NOT DETERMINISTIC
            BEGIN
              DECLARE older, newer INT;
              IF i = 1001 THEN
                SELECT SUM(ID < CONNECTION_ID()), SUM(ID > CONNECTION_ID()) INTO older, newer
                  FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon' AND ID > since;
                IF newer = 0 AND older > 0 THEN
                  DO SLEEP(secs);
                ELSEIF newer > 0 AND secs > 0 THEN
                  DO NEXTVAL({t}_chunk2);
                END IF;
              END IF;
              RETURN w;
            END //""")

    def slow_lookup_expr(self, t, secs):
        since = int(self.mariadb.sql("SELECT CONNECTION_ID()"))
        return f"{t}_wm(id, updated_at, {secs}, {since})"

    def chunk2_reads(self, t):
        return int(self.mariadb.sql(f"SELECT NEXTVAL({t}_chunk2)", database="test")) - 1

    def statements(self):
        """The statements running on the server besides the one asking."""
        return int(self.mariadb.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                    "WHERE ID <> CONNECTION_ID() "
                                    "AND COMMAND NOT IN ('Sleep', 'Daemon')"))


@pytest.fixture(params=["pg", "mysql"])
def src(request, bp):
    if request.param == "pg":
        return Postgres(bp, request.getfixturevalue("pg"))
    return MySql(bp, request.getfixturevalue("mariadb"))


def test_keyset_chunks_commit_cursors_and_resume_after_a_failure(bp, src, clickhouse, unique_name):
    src.keyset_table(unique_name, 2500)
    reports = []
    # Uploads report too; rows count as read once their chunk is committed.
    fail_third_chunk = fail_inserts_once_rows_read(clickhouse, 1000, reports)

    opts = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"],
                chunk_rows=500)
    with pytest.raises(RuntimeError, match="CANNOT_PARSE_INPUT"):
        bp.sync(src.source(), dest(bp, clickhouse), "chunked", on_progress=fail_third_chunk,
                **opts)
    assert sorted(set(reports)) == [0, 500, 1000]
    assert ids(clickhouse.rows("chunked")) == list(range(1, 1001))
    cursors = [r["chunk_cursor"] for r in clickhouse.rows("_brindlepot_state")]
    assert cursors == ["500", "1000"]

    res = bp.sync(src.source(), dest(bp, clickhouse), "chunked", **opts)
    assert res.rows_read == 1500 and res.new_watermark == "2024-01-01 00:00:00"
    assert ids(clickhouse.rows("chunked")) == list(range(1, 2501))
    res = bp.sync(src.source(), dest(bp, clickhouse), "chunked", **opts)
    assert res.rows_read == 0


def test_keyset_chunks_read_the_rows_of_a_shared_key_whole(bp, src, clickhouse, unique_name,
                                                            capfd):
    """Ids 1 to 40, three rows of an odd id and two of an even one (100 rows), in chunks of 7:
    each chunk ends with every row of an id that 3 divides (8 rows, then 7, and so on), so a run
    that fails in the third chunk resumes after id 6 and every row arrives once."""
    assert ("the keyset column must be a `NOT NULL` integer, and need not be unique: a chunk ends "
            "with every row of its last key, so the rows that share a key are read whole within "
            "one chunk, and a chunk holds more than `chunk_rows` rows when its last key repeats; "
            "the read holds two source connections, one reading the chunks and one finding each "
            "chunk's last key (the next chunk's while a chunk is read); the chunks are read one "
            "after another, so a `parallelism` above 1 given with it is a warning") in \
        prose("options.md")
    assert ("`chunk_rows` reads in keyset chunks that each end with every row of their last key, "
            "so rows that share a key are never split between chunks.") in prose("README.md")
    keys = [i for i in range(1, 41) for _ in range(2 + i % 2)]
    rows = list(zip(keys, range(1, len(keys) + 1)))
    src.shared_key_table(unique_name, reversed(rows))
    opts = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"],
                chunk_rows=7, engine="MergeTree")

    def landed(table):
        return sorted((int(r["id"]), int(r["n"])) for r in clickhouse.rows(table))

    sessions = set()
    res = bp.sync(src.source(), dest(bp, clickhouse), "whole", parallelism=4,
                  on_progress=lambda p: sessions.add(src.sessions()), **opts)
    assert (res.rows_read, res.rows_written) == (100, 100)
    assert landed("whole") == rows
    assert sessions == {2}
    assert ("parallelism=4 is unused: chunk_rows reads the source as one stream of keyset "
            "chunks, one after another") in capfd.readouterr().err

    reports = []
    with pytest.raises(RuntimeError, match="CANNOT_PARSE_INPUT"):
        bp.sync(src.source(), dest(bp, clickhouse), "resumed",
                on_progress=fail_inserts_once_rows_read(clickhouse, 15, reports), **opts)
    assert sorted(set(reports)) == [0, 8, 15]
    cursors = [r["chunk_cursor"] for r in clickhouse.rows("_brindlepot_state")
               if r["dest_table"] == "resumed"]
    assert cursors == ["3", "6"]
    assert landed("resumed") == rows[:15]
    res = bp.sync(src.source(), dest(bp, clickhouse), "resumed", **opts)
    assert (res.rows_read, res.rows_written) == (85, 85)
    assert landed("resumed") == rows


@pytest.mark.parametrize("transient", [False, True], ids=["source error", "retried"])
def test_keyset_chunk_keeps_its_cursor_when_the_next_chunk_fails(bp, src, clickhouse, unique_name,
                                                                  capfd, transient):
    """The first row of chunk 2 raises in the server once chunk 1's rows are uploaded. Chunk 1's
    cursor is stored before the error goes on, so neither the next run nor the retry inside the
    same call reads chunk 1 again (MergeTree keeps every duplicate)."""
    src.keyset_table(unique_name, 2000)
    refused = src.fail_once_past_500(unique_name, transient)
    opts = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"],
                chunk_rows=500, column_transforms={"v": f"{unique_name}_fail_once(id, v)"},
                engine="MergeTree", retry_max_attempts=2)
    if transient:
        bp.sync(src.source(), dest(bp, clickhouse), "chunked", **opts)
        assert "attempt 1/2 failed with a transient source error" in capfd.readouterr().err
    else:
        with pytest.raises(RuntimeError, match=refused):
            bp.sync(src.source(), dest(bp, clickhouse), "chunked", **opts)
        assert [r["chunk_cursor"] for r in clickhouse.rows("_brindlepot_state")] == ["500"]
        assert ids(clickhouse.rows("chunked")) == list(range(1, 501))
        res = bp.sync(src.source(), dest(bp, clickhouse), "chunked", **opts)
        assert res.rows_read == 1500
    assert ids(clickhouse.rows("chunked")) == list(range(1, 2001))


# One keyset run in a process of its own (a SystemExit in on_progress ends the process): exits
# with 3 for that SystemExit, 4 after printing the run's failure.
_KEYSET_RUN = """
import sys
import brindlepot as bp
kind, dsn, url, table, dest_table, expr, stop = sys.argv[1:]
source = bp.Postgres(dsn) if kind == "pg" else bp.MySQL(dsn)
def on_progress(p):
    if stop == "exit":
        sys.exit(3)
try:
    bp.sync(source, bp.ClickHouse(url, database="default"), dest_table, source_table=table,
            mode="incremental", watermark="updated_at", watermark_source_expr=expr, key=["id"],
            chunk_rows=1000, on_progress=on_progress)
except RuntimeError as e:
    print(e)
    sys.exit(4)
"""


@pytest.mark.parametrize("stop", ["refused", "exit"])
def test_a_failed_keyset_run_ends_the_next_chunks_lookup(src, clickhouse, unique_name, stop):
    """Chunk 1's uploads fail (every insert refused) or its progress report raises SystemExit
    while the lookup of chunk 2's last key sleeps 30 s on the server: the run fails about as fast
    as when that lookup does not sleep, leaves no statement running on the source, and never
    starts chunk 2."""
    assert ("a failed upload or a stop ends the lookup of the next chunk's last key at once, its "
            "statement cancelled on the server (on MySQL by `KILL QUERY` from one more, "
            "short-lived connection), and no chunk is read after it") in prose("options.md")
    sleep = 30
    src.keyset_table(unique_name, 3000)
    src.slow_lookup(unique_name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(dest_table, secs):
        if stop == "refused":
            clickhouse.fault(kind="status", status=400, match="INSERT", count=1000,
                             body="Code: 27. DB::Exception: Cannot parse input. "
                                  "(CANNOT_PARSE_INPUT)")
        started = time.monotonic()
        proc = subprocess.run([sys.executable, "-c", _KEYSET_RUN, src.kind, src.dsn(),
                               clickhouse.url, unique_name, dest_table,
                               src.slow_lookup_expr(unique_name, secs), stop],
                              capture_output=True, text=True, timeout=180, env=env)
        elapsed = time.monotonic() - started
        assert src.statements() == 0
        if stop == "refused":
            assert proc.returncode == 4 and "CANNOT_PARSE_INPUT" in proc.stdout, proc.stderr
        else:
            assert proc.returncode == 3, proc.stderr[-2000:]
        clickhouse.reset()
        return elapsed

    baseline = run("fast", 0)
    assert run("slow", sleep) < baseline + sleep / 3
    assert src.chunk2_reads(unique_name) == 0


def test_excluded_unsupported_column_is_not_read(bp, src, clickhouse, unique_name, capfd):
    column, type_, value = src.unmapped
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, {column} {type_})")
    src.sql(f"INSERT INTO {unique_name} VALUES (1, {value}), (2, NULL)")
    capfd.readouterr()
    res = bp.sync(src.source(), dest(bp, clickhouse), "excl", source_table=unique_name,
                  exclude=[column])
    assert res.rows_written == 2
    assert [c["name"] for c in clickhouse.table("excl")["columns"]] == ["id"]
    # The set-up left the column out, yet it is a column of the source.
    assert warn_lines(capfd.readouterr().err, "exclude '") == []


@pytest.mark.parametrize("include, exclude, error", [
    (["id"], [], None),
    (["id", "{column}"], ["{column}"], None),
    (["id", "typo"], [], "include column 'typo' not found in source"),
], ids=["left out of include", "included and excluded", "include typo"])
def test_include_reads_only_what_it_names(bp, src, clickhouse, unique_name, include, exclude,
                                          error):
    """A column include leaves out is not mapped, so its type cannot fail the run; include names
    are still checked against every source column."""
    column, type_, value = src.unmapped
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, {column} {type_})")
    src.sql(f"INSERT INTO {unique_name} VALUES (1, {value}), (2, NULL)")
    kw = dict(source_table=unique_name, include=[n.format(column=column) for n in include],
              exclude=[n.format(column=column) for n in exclude])
    if error:
        with pytest.raises(RuntimeError, match=f": configuration error: {error}$"):
            bp.sync(src.source(), dest(bp, clickhouse), "incl", **kw)
        assert clickhouse.table_names() == []
        return
    assert bp.sync(src.source(), dest(bp, clickhouse), "incl", **kw).rows_written == 2
    assert [c["name"] for c in clickhouse.table("incl")["columns"]] == ["id"]


def test_text_watermark_with_the_default_engine_is_no_version_column(bp, src, clickhouse,
                                                                     unique_name):
    # ClickHouse takes no String version column: the table is created without one.
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, w {src.text_type})")
    src.sql(f"INSERT INTO {unique_name} VALUES (1, 'a'), (2, 'b')")
    kw = dict(source_table=unique_name, mode="incremental", watermark="w", key=["id"])
    first = bp.sync(src.source(), dest(bp, clickhouse), "textver", **kw)
    assert (first.rows_written, first.new_watermark) == (2, "b")
    assert clickhouse.table("textver")["engine"] == "ReplacingMergeTree"
    src.sql(f"INSERT INTO {unique_name} VALUES (3, 'c')")
    second = bp.sync(src.source(), dest(bp, clickhouse), "textver", **kw)
    assert (second.rows_written, second.new_watermark) == (1, "c")
    assert ids(clickhouse.rows("textver")) == [1, 2, 3]


INERT = ("is inert for this transfer: range partitioning needs a key column it can probe MIN/MAX "
         "on")


@pytest.mark.parametrize("given", [True, False], ids=["given", "from the host"])
def test_source_query_with_a_key_warns_that_a_given_parallelism_is_unused(
        bp, src, clickhouse, unique_name, capfd, given):
    # The query hides the key column the split would probe: one partition, said at the start.
    assert ("so is a value above 1 given with `source_query` and no `partition_source_expr`, "
            "which the query needs to be split (the warning says how)") in prose("options.md")
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, v INT)")
    src.sql(f"INSERT INTO {unique_name} VALUES (1, 1), (2, 2), (3, 3)")
    capfd.readouterr()
    res = bp.sync(src.source(), dest(bp, clickhouse), "inert", key=["id"],
                  source_query=f"SELECT id, v FROM {unique_name}",
                  **(dict(parallelism=4) if given else {}))
    assert res.rows_written == 3
    lines = capfd.readouterr().err.splitlines()
    warned = [i for i, line in enumerate(lines) if INERT in line and "WARN" in line]
    if given:
        planned = next(i for i, line in enumerate(lines) if "computed 1 partition(s)" in line)
        assert len(warned) == 1 and warned[0] < planned, lines
        assert f"parallelism=4 {INERT}" in lines[warned[0]]
    else:
        assert warned == [], lines


def test_the_key_after_rename_splits_the_read_and_orders_keyset_chunks(bp, src, clickhouse,
                                                                      unique_name, capfd):
    # key names destination columns; the split and the chunks order on the source column.
    assert ("the first one, read back through `rename` to the source column it comes from, the "
            "column of range partitions and keyset chunks when `partition_column` is not "
            "given") in prose("options.md")
    src.keyset_table(unique_name, 20)
    kw = dict(source_table=unique_name, rename={"id": "uid"}, key=["uid"])
    capfd.readouterr()
    assert bp.sync(src.source(), dest(bp, clickhouse), "split", parallelism=4,
                   **kw).rows_written == 20
    assert "computed 4 partition(s)" in capfd.readouterr().err
    res = bp.sync(src.source(), dest(bp, clickhouse), "chunked", mode="incremental",
                  watermark="updated_at", chunk_rows=7, **kw)
    assert res.rows_written == 20
    assert sorted(int(r["uid"]) for r in clickhouse.rows("chunked")) == list(range(1, 21))
    assert [r["chunk_cursor"] for r in clickhouse.rows("_brindlepot_state")][:2] == ["7", "14"]


@pytest.mark.parametrize("options, column", [
    (dict(partition_column="ts"), "ts"),
    (dict(key=["name"]), "name"),
], ids=["time stamp partition_column", "text key"])
def test_a_partition_column_that_cannot_be_split_is_a_warning(bp, src, clickhouse, unique_name,
                                                              capfd, options, column):
    text = prose("options.md")
    assert ("a name the source does not have is a warning, and the source is read as one "
            "partition; so is a column that is not of an integer type (a time stamp, a text), "
            "which cannot be split into ranges") in text
    assert "so is a value above 1 given with a first `key` that is not of an integer type" in text
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, ts TIMESTAMP NULL, "
            f"name {src.text_type})")
    src.sql(f"INSERT INTO {unique_name} VALUES (1, '2024-01-01 00:00:00', 'a'), "
            f"(2, '2024-01-02 00:00:00', 'b'), (3, NULL, 'c')")
    capfd.readouterr()
    res = bp.sync(src.source(), dest(bp, clickhouse), "unsplit", source_table=unique_name,
                  parallelism=4, **options)
    assert res.rows_written == 3
    lines = capfd.readouterr().err.splitlines()
    warning = (f"parallelism=4 is unused: partition column '{column}' is not of an integer type, "
               "so it cannot be split into ranges; the source is read as one partition")
    warned = [i for i, line in enumerate(lines) if warning in line and "WARN" in line]
    planned = next(i for i, line in enumerate(lines) if "computed 1 partition(s)" in line)
    assert len(warned) == 1 and warned[0] < planned, lines
