"""What docs/options.md says some options do, checked by doing it: the date window of append and
incremental runs of an HTTP source, a ClickHouse `partition_by`, what `include` and `exclude`
read and the errors of `include`, the key names a table the run creates must have,
`ClickHouse(settings=...)`, the dates a CleverTap export is asked for, the decode types
`column_transform_types` takes and when `on_progress` is called, with what."""
import re

import pytest

from _docs_helpers import prose
from conftest import ids, warn_lines
from test_bigquery_dest import dest as bq_dest, table as bq_table


# One event a day, 2024-01-01 to 2024-01-07; the CleverTap stand-in exports those of the window.
EVENTS = [{"id": i, "ts": 20240100 + i} for i in range(1, 8)]


def events(bp, reporting, to_date):
    return bp.CleverTap("ct-account", "ct-pass", "Charged", [("id", "INTEGER"), ("ts", "INTEGER")],
                        base_url=reporting.url, from_date="2024-01-02", to_date=to_date)


@pytest.mark.parametrize("destination", ["ClickHouse", "BigQuery"])
def test_append_inserts_the_last_day_again_and_incremental_with_a_key_gives_each_row_once(
        bp, reporting, clickhouse, bq, destination):
    assert ('`"append"` (HTTP sources only) reads the date window that starts on the stored '
            "watermark's day, that day included (moved back by `lookback_days`), and inserts it, "
            "so every run inserts the rows of the last day of the run before again; "
            '`"incremental"` with a `key` gives each row once: into BigQuery by a `MERGE` on the '
            "key, into ClickHouse through the `ReplacingMergeTree` that a first incremental run "
            "creates, which collapses the repeats when it merges (read with `FINAL`)") in prose("options.md")
    reporting.config(clevertap={"events": {"Charged": EVENTS}})
    if destination == "ClickHouse":
        target, stored = bp.ClickHouse(clickhouse.url), clickhouse.rows
    else:
        target, stored = bq_dest(bp, bq, "storage_write"), lambda t: bq_table(bq, t)["rows"]
    for mode, kw in [("append", {}), ("incremental", {"key": ["id"]})]:
        for to_date in ("2024-01-04", "2024-01-06"):
            bp.sync(events(bp, reporting, to_date), target, mode, mode=mode, watermark="ts", **kw)
        windows = [r["body"] for r in reporting.requests() if r["method"] == "POST"][-2:]
        assert windows == ['{"event_name":"Charged","from":20240102,"to":20240104}',
                           '{"event_name":"Charged","from":20240104,"to":20240106}']
        ids = sorted(int(r["id"]) for r in stored(mode))
        if mode == "append" or destination == "ClickHouse":
            assert ids == [2, 3, 4, 4, 5, 6]  # day 4 twice
        else:
            assert ids == [2, 3, 4, 5, 6]  # merged by key
    if destination == "ClickHouse":
        assert clickhouse.table("append")["engine"] == "MergeTree"
        t = clickhouse.table("incremental")
        assert (t["engine"], t["order_by"]) == ("ReplacingMergeTree(ts)", ["id"])


def test_clickhouse_partition_by_is_sent_as_given(bp, pg, clickhouse, bq, unique_name):
    assert ("the ClickHouse `PARTITION BY` expression of a created table, sent as given "
            "(ClickHouse checks it when it creates the table)") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, d date, n date); "
               f"INSERT INTO {unique_name} VALUES (1, '2024-01-31', NULL)")
    src = bp.Postgres(pg.dsn())
    with pytest.raises(RuntimeError, match="Partition key contains nullable columns"):
        bp.sync(src, bp.ClickHouse(clickhouse.url), "p", source_table=unique_name,
                partition_by="toYYYYMM(n)")
    assert clickhouse.table_names() == []
    bp.sync(src, bp.ClickHouse(clickhouse.url), "p", source_table=unique_name,
            partition_by="toYYYYMM(d)", not_null=["d"])
    assert clickhouse.table("p")["partition_by"] == "toYYYYMM(d)"
    with pytest.raises(RuntimeError, match="does not match any destination column"):
        bp.sync(src, bq_dest(bp, bq, "storage_write"), "p", source_table=unique_name,
                partition_by="toYYYYMM(d)")


