"""What the state table holds, and what a run believes about the destination, through failed runs
and changed options: sequences of runs that check the destination and the stored state row after
every run. A dropped destination whose re-creating run fails, an answer to "does the table exist?"
that is no answer, a stored chunk cursor meeting another keyset column or a run without
chunk_rows, a seed or stored watermark that is not of the watermark's type."""
import pytest

from _docs_helpers import prose
from conftest import fail_inserts_once_rows_read, ids, warn_lines
from test_bigquery_dest import dest as bq_dest, table as bq_table
from test_relational_e2e import src  # noqa: F401 (the fixture)

STATE = "_brindlepot_state"
SET_ASIDE = ("destination table 'kept' does not exist: this run creates it and reads as a first "
             "run does, setting aside the watermark \"10\" stored in '_brindlepot_state' for the "
             "table that is gone")


def quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


class ClickHouseTarget:
    """The ClickHouse stand-in as a destination, read through its HTTP interface as a user would."""

    def __init__(self, bp, clickhouse):
        self.bp, self.ch = bp, clickhouse

    def target(self):
        return self.bp.ClickHouse(self.ch.url, database="default")

    def exists(self, table):
        return table in self.ch.table_names()

    def ids(self, table):
        return ids(self.ch.rows(table))

    def drop(self, table):
        self.ch.execute(f"DROP TABLE IF EXISTS `default`.`{table}`")

    def nullable(self, table, column):
        return next(c["type"] for c in self.ch.table(table)["columns"]
                    if c["name"] == column).startswith("Nullable(")

    def _newest(self, items, key, table):
        return self.ch.execute(
            f"SELECT {items} FROM `default`.`{STATE}` FINAL WHERE source_table = {quote(key)} AND "
            f"dest_table = {quote(table)} ORDER BY run_ts DESC LIMIT 1"
            + (" FORMAT TabSeparated" if "," in items else "")).rstrip("\n")

    def watermark(self, key, table):
        """The watermark the transfer's newest state row holds."""
        return self._newest("last_watermark", key, table)

    def chunk(self, key, table):
        """The chunk cursor and keyset column the transfer's newest state row holds."""
        cursor, _, column = self._newest("chunk_cursor, chunk_upper, chunk_column", key,
                                         table).split("\t")
        return cursor, column


class BigQueryTarget:
    """The BigQuery stand-in as a destination, written by one of its write methods."""

    def __init__(self, bp, bq, method):
        self.bp, self.bq, self.method = bp, bq, method

    def target(self):
        return bq_dest(self.bp, self.bq, self.method)

    def _table(self, table):
        try:
            return bq_table(self.bq, table)
        except Exception:
            return None

    def exists(self, table):
        return self._table(table) is not None

    def ids(self, table):
        return ids(self._table(table)["rows"])

    def drop(self, table):
        self.bq.control("DELETE", f"table?project=standin-project&dataset=ds&table={table}")

    def nullable(self, table, column):
        fields = self._table(table)["resource"]["schema"]["fields"]
        return next(f for f in fields if f["name"] == column).get("mode", "NULLABLE") == "NULLABLE"

    def watermark(self, key, table):
        rows = [r for r in self._table(STATE)["rows"]
                if r["source_table"] == key and r["dest_table"] == table]
        return rows[-1]["last_watermark"]

    def refuse_inserts(self):
        rpc = "insertAll" if self.method == "insert_all" else "AppendRows"
        self.bq.control("POST", "faults", {"kind": "row_errors", "indexes": [0], "match": rpc})


@pytest.fixture(params=["ClickHouse", "BigQuery insert_all", "BigQuery storage_write"])
def destination(request, bp):
    if request.param == "ClickHouse":
        return ClickHouseTarget(bp, request.getfixturevalue("clickhouse"))
    return BigQueryTarget(bp, request.getfixturevalue("bq"), request.param.split()[1])


def refuse_inserts(destination):
    if isinstance(destination, ClickHouseTarget):
        destination.ch.fault(kind="status", status=400, match="INSERT INTO `default`.`kept` FORMAT",
                             body="Code: 27. DB::Exception: Cannot parse input. "
                                  "(CANNOT_PARSE_INPUT)")
    else:
        destination.refuse_inserts()


def reject(info):
    raise ValueError("not today")


# How the run that re-creates the dropped destination fails, and what it says.
FAILURES = {
    "validate refuses": (dict(validate=reject), "not today"),
    "inserts refused": (dict(), ""),
    "a NULL meets not_null": (dict(not_null=["v"]), "'v'"),
}


