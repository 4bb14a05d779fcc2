"""PostgreSQL -> ClickHouse end to end through `import brindlepot`: full and incremental mode,
range partitions, watermarks, callbacks, a retried transient failure and bad input."""
import re
import socket
import threading
import time

import pytest

from _docs_helpers import prose
from _pg_helpers import MIXED_INSERT, make_mixed, source
from conftest import check_transform, coerced_decimals, dest, ids, stored_bytes, warn_lines


def test_full_table_copies_every_row_and_type(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 500)
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "mixed", source_table=unique_name,
                  mode="full", parallelism=1)
    assert (res.rows_read, res.rows_written) == (500, 500)
    assert res.new_watermark is None
    assert res.bytes_written > 0
    # Only the destination is left: the staging table was swapped in and dropped.
    assert clickhouse.table_names() == ["mixed"]
    table = clickhouse.table("mixed")
    types = {c["name"]: c["type"] for c in table["columns"]}
    assert types["id"] == "Int64"
    # A naive timestamp's column names UTC too, so its wall clock reads the same on any server.
    assert "DateTime64(6, 'UTC')" in types["updated_at"]
    assert "DateTime64(6, 'UTC')" in types["created"]
    assert "UUID" in types["tag"]
    rows = {int(r["id"]): r for r in clickhouse.rows("mixed")}
    assert sorted(rows) == list(range(1, 501))
    want = pg.execute(f"""SELECT id, k, name, amount::float8, ratio, flag, small,
                                 day - DATE '1970-01-01',
                                 (extract(epoch FROM created) * 1000000)::bigint,
                                 payload::text, encode(blob, 'hex'), tag::text
                          FROM {unique_name} WHERE id IN (1, 7, 10, 123)""")
    for (i, k, name, amount, ratio, flag, small, day, created, payload, blob, tag) in want:
        r = rows[i]
        assert (r["k"] is None) == (k is None) and (k is None or int(r["k"]) == k)
        assert r["name"] == name
        assert float(r["amount"]) == amount
        assert float(r["ratio"]) == ratio
        assert r["flag"] in (flag, int(flag), str(flag).lower())
        assert int(r["small"]) == small
        assert int(r["day"]) == day
        assert int(r["created"]) == created
        assert r["payload"] == payload
        assert stored_bytes(r["blob"]) == bytes.fromhex(blob)
        assert r["tag"] == tag


def test_full_query_reads_the_query(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 100)
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "q",
                  source_query=f"SELECT id, upper(name) AS name FROM {unique_name} WHERE id <= 40",
                  parallelism=4)
    assert res.rows_written == 40
    rows = clickhouse.rows("q")
    assert ids(rows) == list(range(1, 41))
    assert {r["name"] for r in rows if r["name"]} >= {"NAME 1", "NAME 40"}


def test_parallel_range_partitions_include_the_null_key(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 1000)
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "parts", source_table=unique_name,
                  parallelism=4, partition_column="k", batch_rows=50)
    # k is NULL for every tenth row: those come from the null-key partition.
    assert res.rows_written == 1000
    assert ids(clickhouse.rows("parts")) == list(range(1, 1001))
    copies = [r["statement"] for r in clickhouse.requests() if "ArrowStream" in (r["statement"] or "")]
    assert len(copies) >= 5


def _state_rows(clickhouse):
    t = clickhouse.table("_brindlepot_state")
    return clickhouse.rows("_brindlepot_state") if t else []


def test_incremental_two_runs_read_only_new_rows(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 300)
    kw = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"],
              parallelism=2, partition_column="id")
    first = bp.sync(source(bp, pg), dest(bp, clickhouse), "inc", **kw)
    assert first.rows_written == 300
    assert first.new_watermark == "2024-01-01 05:00:00"
    assert clickhouse.table("inc")["engine"] == "ReplacingMergeTree(updated_at)"
    assert [r["last_watermark"] for r in _state_rows(clickhouse)] == ["2024-01-01 05:00:00"]

    pg.execute(MIXED_INSERT.format(t=unique_name), (301, 350))
    second = bp.sync(source(bp, pg), dest(bp, clickhouse), "inc", **kw)
    assert second.rows_written == 50
    assert second.new_watermark == "2024-01-01 05:50:00"
    assert ids(clickhouse.rows("inc")) == list(range(1, 351))

    # Nothing new: nothing read, the watermark stays.
    third = bp.sync(source(bp, pg), dest(bp, clickhouse), "inc", **kw)
    assert third.rows_written == 0
    assert third.new_watermark == "2024-01-01 05:50:00"


def test_text_watermark_with_trailing_blanks_is_not_read_again(bp, pg, clickhouse, unique_name):
    # Read back trimmed, the stored watermark would sort below itself and its row would be
    # copied again on every run.
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, w text NOT NULL); "
               f"INSERT INTO {unique_name} VALUES (1, 'a'), (2, 'b  ')")
    kw = dict(source_table=unique_name, mode="incremental", watermark="w", key=["id"])
    first = bp.sync(source(bp, pg), dest(bp, clickhouse), "textwm", **kw)
    assert (first.rows_written, first.new_watermark) == (2, "b  ")
    again = bp.sync(source(bp, pg), dest(bp, clickhouse), "textwm", **kw)
    assert (again.rows_written, again.new_watermark) == (0, "b  ")