@pytest.mark.parametrize("include, error", [
    (["id", "typo"], "include column 'typo' not found in source"),
    (["typo"], "column selection (include/exclude) left no columns to transfer"),
])
def test_include_names_the_source_lacks(bp, pg, clickhouse, unique_name, include, error):
    assert ('a name the source lacks: `"include column \'…\' not found in source"` when another '
            'name is a source column, else (`include=["typo"]` alone) `"column selection '
            '(include/exclude) left no columns to transfer"`') in prose("options.md")
    # The array column, of a type that cannot be read, hides neither error.
    pg.execute(f"CREATE TABLE {unique_name} (id int, arr int[])")
    with pytest.raises(RuntimeError, match=re.escape(f": configuration error: {error}")):
        bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "i",
                source_table=unique_name, include=include)


@pytest.mark.parametrize("include, exclude", [(["id"], []), (["id", "arr"], ["arr"]),
                                              ([], ["arr"])])
def test_include_and_exclude_leave_out_a_column_of_a_type_that_cannot_be_read(
        bp, pg, clickhouse, unique_name, include, exclude):
    for said in ["only these source columns are read; the others are left out before their types "
                 "are looked at, so a column of a type that cannot be read needs no `exclude`; a "
                 "name also in `exclude` is left out",
                 "these source columns are not read (also a column of a type that cannot be "
                 "read), `include` naming them or not"]:
        assert said in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, arr int[]); "
               f"INSERT INTO {unique_name} VALUES (1, '{{1,2}}')")
    res = bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "i",
                  source_table=unique_name, include=include, exclude=exclude)
    assert res.rows_written == 1
    assert [c["name"] for c in clickhouse.table("i")["columns"]] == ["id"]


@pytest.mark.parametrize("destination", ["ClickHouse", "BigQuery"])
@pytest.mark.parametrize("options, name, columns", [
    (dict(key=["idd"]), "idd", "id, v"),
    (dict(key=["v"], exclude=["v"]), "v", "id"),
    (dict(key=["id"], rename={"id": "user_id"}), "id", "user_id, v"),
], ids=["misspelt", "excluded", "renamed"])
def test_a_key_the_new_table_would_lack_fails_before_anything_is_created(
        bp, pg, clickhouse, bq, unique_name, destination, options, name, columns):
    assert ("when the run creates the destination table, a name that is not one of its columns "
            "(the source's columns after `include`, `exclude` and `rename`) fails the run before "
            "anything is created") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, v text); "
               f"INSERT INTO {unique_name} VALUES (1, 'a')")
    if destination == "ClickHouse":
        target, tables = bp.ClickHouse(clickhouse.url), clickhouse.tables
    else:
        target, tables = bq_dest(bp, bq, "storage_write"), lambda: bq.control("GET", "tables")
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), target, "k", source_table=unique_name,
                mode="incremental", watermark="id", **options)
    assert str(err.value) == (
        f"{unique_name} -> k: configuration error: key '{name}' is not a column of the "
        f"destination table 'k' this run would create (its columns: {columns}); key names the "
        "destination's columns, after include, exclude and rename")
    assert tables() == []  # neither the destination nor the state table


def test_clickhouse_settings_are_texts_sent_with_every_request(bp, pg, clickhouse, unique_name):
    assert ('`{name: value}`: ClickHouse settings sent with every request; the values are texts '
            '(`{"async_insert": "0"}`) | a value that is not a text (`{"async_insert": 0}`): a '
            '`TypeError`') in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int); INSERT INTO {unique_name} VALUES (1)")
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url, settings={"async_insert": "0"}),
            "s", source_table=unique_name)
    requests = clickhouse.requests()
    assert any(r["rows"] for r in requests)  # an insert among them
    assert all(["async_insert", "0"] in r["params"] for r in requests)
    with pytest.raises(TypeError, match="'settings'"):
        bp.ClickHouse(clickhouse.url, settings={"async_insert": 0})