@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_dropped_destination_is_read_anew_until_a_run_succeeds(bp, pg, destination, unique_name,
                                                                  capfd, failure):
    """Ids 1 to 10 are copied; the destination is dropped; the run that creates it anew fails.
    What it set aside was stored before it created the table, and the table it left empty is
    gone again, so the next run reads everything and creates the table with its own options (v
    nullable, not NOT NULL as the failed run's not_null made it)."""
    text = prose("options.md")
    assert ("the setting aside is stored before the table is created, so that until a run "
            "succeeds every run reads as a first run does") in text
    assert ("a destination table that a failed run created and that holds no row is dropped "
            "again, so that the next run creates it with its own options") in text
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, upd int NOT NULL, v text); "
               f"INSERT INTO {unique_name} SELECT g, g, 'v' || g FROM generate_series(1, 10) g")
    run = lambda **kw: bp.sync(bp.Postgres(pg.dsn()), destination.target(), "kept",  # noqa: E731
                               source_table=unique_name, mode="incremental", watermark="upd",
                               key=["id"], parallelism=1, **kw)
    assert run().new_watermark == "10"
    assert destination.ids("kept") == list(range(1, 11))
    assert destination.watermark(unique_name, "kept") == "10"

    destination.drop("kept")
    pg.execute(f"INSERT INTO {unique_name} VALUES (11, 11, NULL)")
    options, says = FAILURES[failure]
    if failure == "inserts refused":
        refuse_inserts(destination)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as failed:
        run(**options)
    assert says in str(failed.value), str(failed.value)
    assert len(warn_lines(capfd.readouterr().err, SET_ASIDE)) == 1
    assert destination.watermark(unique_name, "kept") == ""
    assert not destination.exists("kept")

    res = run()
    assert (res.rows_read, res.new_watermark) == (11, "11")
    assert destination.ids("kept") == list(range(1, 12))
    assert destination.nullable("kept", "v")
    assert destination.watermark(unique_name, "kept") == "11"
    assert warn_lines(capfd.readouterr().err, "setting aside") == []
    assert run().rows_read == 0


@pytest.mark.parametrize("answer, shown", [("", "an empty body"), ("yes\n", '"yes"')],
                         ids=["empty", "neither 0 nor 1"])
def test_only_a_zero_says_the_clickhouse_table_is_missing(bp, pg, clickhouse, unique_name, capfd,
                                                          answer, shown):
    """An EXISTS TABLE answer that is neither 0 nor 1 fails the run before anything is read; read as
    "missing" it set the watermark aside and read the history again into the table that was there
    (a MergeTree kept ids 1 to 10 twice). A run asks once."""
    assert ("A destination table is missing only when the destination says so (ClickHouse's "
            "`EXISTS TABLE` answers `0`, BigQuery answers 404); any other answer fails the run "
            "before anything is read, naming the request and what came back.") in \
        prose("README.md")
    target = ClickHouseTarget(bp, clickhouse)
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, upd int NOT NULL); "
               f"INSERT INTO {unique_name} SELECT g, g FROM generate_series(1, 10) g")
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), target.target(), "kept",  # noqa: E731
                          source_table=unique_name, mode="incremental", watermark="upd",
                          key=["id"], engine="MergeTree")
    exists = "EXISTS TABLE `default`.`kept`"
    asked = lambda: sum(r["statement"] == exists for r in clickhouse.requests())  # noqa: E731
    assert run().new_watermark == "10"
    assert asked() == 1
    pg.execute(f"INSERT INTO {unique_name} VALUES (11, 11)")

    clickhouse.fault(kind="status", status=200, body=answer, match=exists)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as failed:
        run()
    assert str(failed.value).endswith(
        f"unexpected answer to {exists}: {shown} (expected 1 or 0)"), str(failed.value)
    assert warn_lines(capfd.readouterr().err, "setting aside") == []
    assert target.ids("kept") == list(range(1, 11))
    assert target.watermark(unique_name, "kept") == "10"

    before = asked()
    assert run().rows_read == 1
    assert asked() == before + 1
    assert target.ids("kept") == list(range(1, 12))
    assert target.watermark(unique_name, "kept") == "11"


# How run 2 goes on from the cursor "30" that run 1 (keyset column id, chunks of 10) stored: its
# options, the warning it gives, and the rows it reads again.
CURSOR_CASES = {
    "resumed": (dict(), None, []),
    "a cursor stored without its column": (dict(), None, []),
    "another keyset column": (
        dict(partition_column="other"),
        "the chunk cursor \"30\" stored in '_brindlepot_state' is a position on keyset column "
        "'id', but this run orders its chunks by 'other': the cursor is set aside, and the "
        "interrupted window is read from its start",
        list(range(1, 31))),
    "no chunk_rows": (
        dict(chunk_rows=None),
        "chunk_rows is not set: this run reads its window whole, setting aside the chunk cursor "
        "\"30\" that an interrupted chunked read stored in '_brindlepot_state'; the rows up to it "
        "are read again",
        list(range(1, 31))),
}


