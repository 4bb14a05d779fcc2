"""An existing destination column's type is a named type too: the values are read in the form it
holds (a decimal at its scale, rounded as an override rounds it), a type that cannot hold every
value of the source's type is refused before anything is created or written, and an override the
table does not follow is a warning. ClickHouse's values are read from the embedded ClickHouse the
stand-in runs; values are compared exactly."""
import decimal

import pytest

from _docs_helpers import prose
from conftest import dest, warn_lines
from test_bigquery_dest import METHODS, PROJECT, DATASET, by_id, dest as bq_dest, table as bq_table

D = decimal.Decimal
MODES = {"full": {}, "incremental": {"mode": "incremental", "watermark": "id", "key": ["id"]}}


def source_with(bp, request, kind, name, sql_type, values):
    """A source table `name` (id, v) of `sql_type`, one row per value (id from 1)."""
    rows = ", ".join(f"({i}, {v})" for i, v in enumerate(values, 1))
    if kind == "pg":
        pg = request.getfixturevalue("pg")
        pg.execute(f"CREATE TABLE {name} (id int NOT NULL, v {sql_type}); "
                   f"INSERT INTO {name} VALUES {rows}")
        return bp.Postgres(pg.dsn())
    mariadb = request.getfixturevalue("mariadb")
    mariadb.sql(f"CREATE TABLE {name} (id INT NOT NULL, v {sql_type})", database="test")
    mariadb.sql(f"INSERT INTO {name} VALUES {rows}", database="test")
    return bp.MySQL(mariadb.url)


# (existing ClickHouse column type, source, source type, values, options, what lands: the
# values' decimal texts, or the refusal's end)
CLICKHOUSE = {
    "Decimal(38, 20) takes numeric(38, 20) whole": (
        "Decimal(38, 20)", "pg", "numeric(38, 20)",
        ["12345678901234567.89", "1.00000000000000000001", "9007199254740993"], {},
        ["12345678901234567.89", "1.00000000000000000001", "9007199254740993"]),
    "Decimal(10, 2) rounds half away from zero": (
        "Decimal(10, 2)", "pg", "numeric", ["0.29", "1.005", "-1.005"], {},
        ["0.29", "1.01", "-1.01"]),
    "Decimal(18, 4) of a MariaDB DECIMAL(65, 30)": (
        "Decimal(38, 4)", "mariadb", "DECIMAL(65, 30)", ["1234567890123456.7891", "1.00005"], {},
        ["1234567890123456.7891", "1.0001"]),
    "numeric_as_decimal gives way to the table's Decimal(10, 2)": (
        "Decimal(10, 2)", "pg", "numeric", ["1.005"], {"numeric_as_decimal": "Decimal(38, 9)"},
        ["1.01"]),
    "String takes an integer's digits": (
        "String", "pg", "bigint", ["9007199254740993", "-1"], {}, ["9007199254740993", "-1"]),
    "Int32 for a bigint": (
        "Int32", "pg", "bigint", ["2147483648"], {},
        "has column 'v' as Nullable(Int32), which cannot hold every value of its source type "
        "PostgreSQL int8: a narrower integer would wrap the values it cannot hold"),
    "UInt64 for a bigint": (
        "UInt64", "pg", "bigint", ["-1"], {},
        "has column 'v' as Nullable(UInt64), which cannot hold every value of its source type "
        "PostgreSQL int8: an unsigned integer holds no negative value"),
    "Int64 for a BIGINT UNSIGNED": (
        "Int64", "mariadb", "BIGINT UNSIGNED", ["18446744073709551615"], {},
        "has column 'v' as Nullable(Int64), which cannot hold every value of its source type "
        "MySQL BIGINT UNSIGNED: a narrower integer would wrap the values it cannot hold"),
    "UInt8 for an integer": (
        "UInt8", "pg", "integer", ["300"], {},
        "has column 'v' as Nullable(UInt8), which cannot hold every value of its source type "
        "PostgreSQL int4: an unsigned integer holds no negative value"),
    "Float32 for a double": (
        "Float32", "pg", "double precision", ["1e300"], {},
        "has column 'v' as Nullable(Float32), which cannot hold every value of its source type "
        "PostgreSQL float8: a 32-bit float would round the source's doubles once more"),
    "Date for a time stamp": (
        "Date", "pg", "timestamp", ["'2024-01-02 10:00:00'"], {},
        "has column 'v' as Nullable(Date), which cannot hold every value of its source type "
        "PostgreSQL timestamp: a date would drop the time of day"),
    "Int64 for a text": (
        "Int64", "pg", "text", ["' 7'"], {},
        "has column 'v' as Nullable(Int64), which cannot hold every value of its source type "
        "PostgreSQL text: a text is read only as a text (a value that does not parse as the named "
        "type would become NULL or another value)"),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("column, kind, sql_type, values, options, lands", CLICKHOUSE.values(),
                         ids=CLICKHOUSE)
def test_an_existing_clickhouse_column_is_the_type_the_values_are_read_as(
        bp, request, clickhouse, unique_name, mode, column, kind, sql_type, values, options,
        lands):
    src = source_with(bp, request, kind, unique_name, sql_type, values)
    clickhouse.execute(f"CREATE TABLE `default`.`t` (id Int32, v Nullable({column})) "
                       f"ENGINE = MergeTree ORDER BY id")
    run = lambda: bp.sync(src, dest(bp, clickhouse), "t", source_table=unique_name,  # noqa: E731
                          **MODES[mode], **options)
    if isinstance(lands, str):
        clickhouse.clear_requests()
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value).endswith(
            f"configuration error: the destination table 't' {lands}; drop the table so that a "
            f"run creates it anew, or leave the column out with exclude"), str(err.value)
        # Refused before anything was created or written.
        assert clickhouse.table_names() == ["t"]
        assert not [r for r in clickhouse.requests()
                    if r["statement"].split()[0] in ("CREATE", "INSERT", "ALTER")]
        return
    run()
    got = {int(r["id"]): r["v"] for r in clickhouse.rows("t")}
    assert {i: D(v) for i, v in got.items()} == {i: D(v) for i, v in enumerate(lands, 1)}