@pytest.mark.parametrize("given, asked", [
    ("2024-01-05", 20240105),
    ("2024/01/05", 20240105),
    ("20240105", 20240105),
])
def test_clevertap_asks_for_the_yyyymmdd_number_of_its_dates(bp, reporting, clickhouse, given,
                                                             asked):
    assert ("written `YYYY-MM-DD`, `YYYY/MM/DD` or `YYYYMMDD`, the export being asked for the "
            "day's yyyymmdd number") in prose("options.md")
    source = bp.CleverTap("ct-account", "ct-pass", "Charged", [("id", "INTEGER")],
                          base_url=reporting.url, from_date=given, to_date=given)
    bp.sync(source, bp.ClickHouse(clickhouse.url), "ct")
    [post] = [r for r in reporting.requests() if r["method"] == "POST"]
    assert post["body"] == f'{{"event_name":"Charged","from":{asked},"to":{asked}}}'


DECODE_LIST = ("`Boolean` (or `Bool`), `Int16`, `Int32`, `Int64`, `UInt32`, `Float32`, "
               "`Float64`, `Utf8` (or `String`, `Text`), `Binary` or `Date32` (or `Date`), written "
               "exactly so: letter case and blanks count, so `utf8` is refused")
# Each decode type the list names: a PostgreSQL expression over an int column c whose value has
# that type, and the ClickHouse type that takes it.
DECODED = {
    "Boolean": ("c > 0", "Bool"), "Bool": ("c > 0", "Bool"),
    "Int16": ("c::int2", "Int16"), "Int32": ("c::int4", "Int32"), "Int64": ("c::int8", "Int64"),
    "UInt32": ("c::oid", "UInt32"), "Float32": ("c::float4", "Float32"),
    "Float64": ("c::float8", "Float64"), "Utf8": ("c::text", "String"),
    "String": ("c::text", "String"), "Text": ("c::text", "String"),
    "Binary": ("c::text::bytea", "String"), "Date32": ("DATE '1970-01-01' + c", "Date32"),
    "Date": ("DATE '1970-01-01' + c", "Date32"),
}


@pytest.mark.parametrize("decode", sorted(DECODED) + ["utf8", "int64", " Int64", "Int8", "Utf-8"])
def test_column_transform_types_takes_the_names_it_lists(bp, pg, clickhouse, unique_name, decode):
    """Without a type_overrides entry the column is created in the declared type."""
    assert DECODE_LIST in prose("options.md")
    assert ("without a `type_overrides` entry for the column, the column is created in that type "
            "(`Int32` makes an `Int32` column, `Utf8` and `Binary` a `String` one)"
            in prose("options.md"))
    listed = set(re.findall(r"`([^`]+)`", DECODE_LIST.split(", written")[0]))
    assert listed == set(DECODED)
    pg.execute(f"CREATE TABLE {unique_name} (id int, c int); "
               f"INSERT INTO {unique_name} VALUES (1, 1)")
    expression, ch_type = DECODED.get(decode, ("c::int8", "Int64"))
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "d",  # noqa: E731
                          source_table=unique_name, column_transforms={"c": expression},
                          column_transform_types={"c": decode})
    if decode not in listed:
        with pytest.raises(RuntimeError, match=re.escape(
                f"configuration error: column_transform_types['c'] = '{decode}' is not a "
                f"recognized decode type (")):
            run()
        return
    run()
    assert clickhouse.table("d")["columns"][1]["type"] == f"Nullable({ch_type})"
    [row] = clickhouse.rows("d")
    assert row["c"] not in (None, 0, "", False)


# (options, the rows_read of the calls made as each reader ends: a partition, a keyset chunk)
PROGRESS = [
    (dict(parallelism=1), [2000]),
    (dict(parallelism=2, partition_column="id"), [1000, 2000]),
    (dict(mode="incremental", watermark="id", key=["id"], chunk_rows=500), [500, 1000, 1500, 2000]),
]


@pytest.mark.parametrize("options, ends", PROGRESS, ids=["one partition", "two", "keyset"])
def test_progress_after_each_insert_and_as_each_reader_ends(bp, pg, clickhouse, unique_name,
                                                           options, ends):
    assert ("called with a `Progress`, on the engine's worker threads, after each insert and once "
            "more as each reader ends, after its inserts (a reader is a partition of a PostgreSQL "
            "or MySQL read, a keyset chunk that read rows, or the read of a BigQuery or HTTP "
            "source): `rows_written` and `bytes_written` count the inserts done so far, "
            "`rows_read` only the rows of the readers that have ended, so a read of one partition "
            "reports `rows_read=0` until its last call") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, v text); INSERT INTO "
               f"{unique_name} SELECT g, repeat('x', 20) FROM generate_series(1, 2000) g")
    calls = []
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "p", source_table=unique_name,
            batch_rows=100, insert_bytes=1,
            on_progress=lambda p: calls.append((p.rows_read, p.rows_written, p.bytes_written)),
            **options)
    inserts = [r for r in clickhouse.requests() if r["rows"] and "`p" in r["statement"]]
    assert len(calls) == len(inserts) + len(ends)
    read = [r for r, _, _ in calls]
    assert set(read) == {0, *ends}
    assert all(0 < w <= 2000 and b > 0 for _, w, b in calls)
    assert calls[-1][:2] == (2000, 2000)
    if len(ends) == 1 or "chunk_rows" in options:  # one reader at a time
        assert read == sorted(read)