def test_incremental_without_advancing_the_watermark(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 20)
    kw = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"])
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "noadv", advance_watermark=False, **kw)
    assert res.rows_written == 20 and res.new_watermark == "2024-01-01 00:20:00"
    assert _state_rows(clickhouse) == []
    again = bp.sync(source(bp, pg), dest(bp, clickhouse), "noadv", **kw)
    assert again.rows_written == 20


@pytest.mark.parametrize("seed, expected_rows", [
    (dict(seed_watermark="2024-01-01 00:15:00"), 5),
    (dict(skip_to_max=True), 0),
])
def test_incremental_seed_options(bp, pg, clickhouse, unique_name, seed, expected_rows):
    make_mixed(pg, unique_name, 1, 20)
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "seeded", source_table=unique_name,
                  mode="incremental", watermark="updated_at", key=["id"], **seed)
    assert res.rows_written == expected_rows
    assert res.new_watermark == "2024-01-01 00:20:00"


def test_incremental_lookback_rereads_recent_rows(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 100)
    kw = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"])
    bp.sync(source(bp, pg), dest(bp, clickhouse), "lb", **kw)
    pg.execute(MIXED_INSERT.format(t=unique_name), (101, 105))
    # One hour back from 01:40 reaches 00:40: rows 41..100 again plus the five new ones.
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "lb", lookback_seconds=3600, **kw)
    assert res.rows_written == 65


def test_lookback_beyond_the_timestamp_range_is_a_configuration_error(bp, pg, clickhouse,
                                                                      unique_name):
    # 10^12 seconds before 2024 is before 4714 BC, which the server answered with "timestamp out
    # of range" only once the read had begun.
    make_mixed(pg, unique_name, 1, 100)
    kw = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"])
    bp.sync(source(bp, pg), dest(bp, clickhouse), "lbr", **kw)
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, pg), dest(bp, clickhouse), "lbr", lookback_seconds=10**12, **kw)
    assert str(err.value) == (
        f"{unique_name} -> lbr: configuration error: lookback_seconds=1000000000000 moves the "
        f"lower watermark bound \"2024-01-01 01:40:00\" back before 4714-11-24 00:00:00 BC, the "
        f"earliest PostgreSQL timestamp; choose a smaller lookback_seconds")
    assert [r["last_watermark"] for r in _state_rows(clickhouse)] == ["2024-01-01 01:40:00"]


ENDLESS = [
    # (watermark type, values before, values added with the endless one first, engine)
    ("timestamp", ["2024-01-01", "2024-01-02"], ["infinity", "2024-01-03"], None),
    ("timestamptz", ["2024-01-01 00:00+00"], ["infinity", "2024-01-03 00:00+00"], "MergeTree"),
    ("date", [], ["-infinity"], "MergeTree"),
    ("float8", [], ["-Infinity"], "MergeTree"),
    ("numeric", ["1.5"], ["Infinity", "2.5"], None),
    ("float8", ["1"], ["NaN", "2"], "MergeTree"),
]


@pytest.mark.parametrize("wtype, before, added, engine", ENDLESS,
                         ids=[f"{c[0]} {c[2][0]}" for c in ENDLESS])
def test_endless_watermark_is_refused_before_anything_is_written(bp, pg, clickhouse, unique_name,
                                                                 wtype, before, added, engine):
    # Stored, infinity or NaN let no later row pass: every later run read nothing, without a
    # word. As the default engine's version column it failed every run as a NULL there.
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, w {wtype})")

    def insert(first, values):
        for i, v in enumerate(values, first):
            pg.execute(f"INSERT INTO {unique_name} VALUES (%s, %s)", (i, v))

    def run(**kw):
        return bp.sync(source(bp, pg), dest(bp, clickhouse), "wm", mode="incremental",
                       watermark="w", key=["id"], **({"engine": engine} if engine else {}), **kw)

    insert(1, before)
    if before:
        assert run(source_table=unique_name).rows_written == len(before)
    written = {t: clickhouse.table(t)["rows"] for t in clickhouse.table_names()}
    insert(len(before) + 1, added)
    with pytest.raises(RuntimeError) as err:
        run(source_table=unique_name)
    # A later row would pass -infinity: its refusal gives a reason of its own.
    why = (f"the column holds nothing but '{added[0]}' and NULL, and '{added[0]}', below every "
           f"value, marks no point the reads have reached" if added[0].startswith("-") else
           "past 'infinity' or 'NaN' no later row would ever be read")
    assert str(err.value) == (
        f"{unique_name} -> wm: configuration error: the largest value of watermark column 'w' is "
        f"'{added[0]}', which is not a finite value and cannot be stored as the watermark: {why}. "
        f"Leave those rows out with source_query (and state_key naming this transfer's state "
        f"row), read the watermark through watermark_source_expr, or choose another watermark "
        f"column; the stored watermark is unchanged")
    assert {t: clickhouse.table(t)["rows"] for t in clickhouse.table_names()} == written

    # Left out by the source query, the endless rows no longer hold the new ones back; the state
    # key keeps the stored watermark the table's runs left.
    res = run(source_query=f"SELECT * FROM {unique_name} WHERE w <> '{added[0]}'",
              state_key=unique_name)
    assert res.rows_written == len(added) - 1
    assert len(clickhouse.rows("wm")) == len(before) + len(added) - 1


