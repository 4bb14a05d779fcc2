"""The columns a run writes into: a ClickHouse `Date` or `DateTime` column, named by
`type_overrides` or found in the existing table, keeps its values to its own range (others NULL,
counted under the warning that names that range), and an existing table's NOT NULL column takes
the NOT NULL check of the plan's own, in ClickHouse and in BigQuery."""
import datetime

import pytest

from _docs_helpers import prose
from conftest import dest
from test_bigquery_dest import METHODS, by_id, dest as bq_dest, table as bq_table

EPOCH = datetime.datetime(1970, 1, 1)

# (ClickHouse type, source type per source, [(value, kept)]) at and past each edge of the range.
RANGES = {
    "Date": ({"pg": "date", "mariadb": "DATE"}, [
        ("1950-06-01", False), ("1969-12-31", False), ("1970-01-01", True),
        ("2149-06-06", True), ("2149-06-07", False), ("2200-01-01", False)]),
    "DateTime": ({"pg": "timestamp", "mariadb": "DATETIME(6)"}, [
        ("1969-12-31 23:59:59.999999", False), ("1970-01-01 00:00:00", True),
        ("2106-02-07 06:28:15.999999", True), ("2106-02-07 06:28:16", False)]),
}
WARNING = {
    "Date": "values outside ClickHouse's Date range 1970-01-01 to 2149-06-06 like '2149-06-07'",
    "DateTime": "values outside ClickHouse's DateTime range 1970-01-01 00:00:00 to 2106-02-07 "
                "06:28:15 UTC like '2106-02-07 06:28:16'",
}


def stored(ch_type, text):
    """The value as the stand-in shows it: days for a date, microseconds for a time stamp (whole
    seconds in a DateTime)."""
    if ch_type == "Date":
        return (datetime.date.fromisoformat(text) - EPOCH.date()).days
    return str((datetime.datetime.fromisoformat(text) - EPOCH) // datetime.timedelta(seconds=1)
               * 10**6)


def source_with(bp, kind, pg, mariadb, name, sql_type, values):
    if kind == "pg":
        pg.execute(f"CREATE TABLE {name} (id int NOT NULL, d {sql_type})")
        pg.execute(f"INSERT INTO {name} VALUES " +
                   ", ".join(f"({i}, '{v}')" for i, (v, _) in enumerate(values)))
        return bp.Postgres(pg.dsn())
    mariadb.sql(f"CREATE TABLE {name} (id INT NOT NULL, d {sql_type} NULL)", database="test")
    mariadb.sql(f"INSERT INTO {name} VALUES " +
                ", ".join(f"({i}, '{v}')" for i, (v, _) in enumerate(values)), database="test")
    return bp.MySQL(mariadb.url)


@pytest.mark.parametrize("how", ["override", "existing"])
@pytest.mark.parametrize("override, created", [
    ("Date", "Date"), ("date", "Date"), ("DateTime", "DateTime"),
    ("DateTime('UTC')", "DateTime('UTC')")])
@pytest.mark.parametrize("kind", ["pg", "mariadb"])
def test_narrow_clickhouse_dates_keep_to_their_range(bp, request, clickhouse, unique_name, capfd,
                                                     kind, override, created, how):
    assert ("A ClickHouse `Date`, `DateTime` or `DateTime64(9)` column, named by "
            "`type_overrides` (`\"Date\"`, `\"DateTime('UTC')\"`, the names in any letter case) or "
            "found in an existing table, holds fewer: `Date` from 1970-01-01 to 2149-06-06, "
            "`DateTime` from 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC, `DateTime64(9)` from "
            "1900-01-01 00:00:00 to 2262-04-11 23:47:16.854775807 UTC; a value outside its "
            "column's range becomes NULL, counted under the same warning, which names that range."
            in prose("types.md"))
    assert ("a ClickHouse `Date` or `DateTime` keeps the values to its own range, others NULL"
            in prose("options.md"))
    ch_type = "DateTime" if override.startswith("DateTime") else "Date"
    sql_types, values = RANGES[ch_type]
    pg = request.getfixturevalue("pg") if kind == "pg" else None
    mariadb = request.getfixturevalue("mariadb") if kind == "mariadb" else None
    src = source_with(bp, kind, pg, mariadb, unique_name, sql_types[kind], values)
    run = lambda **kw: bp.sync(src, dest(bp, clickhouse), "narrow",  # noqa: E731
                               source_table=unique_name, **kw)
    if how == "existing":
        # The table a first run made with the override; the second run names no type.
        run(type_overrides={"d": override}, column_transforms={"d": "NULL"})
        capfd.readouterr()
        run()
    else:
        run(type_overrides={"d": override})
    assert [c["type"] for c in clickhouse.table("narrow")["columns"]] == \
        ["Int32", f"Nullable({created})"]
    got = {int(r["id"]): r["d"] for r in clickhouse.rows("narrow") if r["d"] is not None}
    assert got == {i: stored(ch_type, v) for i, (v, kept) in enumerate(values) if kept}
    dropped = sum(not kept for _, kept in values)
    err = capfd.readouterr().err
    assert f"{dropped} unrepresentable or out-of-range date/datetime value(s) (zero-dates like " \
           f"'0000-00-00', or {WARNING[ch_type]}) coerced to NULL" in err, err