@pytest.mark.parametrize("case", list(CURSOR_CASES))
def test_a_stored_cursor_is_a_position_on_its_keyset_column(bp, src, clickhouse, unique_name, capfd,
                                                            case):
    """Run 1 reads 100 rows in chunks of 10 on id and fails after 30. Run 2 reads on with other
    options: resumed on the same column it reads ids 31 to 100; ordered by `other` (101 - id) it
    read `other > 30` and lost ids 71 to 100 without a word; without chunk_rows it read the window
    again, saying nothing of the 30 rows that land twice in a MergeTree."""
    text = prose("options.md")
    assert ("the cursor is stored with its keyset column: a run that orders its chunks by another "
            "column sets the stored cursor aside, with a warning naming both columns, and reads "
            "the interrupted window from its start, and a run without `chunk_rows` reads its "
            "window whole and sets the cursor aside, with a warning that the rows up to it are "
            "read again") in text
    src.keyset_table(unique_name, 100)
    src.sql(f"ALTER TABLE {unique_name} ADD COLUMN other INT NOT NULL DEFAULT 0")
    src.sql(f"UPDATE {unique_name} SET other = 101 - id")
    target = ClickHouseTarget(bp, clickhouse)
    opts = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"],
                chunk_rows=10, engine="MergeTree")
    landed = lambda: sorted(int(r["id"]) for r in clickhouse.rows("chunked"))  # noqa: E731
    with pytest.raises(RuntimeError, match="CANNOT_PARSE_INPUT"):
        bp.sync(src.source(), target.target(), "chunked",
                on_progress=fail_inserts_once_rows_read(clickhouse, 30, []), **opts)
    assert landed() == list(range(1, 31))
    assert target.chunk(unique_name, "chunked") == ("30", "id")

    options, warning, again = CURSOR_CASES[case]
    if case == "a cursor stored without its column":
        # As a release that kept no keyset column stored it.
        clickhouse.execute(
            f"INSERT INTO `default`.`{STATE}` (source_table, dest_table, last_watermark, rows, "
            f"chunk_cursor, chunk_upper) VALUES ({quote(unique_name)}, 'chunked', '', 30, '30', "
            "'2024-01-01 00:00:00')")
        assert target.chunk(unique_name, "chunked") == ("30", "")
    capfd.readouterr()
    res = bp.sync(src.source(), target.target(), "chunked", **{**opts, **options})
    err = capfd.readouterr().err
    assert res.rows_read == 70 + len(again)
    assert landed() == sorted(list(range(1, 101)) + again)
    if warning:
        assert len(warn_lines(err, warning)) == 1, err
    else:
        assert warn_lines(err, "chunk cursor") == []
    assert target.chunk(unique_name, "chunked") == ("", "")
    assert target.watermark(unique_name, "chunked") == "2024-01-01 00:00:00"
    assert bp.sync(src.source(), target.target(), "chunked", **{**opts, **options}).rows_read == 0


def rows_sql(table, first, last):
    values = ", ".join(f"({i}, {i}, '2024-01-{i:02d} 00:00:00')" for i in range(first, last + 1))
    return f"INSERT INTO {table} VALUES {values}"


INT_TYPE = {"pg": "int4", "mysql": "INT"}