# The options beside delete_stale_in_window: none of them makes it anything but the warning.
STALE_BESIDE = {
    "merge_prune_partition_by": dict(mode="incremental", watermark="id", key=["id"],
                                     merge_prune_partition_by="d"),
    "incremental alone": dict(mode="incremental", watermark="id", key=["id"]),
    "full": dict(mode="full"),
}


@pytest.mark.parametrize("options", STALE_BESIDE.values(), ids=STALE_BESIDE)
def test_delete_stale_in_window_into_clickhouse_deletes_nothing_and_warns(bp, pg, clickhouse,
                                                                          unique_name, capfd,
                                                                          options):
    assert ("deletes destination rows inside the staged `merge_prune_partition_by` range that the "
            "new rows no longer hold; into ClickHouse it deletes nothing, and `True` is a "
            "warning, whatever else is set (the errors are a BigQuery run's)") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, d date NOT NULL); "
               f"INSERT INTO {unique_name} VALUES (1, '2024-01-01'), (2, '2024-01-01')")
    src, target = bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url)
    kw = dict(source_table=unique_name, **options)
    bp.sync(src, target, "stale", **kw)
    pg.execute(f"DELETE FROM {unique_name} WHERE id = 1; "
               f"INSERT INTO {unique_name} VALUES (3, '2024-01-01')")
    capfd.readouterr()
    written = bp.sync(src, target, "stale", delete_stale_in_window=True, **kw).rows_written
    assert len(warn_lines(capfd.readouterr().err,
                          "delete_stale_in_window is unused: only a BigQuery destination deletes "
                          "the rows of the merge_prune_partition_by window that a run no longer "
                          "reads; into ClickHouse no row is deleted")) == 1
    # A full run loads the source whole; an incremental one keeps the row the source dropped.
    assert (written, ids(clickhouse.rows("stale"))) == (
        (2, [2, 3]) if options["mode"] == "full" else (1, [1, 2, 3]))


def test_postgres_statement_timeout_keeps_to_postgresqls_limit(bp, pg, clickhouse, unique_name):
    """PostgreSQL holds statement_timeout as an int of milliseconds; past it the server refused
    SET statement_timeout only once the connection was made."""
    assert ("`0` means no limit, and the longest is 2147483 s, PostgreSQL's own limit (2147483647 "
            "ms) | a longer one is refused when the object is built, before anything connects: "
            "`argument 'statement_timeout_secs': 2147484 is out of range (0 to 2147483)`"
            in prose("options.md"))
    with pytest.raises(OverflowError) as err:
        bp.Postgres(pg.dsn(), statement_timeout_secs=2147484)
    assert str(err.value) == ("argument 'statement_timeout_secs': 2147484 is out of range (0 to "
                              "2147483)")
    pg.execute(f"CREATE TABLE {unique_name} (id int); INSERT INTO {unique_name} VALUES (1)")
    assert bp.sync(bp.Postgres(pg.dsn(), statement_timeout_secs=2147483),
                   bp.ClickHouse(clickhouse.url), "slow", source_table=unique_name).rows_written == 1


@pytest.mark.parametrize("destination", ["ClickHouse", "BigQuery"])
@pytest.mark.parametrize("seed, landed", [({}, [1, 2, 3]), ({"seed_watermark": "1"}, [2, 3]),
                                          ({"skip_to_max": True}, [])],
                         ids=["first run", "seed_watermark", "skip_to_max"])