@pytest.mark.parametrize("kind", ["pg", "mariadb"])
def test_a_narrow_not_null_column_names_its_range(bp, request, clickhouse, unique_name, kind):
    sql_types, values = RANGES["Date"]
    pg = request.getfixturevalue("pg") if kind == "pg" else None
    mariadb = request.getfixturevalue("mariadb") if kind == "mariadb" else None
    src = source_with(bp, kind, pg, mariadb, unique_name, sql_types[kind], values[1:3])
    with pytest.raises(RuntimeError) as err:
        bp.sync(src, dest(bp, clickhouse), "narrow", source_table=unique_name,
                type_overrides={"d": "Date"}, not_null=["d"], parallelism=1)
    assert str(err.value).endswith(
        "decode error: column 'd' is NOT NULL in the destination (listed in `not_null`) but a "
        "value became NULL: the source value '1969-12-31' is outside ClickHouse's Date range "
        "1970-01-01 to 2149-06-06"), str(err.value)


def made_nullable_later(bp, kind, pg, mariadb, name, sync):
    """A source column `v` NOT NULL when the destination table is made, then nullable and
    holding a NULL; answers the source."""
    if kind == "pg":
        pg.execute(f"CREATE TABLE {name} (id int NOT NULL, v text NOT NULL); "
                   f"INSERT INTO {name} VALUES (1, 'a')")
        src = bp.Postgres(pg.dsn())
        sync(src)
        pg.execute(f"ALTER TABLE {name} ALTER COLUMN v DROP NOT NULL; "
                   f"INSERT INTO {name} VALUES (2, NULL), (3, 'c')")
        return src
    mariadb.sql(f"CREATE TABLE {name} (id INT NOT NULL, v TEXT NOT NULL)", database="test")
    mariadb.sql(f"INSERT INTO {name} VALUES (1, 'a')", database="test")
    src = bp.MySQL(mariadb.url)
    sync(src)
    mariadb.sql(f"ALTER TABLE {name} MODIFY v TEXT NULL", database="test")
    mariadb.sql(f"INSERT INTO {name} VALUES (2, NULL), (3, 'c')", database="test")
    return src


MODES = {"full": {}, "incremental": {"mode": "incremental", "watermark": "id", "key": ["id"]}}
NOT_NULL_ERROR = ("decode error: column 'v' is NOT NULL in the destination table but a value "
                  "became NULL: the source value is NULL")


def test_the_existing_not_null_rule_is_documented():
    assert (f"A column that is NOT NULL in an existing destination table (a ClickHouse column that "
            f"is not `Nullable(…)`, a BigQuery `REQUIRED` field, such as one created from a source "
            f"column that was NOT NULL then) is held to the same rule: ``{NOT_NULL_ERROR}``."
            in prose("types.md"))


@pytest.mark.parametrize("mode", ["full", "incremental"])
@pytest.mark.parametrize("kind", ["pg", "mariadb"])
def test_existing_not_null_column_into_clickhouse(bp, request, clickhouse, unique_name, kind,
                                                  mode):
    pg = request.getfixturevalue("pg") if kind == "pg" else None
    mariadb = request.getfixturevalue("mariadb") if kind == "mariadb" else None
    sync = lambda src: bp.sync(src, dest(bp, clickhouse), "nn", source_table=unique_name,  # noqa
                               parallelism=1, **MODES[mode])
    src = made_nullable_later(bp, kind, pg, mariadb, unique_name, sync)
    assert clickhouse.table("nn")["columns"][1]["type"] == "String"
    inserts = sum("INSERT" in (r["statement"] or "") for r in clickhouse.requests())
    with pytest.raises(RuntimeError) as err:
        sync(src)
    assert str(err.value).endswith(NOT_NULL_ERROR), str(err.value)
    assert sum("INSERT" in (r["statement"] or "") for r in clickhouse.requests()) == inserts
    assert [r["v"] for r in clickhouse.rows("nn")] == ["a"]
    assert [t for t in clickhouse.table_names() if "_tmp_" in t] == []


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", ["full", "incremental"])
@pytest.mark.parametrize("kind", ["pg", "mariadb"])
def test_existing_required_column_into_bigquery(bp, request, bq, unique_name, kind, mode, method):
    pg = request.getfixturevalue("pg") if kind == "pg" else None
    mariadb = request.getfixturevalue("mariadb") if kind == "mariadb" else None
    sync = lambda src: bp.sync(src, bq_dest(bp, bq, method), "nn", source_table=unique_name,  # noqa
                               parallelism=1, **MODES[mode])
    src = made_nullable_later(bp, kind, pg, mariadb, unique_name, sync)
    with pytest.raises(RuntimeError) as err:
        sync(src)
    assert str(err.value).endswith(NOT_NULL_ERROR), str(err.value)
    assert [r["v"] for r in by_id(bq_table(bq, "nn")["rows"]).values()] == ["a"]