def test_timestamptz_lookback_keeps_the_stored_offset(bp, pg, clickhouse, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, at timestamptz NOT NULL)")
    pg.execute(f"""INSERT INTO {unique_name}
                   SELECT g, TIMESTAMPTZ '2024-06-01 12:00:00+00' + g * INTERVAL '1 minute'
                   FROM generate_series(1, 10) g""")
    kw = dict(source_table=unique_name, mode="incremental", watermark="at", key=["id"])
    first = bp.sync(source(bp, pg), dest(bp, clickhouse), "tz", **kw)
    assert first.rows_written == 10
    # Ten minutes of lookback from 12:10 UTC re-read rows 1..10 (at > 12:00): nothing before.
    res = bp.sync(bp.Postgres(pg.dsn(options="'-c TimeZone=America/New_York'")),
                  dest(bp, clickhouse), "tz", lookback_seconds=600, **kw)
    assert res.rows_written == 10


@pytest.mark.parametrize("accept", [True, False])
def test_validation_callback(bp, pg, clickhouse, unique_name, accept):
    make_mixed(pg, unique_name, 1, 30)
    seen = []

    def validate(info):
        seen.append((info.staging_table, info.rows_written))
        if not accept:
            raise ValueError("row count looks wrong")

    kw = dict(source_table=unique_name, validate=validate)
    if accept:
        res = bp.sync(source(bp, pg), dest(bp, clickhouse), "val", **kw)
        assert res.rows_written == 30
        assert clickhouse.table_names() == ["val"]
    else:
        with pytest.raises(Exception, match="row count looks wrong"):
            bp.sync(source(bp, pg), dest(bp, clickhouse), "val", **kw)
        # The staging table is gone and no destination table was filled.
        assert all(not n.startswith("val_") for n in clickhouse.table_names())
        assert (clickhouse.table("val") or {"rows": []})["rows"] in ([], 0)
    assert len(seen) == 1 and seen[0][1] == 30 and seen[0][0].startswith("val_brindlepot_tmp_")


def test_progress_callback(bp, pg, clickhouse, unique_name):
    make_mixed(pg, unique_name, 1, 2000)
    reports = []
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "prog", source_table=unique_name,
                  batch_rows=100, insert_bytes=1, parallelism=1,
                  on_progress=lambda p: reports.append((p.rows_read, p.rows_written,
                                                        p.bytes_written, p.elapsed_secs)))
    assert res.rows_written == 2000
    assert len(reports) >= 2
    # Uploads finishing together may report in either order; the reader's final report, made once
    # every upload has ended, comes last.
    written = [r[1] for r in reports]
    assert all(0 < w <= 2000 for w in written) and written[-1] == 2000
    # The partition's rows count as read only once the partition completes.
    assert reports[-1][0] == 2000


def test_terminated_backend_is_retried_without_duplicates(bp, pg, clickhouse, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id bigint PRIMARY KEY, v text)")
    pg.execute(f"INSERT INTO {unique_name} SELECT g, repeat('x', 50) FROM generate_series(1, 3000) g")
    pg.execute(f"""CREATE FUNCTION {unique_name}_slow(i bigint) RETURNS bigint
                   LANGUAGE sql VOLATILE AS $$ SELECT pg_sleep(0.001); SELECT i $$""")
    app = f"kill_{unique_name}"[:60]
    killed = threading.Event()
    terminated = []

    def killer():
        deadline = time.time() + 60
        while time.time() < deadline and not killed.is_set():
            rows = pg.execute("""SELECT pg_terminate_backend(pid) FROM pg_stat_activity
                                 WHERE application_name = %s AND query LIKE 'COPY%%'""", (app,))
            if rows and rows[0][0]:
                terminated.append(True)
                killed.set()
                return
            time.sleep(0.05)

    t = threading.Thread(target=killer)
    t.start()
    try:
        res = bp.sync(source(bp, pg), dest(bp, clickhouse), "retried",
                      source_query=f"SELECT {unique_name}_slow(id) AS id, v FROM {unique_name}",
                      application_name=app, retry_max_attempts=3, batch_rows=100)
    finally:
        killed.set()
        t.join()
    assert terminated, "the COPY finished before it could be interrupted"
    assert res.rows_written == 3000
    assert ids(clickhouse.rows("retried")) == list(range(1, 3001))


BAD_INPUT = [
    ("missing table", dict(source_table="no_such_table"),
     'postgres error: ERROR [42P01] relation "no_such_table" does not exist'),
    ("bad watermark", dict(source_table="{t}", mode="incremental", watermark="nope", key=["id"],
                           exclude=["span"]),
     "configuration error: watermark column 'nope' not found in source; available columns: id"),
    ("unsupported type", dict(source_table="{t}"),
     "unsupported PostgreSQL type `interval` for column `span`"),
    ("chunk_rows beyond a bigint", dict(source_table="{t}", mode="incremental", watermark="id",
                                        key=["id"], exclude=["span"], chunk_rows=2**63),
     "configuration error: chunk_rows must be <= 9223372036854775807 (the largest row limit a "
     "SQL source accepts)"),
    # The state table's upgrade added its cursor columns to the destination, and every run failed.
    ("state table is the destination", dict(source_table="{t}", mode="incremental",
                                             watermark="id", key=["id"], exclude=["span"],
                                             state_table_name="bad"),
     "configuration error: state_table_name 'bad' names the destination table"),
]