def test_an_override_the_clickhouse_table_does_not_follow_is_a_warning(bp, pg, clickhouse,
                                                                        unique_name, capfd):
    pg.execute(f"CREATE TABLE {unique_name} (id int NOT NULL, v numeric(38, 20)); "
               f"INSERT INTO {unique_name} VALUES (1, 0.5)")
    clickhouse.execute("CREATE TABLE `default`.`t` (id Int32, v Nullable(Float64)) "
                       "ENGINE = MergeTree ORDER BY id")
    for options, named in [({"type_overrides": {"v": "Decimal(38, 20)"}},
                            "type_overrides['v'] names Decimal(38, 20)"),
                           ({"numeric_as_decimal": "Decimal(38, 9)"},
                            "numeric_as_decimal names Decimal(38, 9)")]:
        capfd.readouterr()
        bp.sync(bp.Postgres(pg.dsn()), dest(bp, clickhouse), "t", source_table=unique_name,
                **options)
        assert len(warn_lines(capfd.readouterr().err,
                              f"{named} for column 'v', but the destination table 't' has it as "
                              f"Nullable(Float64) and keeps it: the values are read as "
                              f"Nullable(Float64) holds them (drop the table so that a run creates "
                              f"the column as named)")) == 1
    assert [r["v"] for r in clickhouse.rows("t")] == [0.5]


def bq_existing(bq, fields):
    """Makes table t in the BigQuery stand-in with these (name, type) fields."""
    bq.control("POST", "table", {"project": PROJECT, "dataset": DATASET, "table": "t",
                                 "schema": {"fields": [{"name": n, "type": t, "mode": "NULLABLE"}
                                                       for n, t in fields]}})


# (existing BigQuery field type, source type, values, what lands (decimal texts) or the refusal)
BIGQUERY = {
    "NUMERIC holds 9 decimals": (
        "NUMERIC", "numeric(38, 20)", ["12345678901234567.89", "1.0000000005", "-0.0000000005"],
        ["12345678901234567.89", "1.000000001", "-0.000000001"]),
    "BIGNUMERIC at the source's scale": (
        "BIGNUMERIC", "numeric(38, 20)", ["12345678901234567.89", "1.00000000000000000001"],
        ["12345678901234567.89", "1.00000000000000000001"]),
    "STRING carries the exact digits": (
        "STRING", "numeric(38, 20)", ["9007199254740993", "0.5"],
        ["9007199254740993.00000000000000000000", "0.50000000000000000000"]),
    "INTEGER for a double": (
        "INTEGER", "double precision", ["0.1"],
        "has column 'v' as INTEGER, which cannot hold every value of its source type PostgreSQL "
        "float8: a float is read only as a float of its width or wider, or as a text"),
    "DATE for a timestamptz": (
        "DATE", "timestamptz", ["'2024-01-02 10:00:00+00'"],
        "has column 'v' as DATE, which cannot hold every value of its source type PostgreSQL "
        "timestamptz: a date would drop the time of day"),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("field, sql_type, values, lands", BIGQUERY.values(), ids=BIGQUERY)
def test_an_existing_bigquery_field_is_the_type_the_values_are_read_as(
        bp, pg, bq, unique_name, method, mode, field, sql_type, values, lands):
    rows = ", ".join(f"({i}, {v})" for i, v in enumerate(values, 1))
    pg.execute(f"CREATE TABLE {unique_name} (id int NOT NULL, v {sql_type}); "
               f"INSERT INTO {unique_name} VALUES {rows}")
    bq_existing(bq, [("id", "INTEGER"), ("v", field)])
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), bq_dest(bp, bq, method), "t",  # noqa: E731
                          source_table=unique_name, retry_max_attempts=1, **MODES[mode])
    if isinstance(lands, str):
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value).endswith(
            f"configuration error: the destination table 't' {lands}; drop the table so that a "
            f"run creates it anew, or leave the column out with exclude"), str(err.value)
        assert [t["table"] for t in bq.control("GET", "tables")] == ["t"]
        assert bq_table(bq, "t")["rows"] == []
        return
    run()
    got = {i: r["v"] for i, r in by_id(bq_table(bq, "t")["rows"]).items()}
    if field == "STRING":
        assert got == dict(enumerate(lands, 1))
    else:
        assert {i: D(str(v)) for i, v in got.items()} == {i: D(v) for i, v in enumerate(lands, 1)}


def test_the_existing_column_rule_is_documented():
    text = prose("types.md")
    assert ("An existing destination table's column is a named type too: its values are read as "
            "that type holds them") in text
    assert ("fails the run before anything is created or written: ``configuration error: the "
            "destination table 't' has column 'v' as Nullable(Int32), which cannot hold every "
            "value of its source type PostgreSQL int8: a narrower integer would wrap the values "
            "it cannot hold; drop the table so that a run creates it anew, or leave the column "
            "out with exclude``") in text
    assert ("An override or `numeric_as_decimal` that names another type than the table's is a "
            "warning: the table keeps its type.") in text