def test_a_stored_watermark_of_another_type_is_refused_and_the_seed_goes_on(bp, src, clickhouse,
                                                                            unique_name, capfd):
    """Run 1 stores '2024-01-05 00:00:00' (watermark ts); `watermark` then names the INT column
    upd. MariaDB read `upd > '2024-01-05 00:00:00'` as `upd > 2024`: nothing was read, the
    source's maximum was stored and ids 6 to 10 were lost; PostgreSQL refused it only once the
    destination was made. The stored watermark is refused before anything is read, and a
    seed_watermark given then goes on from there."""
    assert ("from PostgreSQL and MySQL, `seed_watermark` and a stored watermark must read as a "
            "value of the watermark's type at the source") in prose("options.md")
    assert ("a stored watermark that does not is set aside, with a warning, when "
            "`seed_watermark` or `skip_to_max` is given, which the run then starts from") in \
        prose("options.md")
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, upd INT NOT NULL, "
            f"ts {'timestamp' if src.kind == 'pg' else 'DATETIME'} NOT NULL)")
    src.sql(rows_sql(unique_name, 1, 5))
    target = ClickHouseTarget(bp, clickhouse)
    run = lambda **kw: bp.sync(src.source(), target.target(), "typed",  # noqa: E731
                               source_table=unique_name, mode="incremental", key=["id"], **kw)
    assert run(watermark="ts").new_watermark == "2024-01-05 00:00:00"
    assert target.ids("typed") == [1, 2, 3, 4, 5]
    src.sql(rows_sql(unique_name, 6, 10))

    requests = len(clickhouse.requests())
    with pytest.raises(RuntimeError) as refused:
        run(watermark="upd")
    assert str(refused.value).endswith(
        f"configuration error: the watermark \"2024-01-05 00:00:00\" stored in '{STATE}' for "
        f"'typed' is not a value of watermark column 'upd', which is of type "
        f"{INT_TYPE[src.kind]} at the source (did `watermark` name another column before?): give "
        f"seed_watermark, a value of that type, to go on from it, or delete this transfer's rows "
        f"from '{STATE}' to read from the start"), str(refused.value)
    # Only the state was read.
    assert all(r["statement"].startswith(("EXISTS", "SELECT"))
               for r in clickhouse.requests()[requests:])
    assert target.ids("typed") == [1, 2, 3, 4, 5]
    assert target.watermark(unique_name, "typed") == "2024-01-05 00:00:00"

    capfd.readouterr()
    res = run(watermark="upd", seed_watermark="5")
    assert (res.rows_read, res.new_watermark) == (5, "10")
    assert len(warn_lines(capfd.readouterr().err,
                          "the watermark \"2024-01-05 00:00:00\" stored in '_brindlepot_state' is "
                          "not a value of watermark column 'upd', which is of type "
                          f"{INT_TYPE[src.kind]} at the source: it is set aside, and this run "
                          "starts from seed_watermark \"5\"")) == 1
    assert target.ids("typed") == list(range(1, 11))
    assert target.watermark(unique_name, "typed") == "10"
    assert run(watermark="upd").rows_read == 0


@pytest.mark.parametrize("seed, read", [("2024-01-03", None), ("three", None), ("1e3", None),
                                        (" 2", {"pg": 1}), ("-3", {"pg": 3, "mysql": 3})])
def test_a_seed_of_another_type_is_refused_before_anything_is_made(bp, src, clickhouse,
                                                                  unique_name, seed, read):
    """MariaDB read seed_watermark '2024-01-03' against an INT column as 2024 and lost every row
    below it; PostgreSQL refused it once the destination and the state table were made. (`read`:
    the rows read from the source that takes the seed; PostgreSQL reads blanks around a number,
    MySQL's form is the number alone.)"""
    src.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, upd INT NOT NULL)")
    src.sql(f"INSERT INTO {unique_name} VALUES (1, 1), (2, 2), (3, 3)")
    run = lambda: bp.sync(src.source(), ClickHouseTarget(bp, clickhouse).target(),  # noqa: E731
                          "seeded", source_table=unique_name, mode="incremental", key=["id"],
                          watermark="upd", seed_watermark=seed)
    if read and src.kind in read:
        assert run().rows_read == read[src.kind]
        return
    with pytest.raises(RuntimeError) as refused:
        run()
    assert str(refused.value).endswith(
        f"configuration error: seed_watermark {quote_debug(seed)} is not a value of watermark "
        f"column 'upd', which is of type {INT_TYPE[src.kind]} at the source: give it as a value "
        "of that type"), str(refused.value)
    assert clickhouse.table_names() == []


def quote_debug(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


@pytest.mark.parametrize("status, body, says", [
    (403, '{"error": {"code": 403, "message": "Access Denied"}}', "HTTP 403: Access Denied"),
    (200, "<html>proxy</html>", "invalid JSON"),
], ids=["refused", "not JSON"])
def test_only_a_404_says_the_bigquery_table_is_missing(bp, pg, bq, unique_name, capfd, status,
                                                       body, says):
    target = BigQueryTarget(bp, bq, "storage_write")
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, upd int NOT NULL); "
               f"INSERT INTO {unique_name} SELECT g, g FROM generate_series(1, 10) g")
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), target.target(), "kept",  # noqa: E731
                          source_table=unique_name, mode="incremental", watermark="upd",
                          key=["id"])
    assert run().new_watermark == "10"
    pg.execute(f"INSERT INTO {unique_name} VALUES (11, 11)")
    bq.control("POST", "faults", {"kind": "status", "status": status, "body": body, "count": 10,
                                  "match": "GET /projects/standin-project/datasets/ds/tables/kept"})
    capfd.readouterr()
    with pytest.raises(RuntimeError) as failed:
        run()
    assert "bigquery table get of ds.kept error: " in str(failed.value), str(failed.value)
    assert says in str(failed.value), str(failed.value)
    assert warn_lines(capfd.readouterr().err, "setting aside") == []
    assert target.ids("kept") == list(range(1, 11))
    assert target.watermark(unique_name, "kept") == "10"