@pytest.mark.parametrize("case, kwargs, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_a_clear_error_and_changes_nothing(bp, pg, clickhouse, unique_name, case,
                                                         kwargs, message):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, span interval)")
    kwargs = {k: (v.format(t=unique_name) if isinstance(v, str) else v) for k, v in kwargs.items()}
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, pg), dest(bp, clickhouse), "bad", **kwargs)
    assert message in str(err.value)
    assert clickhouse.table_names() == []


TRANSFORMS = [
    # (column_transforms, column_transform_types, rows of w, or the type the refusal names)
    ({"w": "w * 2"}, {}, [2, 8]),
    ({"w": "w / 3.0"}, {"w": "Float64"}, [1 / 3, 4 / 3]),
    ({"w": "w::float4"}, {"w": "Float32"}, [1.0, 4.0]),
    ({"w": "w::text"}, {"w": "Utf8"}, ["1", "4"]),
    ({"w": "NULL::int"}, {}, [None, None]),
    ({"w": "w / 3.0"}, {}, "PostgreSQL numeric"),
    ({"w": "w::bigint"}, {}, "PostgreSQL int8"),
    # Four bytes of text were read as an integer.
    ({"w": "'abcd'"}, {}, "PostgreSQL text"),
    ({"w": "NULL::text"}, {}, "PostgreSQL text"),  # not the bare literal: its type is checked
    ({"w": "w::float8"}, {"w": "Float32"}, "PostgreSQL float8"),
]


@pytest.mark.parametrize("transforms, types, expected", TRANSFORMS,
                         ids=[repr(c[:2]) for c in TRANSFORMS])
def test_transform_that_changes_the_type(bp, pg, clickhouse, unique_name, transforms, types,
                                         expected):
    # Binary COPY rows do not name their types: a transform whose type the column cannot take
    # was misread, or failed as "decode error: expected a 4-byte int4 field".
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, w int); "
               f"INSERT INTO {unique_name} VALUES (1, 1), (2, 4)")
    check_transform(bp, source(bp, pg), clickhouse, unique_name, transforms, types,
                    expected)


# The bare NULL literal, in any letter case and with blanks around it, on columns of other types.
BLANKED = {"b": "NULL", "d": " null ", "n": "Null", "t": "\tNULL\n", "f": "nULL"}


@pytest.mark.parametrize("numeric_as_decimal, read", [
    (None, dict(mode="full")),
    ("Decimal(12, 3)", dict(mode="incremental", watermark="id", key=["id"], chunk_rows=1)),
], ids=["partitions", "keyset chunks"])
def test_null_transform_blanks_a_column_of_any_type(bp, pg, clickhouse, unique_name,
                                                     numeric_as_decimal, read):
    # PostgreSQL describes a bare NULL as text: blanking any column but a text one was refused
    # as a transform that changes the column's type.
    assert ('`column_transforms={"c": "NULL"}` blanks a column of any type'
            in prose("types.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, b bigint NOT NULL, d date, "
               f"n numeric(12, 3), t timestamp, f boolean); "
               f"INSERT INTO {unique_name} VALUES (1, 7, '2024-01-02', 1.5, '2024-01-02 03:04', "
               f"true), (2, 8, NULL, NULL, NULL, false)")
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "blank", source_table=unique_name,
                  column_transforms=BLANKED, numeric_as_decimal=numeric_as_decimal, **read)
    assert res.rows_written == 2
    table = clickhouse.table("blank")
    assert {c["name"]: c["type"] for c in table["columns"]} == {
        "id": "Int32", "b": "Nullable(Int64)", "d": "Nullable(Date32)",
        "n": f"Nullable({numeric_as_decimal or 'Float64'})", "t": "Nullable(DateTime64(6, 'UTC'))",
        "f": "Nullable(Bool)"}
    assert sorted(table["rows"]) == [[1] + [None] * 5, [2] + [None] * 5]


# Digits past the scale of Decimal(38, 9) are rounded off before they can overflow 128 bits: only
# a value that does not fit once rounded is NULL and counted. Per row, the value in each of the
# columns numeric, numeric(38, 9), numeric(40, 10) and numeric(60, 20) (None: NULL), then what
# lands in each.
WIDE_E27 = "180000000000000000000000000.123456789"
WIDE_NUMERICS = [
    ([WIDE_E27] * 4, [WIDE_E27] * 4),
    (["-99999999999999999999999999999.9999999994"] * 4,
     ["-99999999999999999999999999999.999999999"] * 4),
    (["0.0000000005"] * 4, ["0.000000001"] * 4),
    (["123456789012345678901234567890.5", None, "123456789012345678901234567890.5",
      "99999999999999999999999999999.9999999995"], [None] * 4),
]


