"""A NOT NULL destination column that receives a NULL: the read fails before the batch leaves,
naming the column, why the column is NOT NULL and what made the value NULL, and leaves no staging
table behind. One case per source into the ClickHouse stand-in."""
import pytest

from _docs_helpers import prose
from conftest import dest

RANGE = "outside the destination's date range 1900-01-01 to 2299-12-31"


def pg_date_in_key(bp, pg, mariadb, reporting, t):
    pg.execute(f"CREATE TABLE {t} (id int NOT NULL, d date NOT NULL)")
    pg.execute(f"INSERT INTO {t} VALUES (1, '2024-05-01'), (2, '2400-02-29')")
    return bp.Postgres(pg.dsn()), dict(source_table=t, key=["id", "d"])


def pg_nan_in_not_null(bp, pg, mariadb, reporting, t):
    pg.execute(f"CREATE TABLE {t} (id int NOT NULL, n numeric)")
    pg.execute(f"INSERT INTO {t} VALUES (1, 1.5), (2, 'NaN')")
    return bp.Postgres(pg.dsn()), dict(source_table=t, numeric_as_decimal="Decimal(18, 4)",
                                       not_null=["n"])


def pg_null_in_order_by(bp, pg, mariadb, reporting, t):
    pg.execute(f"CREATE TABLE {t} (id int NOT NULL, g text)")
    pg.execute(f"INSERT INTO {t} VALUES (1, 'a'), (2, NULL)")
    return bp.Postgres(pg.dsn()), dict(source_table=t, order_by=["g"])


def mariadb_zero_date_as_version(bp, pg, mariadb, reporting, t):
    mariadb.sql(f"CREATE TABLE {t} (id INT PRIMARY KEY, ts DATETIME NOT NULL)", database="test")
    mariadb.sql(f"SET SESSION sql_mode = ''; INSERT INTO {t} VALUES "
                f"(1, '2024-01-01 10:00:00'), (2, '0000-00-00 00:00:00')", database="test")
    return bp.MySQL(mariadb.url), dict(source_table=t, mode="incremental", watermark="ts",
                                       key=["id"])


def http_record_without_key(bp, pg, mariadb, reporting, t):
    reporting.config(http={"records": [{"id": 1, "v": "a"}, {"v": "b"}], "page_size": 10})
    src = bp.HttpApi(reporting.url + "/records?from={from}&to={to}",
                     [("id", "INT64"), ("v", "STRING")], records_path="data",
                     next_cursor_path="next", cursor_param="cursor", from_date="2024-01-01",
                     to_date="2024-01-02")
    return src, dict(key=["id"])


def pg_numeric_beyond_double_in_not_null(bp, pg, mariadb, reporting, t):
    pg.execute(f"CREATE TABLE {t} (id int NOT NULL, n numeric NOT NULL)")
    pg.execute(f"INSERT INTO {t} VALUES (1, 1.5), (2, 1e400)")
    return bp.Postgres(pg.dsn()), dict(source_table=t, not_null=["n"])


def http_float_beyond_double_in_not_null(bp, pg, mariadb, reporting, t):
    reporting.config(http={"records": [{"id": 1, "f": "1.5"}, {"id": 2, "f": "1e309"}],
                           "page_size": 10})
    src = bp.HttpApi(reporting.url + "/records?from={from}&to={to}",
                     [("id", "INT64"), ("f", "FLOAT")], records_path="data",
                     next_cursor_path="next", cursor_param="cursor", from_date="2024-01-01",
                     to_date="2024-01-02")
    return src, dict(not_null=["f"])


CASES = [
    (pg_date_in_key, "d", "a `key` column", f"the source value '2400-02-29' is {RANGE}"),
    (pg_nan_in_not_null, "n", "listed in `not_null`", "the source value 'NaN' is not a number"),
    (pg_null_in_order_by, "g", "a sort key column (`order_by`)", "the source value is NULL"),
    (mariadb_zero_date_as_version, "ts", "the watermark of a ReplacingMergeTree table",
     "the source value '0000-00-00 00:00:00' is not a calendar date"),
    (http_record_without_key, "id", "a `key` column",
     "the record has no field 'id'"),
    (pg_numeric_beyond_double_in_not_null, "n", "listed in `not_null`",
     f"the source value '1{'0' * 95}\u2026' is beyond the range of a double"),
    (http_float_beyond_double_in_not_null, "f", "listed in `not_null`",
     "the source value '1e309' is beyond the range of a double"),
]


@pytest.mark.parametrize("make, column, why, cause", CASES, ids=[c[0].__name__ for c in CASES])
def test_null_in_a_not_null_column_fails_the_read(bp, request, clickhouse, reporting, unique_name,
                                                  make, column, why, cause):
    pg = request.getfixturevalue("pg") if make.__name__.startswith("pg") else None
    mariadb = request.getfixturevalue("mariadb") if make.__name__.startswith("mariadb") else None
    src, kw = make(bp, pg, mariadb, reporting, unique_name)
    # One reader, one batch: the batch holding the NULL is the only one, and it never leaves.
    with pytest.raises(RuntimeError) as err:
        bp.sync(src, dest(bp, clickhouse), "nn", parallelism=1, **kw)
    assert str(err.value).endswith(
        f"decode error: column '{column}' is NOT NULL in the destination ({why}) but a value "
        f"became NULL: {cause}"), str(err.value)
    if make is pg_date_in_key:  # the example docs/types.md gives
        assert f"``{str(err.value).split(': ', 1)[1]}``" in prose("types.md")
    assert not any("INSERT" in (r["statement"] or "") for r in clickhouse.requests())
    assert [t for t in clickhouse.table_names() if "_tmp_" in t] == []