def test_a_dropped_destination_is_read_as_a_first_run_does(bp, pg, clickhouse, bq, unique_name,
                                                            capfd, destination, seed, landed):
    assert ("A column whose type changed needs the destination table dropped; the next run "
            "creates it anew. An incremental run that creates it reads as a first run does (from "
            "the start, or from `seed_watermark`; `skip_to_max=True` still skips the history), "
            "with a warning naming the stored watermark it sets aside; the run's own watermark "
            "then replaces it.") in prose("README.md")
    assert ("a run that has to create the destination table (it was dropped) reads as a first "
            "run does and sets the stored watermark aside, with a warning naming it") in \
        prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY); "
               f"INSERT INTO {unique_name} VALUES (1), (2)")
    if destination == "ClickHouse":
        target = bp.ClickHouse(clickhouse.url)
        landed_ids = lambda: ids(clickhouse.rows("rebuilt"))  # noqa: E731
        drop = lambda: clickhouse.execute("DROP TABLE IF EXISTS `default`.`rebuilt`")  # noqa
    else:
        target = bq_dest(bp, bq, "storage_write")
        landed_ids = lambda: ids(bq_table(bq, "rebuilt")["rows"])  # noqa: E731
        drop = lambda: bq.control(  # noqa: E731
            "DELETE", "table?project=standin-project&dataset=ds&table=rebuilt")
    run = lambda **kw: bp.sync(bp.Postgres(pg.dsn()), target, "rebuilt",  # noqa: E731
                               source_table=unique_name, mode="incremental", watermark="id",
                               key=["id"], **kw)
    assert run().new_watermark == "2"
    drop()
    pg.execute(f"INSERT INTO {unique_name} VALUES (3)")
    capfd.readouterr()
    assert run(**seed).new_watermark == "3"
    assert landed_ids() == landed
    assert len(warn_lines(capfd.readouterr().err,
                          "destination table 'rebuilt' does not exist: this run creates it and "
                          "reads as a first run does, setting aside the watermark \"2\" stored in "
                          "'_brindlepot_state' for the table that is gone")) == 1
    # The new run's watermark replaced the stored one.
    assert run().rows_read == 0


@pytest.mark.parametrize("mode", ["append", "incremental"])
@pytest.mark.parametrize("destination", ["ClickHouse", "BigQuery insert_all",
                                         "BigQuery storage_write"])
def test_a_window_that_ends_before_the_stored_day_reads_nothing(
        bp, reporting, clickhouse, bq, unique_name, capfd, destination, mode):
    assert ('an `"incremental"` or `"append"` run whose `to_date` falls before the stored '
            "watermark's day reads and inserts nothing and leaves the watermark where it is, with "
            "a warning") in prose("options.md")
    reporting.config(clevertap={"events": {"Charged": EVENTS}})
    if destination == "ClickHouse":
        target, stored = bp.ClickHouse(clickhouse.url), clickhouse.rows
    else:
        target = bq_dest(bp, bq, destination.split()[1])
        stored = lambda t: bq_table(bq, t)["rows"]  # noqa: E731
    key = dict(key=["id"]) if mode == "incremental" else {}
    run = lambda to_date: bp.sync(events(bp, reporting, to_date), target, unique_name,  # noqa
                                  mode=mode, watermark="ts", **key)
    assert run("2024-01-05").new_watermark == "2024-01-05"
    exports = len(reporting.requests())
    capfd.readouterr()
    early = run("2024-01-03")
    assert (early.rows_read, early.rows_written, early.new_watermark) == (0, 0, None)
    assert len(reporting.requests()) == exports  # the API was not asked
    assert len(warn_lines(capfd.readouterr().err,
                          f"{mode}: to_date 2024-01-03 falls before the stored watermark's day "
                          "2024-01-05: nothing is read or inserted, and the watermark stays at "
                          "2024-01-05")) == 1
    assert run("2024-01-06").new_watermark == "2024-01-06"
    windows = [r["body"] for r in reporting.requests() if r["method"] == "POST"]
    assert windows[-1] == '{"event_name":"Charged","from":20240105,"to":20240106}'
    # Append inserts the stored day again; incremental's key gives each row once.
    landed = sorted(int(r["id"]) for r in stored(unique_name))
    if mode == "append":
        assert landed == [2, 3, 4, 5, 5, 6]
    else:
        assert sorted(set(landed)) == [2, 3, 4, 5, 6]