def test_wide_numerics_land_rounded_to_the_decimal_scale(bp, pg, clickhouse, unique_name, capfd):
    rows = ", ".join(f"({i}, " + ", ".join("NULL" if v is None else v for v in values) + ")"
                     for i, (values, _) in enumerate(WIDE_NUMERICS))
    pg.execute(f"CREATE TABLE {unique_name} (id int, a numeric, b numeric(38, 9), "
               f"c numeric(40, 10), d numeric(60, 20)); INSERT INTO {unique_name} VALUES {rows}")
    bp.sync(source(bp, pg), dest(bp, clickhouse), "wide", source_table=unique_name,
            numeric_as_decimal="Decimal(38, 9)")
    landed = {int(r["id"]): [r[c] for c in "abcd"] for r in clickhouse.rows("wide")}
    assert landed == {i: want for i, (_, want) in enumerate(WIDE_NUMERICS)}
    # Only the last row's three values that do not fit; its SQL NULL is not counted.
    assert coerced_decimals(capfd.readouterr().err) == 3


# ClickHouse takes the Decimal name in any letter case; so is it read, by either option, and the
# values are exact (through a Float64 the first would lose its last digits).
EXACT_DECIMALS = ["12345678901234567.123456", "-0.000001", None]


@pytest.mark.parametrize("options", [
    dict(numeric_as_decimal="decimal(38,6)"),
    dict(type_overrides={"n": "DECIMAL(38, 6)"}),
    dict(type_overrides={"n": "Decimal128(6)"}),
], ids=["numeric_as_decimal", "type_overrides", "width_name"])
def test_decimal_in_any_letter_case_is_read_exactly(bp, pg, clickhouse, unique_name, options):
    assert ("a `Decimal(P, S)` override (the name in any letter case, as ClickHouse reads it: "
            "`decimal(38,6)` too,") in prose("options.md")
    assert ('`"Decimal(P, S)"` (or another spelling `type_overrides` reads as a Decimal), its '
            "name in any letter case, reads the values exactly to the scale") in prose("options.md")
    values = ", ".join(f"({i}, {'NULL' if v is None else v})" for i, v in enumerate(EXACT_DECIMALS))
    pg.execute(f"CREATE TABLE {unique_name} (id int, n numeric(30, 6)); "
               f"INSERT INTO {unique_name} VALUES {values}")
    bp.sync(source(bp, pg), dest(bp, clickhouse), "cased", source_table=unique_name, **options)
    table = clickhouse.table("cased")
    assert {c["name"]: c["type"] for c in table["columns"]}["n"] == "Nullable(Decimal(38, 6))"
    assert {int(r["id"]): r["n"] for r in clickhouse.rows("cased")} == dict(
        enumerate(EXACT_DECIMALS))


def test_decimal_of_scale_zero_is_read_exactly(bp, pg, clickhouse, unique_name):
    """Decimal(P) and a bare Decimal have scale 0; through a Float64 the value would lose digits."""
    assert ("also `Decimal(P)` and a bare `Decimal`, of scale 0, and `Decimal32(S)`, "
            "`Decimal64(S)`, `Decimal128(S)`, of precision 9, 18 and 38; `Decimal256(S)` and a "
            "precision above 38 are refused") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, a numeric(30), b numeric(10)); "
               f"INSERT INTO {unique_name} VALUES (1, 123456789012345678901234567, 1234567891)")
    bp.sync(source(bp, pg), dest(bp, clickhouse), "scale0", source_table=unique_name,
            type_overrides={"a": "Decimal(30)", "b": "decimal"})
    types = {c["name"]: c["type"] for c in clickhouse.table("scale0")["columns"]}
    assert (types["a"], types["b"]) == ("Nullable(Decimal(30, 0))", "Nullable(Decimal(10, 0))")
    assert [(r["a"], r["b"]) for r in clickhouse.rows("scale0")] == [
        ("123456789012345678901234567", "1234567891")]
    with pytest.raises(RuntimeError, match=re.escape(
            "type_overrides['a'] names Decimal256(2) for column 'a', which cannot hold every value "
            "of its source type PostgreSQL numeric(30, 0): a precision above 38 is not read")):
        bp.sync(source(bp, pg), dest(bp, clickhouse), "scale0b", source_table=unique_name,
                type_overrides={"a": "Decimal256(2)"})


# (case, source change, the refusal, what to do: sync options or a statement for ClickHouse)
SCHEMA_CHANGES = [
    ("added column", "ADD COLUMN extra int",
     "configuration error: the destination table 'sc' lacks the source column(s) extra",
     ": evolve_schema=True adds them (as nullable columns), or exclude leaves them out",
     dict(evolve_schema=True)),
    ("changed type", "ALTER COLUMN id TYPE bigint",
     "configuration error: the destination table 'sc' has column 'id' as Int32, which cannot hold "
     "every value of its source type PostgreSQL int8: a narrower integer would wrap the values it "
     "cannot hold",
     "; drop the table so that a run creates it anew, or leave the column out with exclude",
     "DROP TABLE IF EXISTS `default`.`sc`"),
]


@pytest.mark.parametrize("case, change, refusal, advice, remedy", SCHEMA_CHANGES,
                         ids=["added column", "changed type"])
def test_schema_change_refusal_says_what_to_do(bp, pg, clickhouse, unique_name, case, change,
                                               refusal, advice, remedy):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, v text)")
    pg.execute(f"INSERT INTO {unique_name} VALUES (1, 'a'), (2, 'b')")
    run = lambda **kw: bp.sync(source(bp, pg), dest(bp, clickhouse), "sc",  # noqa: E731
                               source_table=unique_name, **kw)
    run()
    pg.execute(f"ALTER TABLE {unique_name} {change}")
    with pytest.raises(RuntimeError) as err:
        run()
    assert refusal in str(err.value) and str(err.value).endswith(advice), str(err.value)
    assert clickhouse.table_names() == ["sc"]
    if isinstance(remedy, str):
        clickhouse.execute(remedy)
        remedy = {}
    assert run(**remedy).rows_written == 2
    assert clickhouse.rows("sc")[0].keys() == ({"id", "v", "extra"} if case == "added column"
                                               else {"id", "v"})


@pytest.mark.parametrize("mode", [dict(mode="full"),
                                  dict(mode="incremental", watermark="id", key=["id"])],
                         ids=["full", "incremental"])
def test_a_named_type_the_values_cannot_be_read_as_creates_nothing(bp, pg, clickhouse,
                                                                    unique_name, mode):
    # ClickHouse would read 'a' into a Nullable(Int64) as NULL without a word.
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, v text); "
               f"INSERT INTO {unique_name} VALUES (1, 'a')")
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, pg), dest(bp, clickhouse), "sc", source_table=unique_name,
                type_overrides={"v": "Int64"}, **mode)
    assert str(err.value).endswith(
        "configuration error: type_overrides['v'] names Int64 for column 'v', which cannot hold "
        "every value of its source type PostgreSQL text: a text is read only as a text (a value "
        "that does not parse as the named type would become NULL or another value)")
    assert clickhouse.table_names() == []


MEMORY_LIMIT = "Code: 241. DB::Exception: Memory limit exceeded. (MEMORY_LIMIT_EXCEEDED)"

# (case, options of the second run, the warning, a fault for its statements) — each run still
# copies every row; {t} is the source table.
SILENT_SURPRISES = [
    ("misspelt partition_column", dict(parallelism=4, partition_column="idd"),
     "partition_column 'idd' is not a column of the source (its columns: id, v); the source is "
     "read as one partition", None),
    ("partition_source_expr without a partition column",
     dict(source_table=None, source_query="SELECT id, v FROM {t}", partition_source_expr="id",
          parallelism=4),
     "partition_source_expr 'id' is unused: neither partition_column nor key names a column to "
     "partition on (the source's columns: id, v); the source is read as one partition", None),
    ("parallelism without a partition column", dict(parallelism=4),
     "parallelism=4 is unused: neither partition_column nor key names a column to partition on "
     "(the source's columns: id, v); the source is read as one partition", None),
    ("misspelt exclude", dict(exclude=["vv"]),
     "exclude 'vv' is not a column of the source (its columns: id, v); it leaves nothing out",
     None),
    ("misspelt not_null", dict(not_null=["vv"]),
     "not_null 'vv' is not a column of the source (its columns, as the destination names them: "
     "id, v); it makes nothing NOT NULL", None),
    ("misspelt rename", dict(rename={"vv": "w"}),
     "rename 'vv' is not a column of the source (its columns: id, v); it renames nothing", None),
    ("misspelt type_overrides", dict(type_overrides={"vv": "String"}),
     "type_overrides 'vv' is not a column of the source (its columns, by source or destination "
     "name: id, v); it changes no column's type", None),
    ("key the existing table lacks", dict(key=["idd"]),
     "key column 'idd' is not a column of the destination table 'warned' (its columns: id, v)",
     None),
    ("budget smaller than one batch", dict(max_memory_bytes=65536),
     "batch_bytes=4194304 is larger than the whole memory budget max_memory_bytes=65536: a full "
     "batch takes all of the budget, so batches are read and sent one at a time", None),
]


# What docs/options.md says of the cases above.
SURPRISES_DOCUMENTED = {
    "misspelt rename": "a key that is not a column of the source is a warning",
    "misspelt type_overrides": "where both are given the destination name's entry is used, with a "
                               "warning; a key that is neither is a warning",
}


@pytest.mark.parametrize("case, options, warning, fault", SILENT_SURPRISES,
                         ids=[c[0] for c in SILENT_SURPRISES])
def test_silent_surprises_are_warnings(bp, pg, clickhouse, unique_name, capfd, case, options,
                                       warning, fault):
    assert SURPRISES_DOCUMENTED.get(case, "") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, v text)")
    pg.execute(f"INSERT INTO {unique_name} SELECT g, 'v' FROM generate_series(1, 10) g")
    run = lambda **kw: bp.sync(source(bp, pg), dest(bp, clickhouse), "warned",  # noqa: E731
                               **{"source_table": unique_name, **kw}).rows_written
    assert run() == 10
    capfd.readouterr()
    if fault:
        clickhouse.fault(**fault)
    assert run(**{k: v.format(t=unique_name) if isinstance(v, str) else v
                  for k, v in options.items()}) == 10
    err = capfd.readouterr().err
    assert len(warn_lines(err, warning)) == 1, err


MEETING = "source columns '{}' and '{}' would both become destination column '{}' (after rename)"
# (case, destination, whether the table exists first, rename, the error's start)
MEETING_NAMES = [
    ("onto a source column's name", "clickhouse", False, {"a": "id"}, MEETING.format("id", "a", "id")),
    ("two onto one, existing table", "clickhouse", True, {"a": "z", "c": "z"},
     MEETING.format("a", "c", "z")),
    ("two onto one", "bigquery", False, {"a": "z", "c": "z"}, MEETING.format("a", "c", "z")),
    ("onto another case of a name, existing table", "bigquery", True, {"a": "C"},
     "source columns 'a' and 'c' would become destination columns 'C' and 'c' (after rename), one "
     "name to BigQuery, which ignores the letter case of column names"),
]


@pytest.mark.parametrize("case, into, exists, rename, error", MEETING_NAMES,
                         ids=[c[0] for c in MEETING_NAMES])
def test_destination_names_that_meet_are_refused_before_anything_is_written(
        bp, pg, clickhouse, bq, unique_name, case, into, exists, rename, error):
    from test_bigquery_dest import dest as bq_dest, table as bq_table, tables as bq_tables
    assert ("two source columns that would have one destination name (in any letter case into "
            "BigQuery) fail the run before anything is created") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, a int, c int); "
               f"INSERT INTO {unique_name} VALUES (1, 10, 100), (2, 20, 200)")
    target = dest(bp, clickhouse) if into == "clickhouse" else bq_dest(bp, bq, "insert_all")
    run = lambda **kw: bp.sync(source(bp, pg), target, "met",  # noqa: E731
                               source_table=unique_name, **kw)
    if exists:
        run()

    def stored():
        if into == "clickhouse":
            return (clickhouse.table_names(),
                    [r for r in clickhouse.requests()
                     if any(w in (r["statement"] or "").upper() for w in ("CREATE", "INSERT"))],
                    clickhouse.rows("met") if exists else None)
        return (bq_tables(bq, ["met", "_brindlepot_state"]),
                bq_table(bq, "met")["rows"] if exists else None)

    before = stored()
    with pytest.raises(RuntimeError, match=re.escape(f"configuration error: {error}")):
        run(rename=rename)
    assert stored() == before


def test_unreadable_column_list_of_an_existing_table_fails_the_run(bp, pg, clickhouse,
                                                                    unique_name):
    """The rows go into the existing table's columns as it describes them: without that list the
    run stops before anything is sent."""
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, v text)")
    pg.execute(f"INSERT INTO {unique_name} SELECT g, 'v' FROM generate_series(1, 10) g")
    run = lambda: bp.sync(source(bp, pg), dest(bp, clickhouse), "listed",  # noqa: E731
                          source_table=unique_name)
    run()
    clickhouse.fault(kind="status", status=500, body=MEMORY_LIMIT,
                     match="FROM system.columns WHERE database = 'default' AND table = 'listed'")
    with pytest.raises(RuntimeError) as err:
        run()
    assert (f"listing the columns of the destination table 'listed': clickhouse error: HTTP 500 "
            f"Internal Server Error: {MEMORY_LIMIT}" in str(err.value)), str(err.value)
    assert len(clickhouse.rows("listed")) == 10
    assert [t for t in clickhouse.table_names() if "_tmp_" in t] == []


def test_refused_login_hides_the_password(bp, pg, clickhouse):
    dsn = f"postgresql://bp_login:wrong-secret-pw@127.0.0.1:{pg.port}/postgres"
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(dsn), dest(bp, clickhouse), "bad", source_table="x")
    text = str(err.value)
    # The server's own report, with nothing of the client's text masked around it.
    assert ('postgres error: FATAL [28P01] password authentication failed for user "bp_login"'
            in text)
    assert "wrong-secret-pw" not in text
    assert clickhouse.table_names() == []


def test_dsn_parse_error_hides_fragments(bp, pg, clickhouse):
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(f"host=127.0.0.1 password hunter2x port={pg.port}"),
                dest(bp, clickhouse), "bad", source_table="x")
    assert "postgres error" in str(err.value)
    assert "hunter2x" not in str(err.value)


def test_server_error_mid_copy_is_reported_as_that_error(bp, pg, clickhouse, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY)")
    pg.execute(f"INSERT INTO {unique_name} SELECT generate_series(1, 5000)")
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, pg), dest(bp, clickhouse), "midcopy",
                source_query=f"SELECT id, 1 / (id - 4000) AS x FROM {unique_name} ORDER BY id",
                batch_rows=100, retry_max_attempts=3)
    assert "postgres error: ERROR [22012] division by zero" in str(err.value)
    # Full mode staged the rows read so far; the failed attempt dropped its staging table.
    assert all(not n.startswith("midcopy_") for n in clickhouse.table_names())


def test_not_null_lookup_follows_the_search_path(bp, pg, clickhouse, unique_name):
    """A same-named table in another schema does not lend its NOT NULL columns."""
    pg.execute(f"CREATE SCHEMA IF NOT EXISTS other_{unique_name}")
    pg.execute(f"CREATE TABLE other_{unique_name}.{unique_name} (id int NOT NULL, v text NOT NULL)")
    pg.execute(f"CREATE TABLE {unique_name} (id int NOT NULL, v text)")
    pg.execute(f"INSERT INTO {unique_name} VALUES (1, NULL), (2, 'b')")
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "nn", source_table=unique_name)
    assert res.rows_written == 2
    types = {c["name"]: c["type"] for c in clickhouse.table("nn")["columns"]}
    assert types == {"id": "Int32", "v": "Nullable(String)"}
    # Qualified, the other schema's table is the one looked at.
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "nn2",
                  source_table=f"other_{unique_name}.{unique_name}")
    types = {c["name"]: c["type"] for c in clickhouse.table("nn2")["columns"]}
    assert types == {"id": "Int32", "v": "String"}


def test_failing_partition_cancels_its_siblings(bp, pg, clickhouse, unique_name):
    """range-0 fails at once; range-1 would take ~20 s. Its COPY is cancelled on the server, so
    the call returns with the first error promptly."""
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, x int)")
    pg.execute(f"INSERT INTO {unique_name} SELECT g, g FROM generate_series(1, 2000) g")
    pg.execute(f"""CREATE FUNCTION {unique_name}_slow(i int) RETURNS int
                   LANGUAGE sql VOLATILE AS $$ SELECT pg_sleep(0.02); SELECT i $$""")
    app = f"cancel_{unique_name}"[:60]
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"\[22012\] division by zero"):
        bp.sync(source(bp, pg), dest(bp, clickhouse), "cancelled", source_table=unique_name,
                parallelism=2, partition_column="id", application_name=app,
                column_transforms={"x": f"CASE WHEN id <= 1000 THEN 1 / (id - 5) "
                                        f"ELSE {unique_name}_slow(x) END"})
    assert time.monotonic() - started < 10
    # No statement of this transfer is left running on the server.
    deadline = time.monotonic() + 5
    while pg.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                     (app,))[0][0] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert pg.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                      (app,))[0][0] == 0


def test_server_notices_are_not_printed_by_default(bp, pg, clickhouse, unique_name, capfd):
    """A source query's RAISE NOTICE is a debug event of the connection's log target: with the
    default log filter nothing of it reaches standard error."""
    pg.execute(f"""CREATE FUNCTION {unique_name}_noisy(i int) RETURNS int LANGUAGE plpgsql AS $$
                   BEGIN RAISE NOTICE 'noisy notice %', i; RETURN i; END $$""")
    capfd.readouterr()
    res = bp.sync(source(bp, pg), dest(bp, clickhouse), "noisy",
                  source_query=f"SELECT {unique_name}_noisy(g) AS id FROM generate_series(1, 3) g")
    assert res.rows_written == 3
    assert "noisy notice" not in capfd.readouterr().err


def test_server_hanging_up_during_start_up_is_retried(bp, clickhouse, capfd):
    """A connection lost while connecting is a transient source error: the transfer tries again."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    stop = threading.Event()

    def hang_up():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                listener.accept()[0].close()
            except socket.timeout:
                pass

    t = threading.Thread(target=hang_up)
    t.start()
    try:
        with pytest.raises(RuntimeError, match="server closed the connection unexpectedly"):
            bp.sync(bp.Postgres(f"host=127.0.0.1 port={port} user=u dbname=d"),
                    dest(bp, clickhouse), "hangup", source_table="t", retry_max_attempts=2)
    finally:
        stop.set()
        t.join()
        listener.close()
    assert "attempt 1/2 failed with a transient source error" in capfd.readouterr().err


def test_failed_upload_is_reported_before_a_later_stream_error(bp, pg, clickhouse, unique_name):
    """Every insert fails after its retries (about 2 s) while the query waits 3 s before it fails
    too. The insert's failure is the error reported, not the stream's."""
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY)")
    pg.execute(f"INSERT INTO {unique_name} SELECT generate_series(1, 4000)")
    pg.execute(f"""CREATE FUNCTION {unique_name}_late_zero(i int) RETURNS int
                   LANGUAGE sql VOLATILE AS $$ SELECT pg_sleep(3); SELECT 0 $$""")
    clickhouse.fault(kind="status", status=500, match="INSERT", count=1000,
                     body="Code: 241. DB::Exception: Memory limit exceeded. (MEMORY_LIMIT_EXCEEDED)")
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, pg), dest(bp, clickhouse), "upload_first",
                source_query=f"""SELECT id, repeat('x', 1000) AS v,
                                 1 / CASE WHEN id < 3000 THEN 1
                                          ELSE {unique_name}_late_zero(id) END AS z
                                 FROM {unique_name} ORDER BY id""",
                batch_rows=100, insert_bytes=1, retry_max_attempts=1)
    assert "MEMORY_LIMIT_EXCEEDED" in str(err.value)
    assert "division by zero" not in str(err.value)


@pytest.mark.parametrize("opts, message", [
    (dict(source_query="SELECT * FROM {t}", key=["id"]),
     "configuration error: keyset column 'id' must be NOT NULL for chunk_rows (a NULL key is "
     "silently skipped by the cursor). With source_query, nullability can't be verified — use "
     "source_table with a NOT NULL integer key"),
    (dict(source_table="{t}", partition_column="v", key=["id"]),
     "configuration error: keyset column 'v' must be an integer type for chunk_rows resumable "
     "reads (found Utf8); pick a NOT NULL integer column"),
])
def test_keyset_column_refusals(bp, pg, clickhouse, unique_name, opts, message):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, v text NOT NULL, w int NOT NULL)")
    opts = {k: (v.format(t=unique_name) if isinstance(v, str) else v) for k, v in opts.items()}
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, pg), dest(bp, clickhouse), "refused", mode="incremental",
                watermark="w", chunk_rows=10, **opts)
    assert message in str(err.value)
    assert clickhouse.table_names() == []
