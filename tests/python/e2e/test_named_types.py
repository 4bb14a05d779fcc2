"""A type the user names (type_overrides, column_transform_types) is the type the values arrive in:
each named type's column against the values a decimal source sends, compared as decimals, into
BigQuery by both writers and into ClickHouse; and the names the plan refuses."""
import decimal
import re

import pytest

from _docs_helpers import prose
from conftest import coerced_decimals
from test_bigquery_dest import METHODS, by_id, dest as bq_dest, table as bq_table

D = decimal.Decimal
# numeric(38, 20) / DECIMAL(38, 20) values that a double or a Decimal(10, 0) would change.
VALUES = ["123.12345678901234567890", "12345678901234567.89", "9007199254740993",
          "1.00000000000000000001", "-123456789012345678.5"]


def source(bp, pg, mariadb, kind, name):
    rows = ", ".join(f"({i}, {v}, {v}, {2**53 + i})" for i, v in enumerate(VALUES))
    if kind == "postgres":
        pg.execute(f"CREATE TABLE {name} (id int PRIMARY KEY, v numeric(38, 20), "
                   f"u numeric(38, 20), e bigint); INSERT INTO {name} VALUES {rows}")
        return bp.Postgres(pg.dsn())
    mariadb.sql(f"CREATE TABLE {name} (id INT PRIMARY KEY, v DECIMAL(38, 20), u DECIMAL(38, 20), "
                "e BIGINT)", database="test")
    mariadb.sql(f"INSERT INTO {name} VALUES {rows}", database="test")
    return bp.MySQL(mariadb.url)


def nines(v):
    """The value as NUMERIC's 9 decimals hold it, rounded half away from zero."""
    return D(v).quantize(D("1e-9"), rounding=decimal.ROUND_HALF_UP)


# (override of the decimal column v, the BigQuery field it makes, each value as it must land)
BIGQUERY = [
    ("DECIMAL", "DECIMAL", nines),
    ("numeric", "NUMERIC", nines),
    ("Numeric(30, 2)", "NUMERIC", lambda v: D(v).quantize(D("0.01"), decimal.ROUND_HALF_UP)),
    ("BIGNUMERIC", "BIGNUMERIC", D),
    ("bigdecimal", "BIGDECIMAL", D),
    ("STRING", "STRING", lambda v: f"{D(v):.20f}"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", ["postgres", "mysql"])
@pytest.mark.parametrize("override, field, landed", BIGQUERY, ids=[c[0] for c in BIGQUERY])
def test_bigquery_named_types_carry_exact_values(bp, pg, mariadb, bq, unique_name, method, kind,
                                                 override, field, landed):
    """Keyed by the source name (v) or by the destination name (e renamed to big): both count."""
    assert ("Into BigQuery a decimal source column with `NUMERIC` or `DECIMAL` is read as "
            "`Decimal(38, 9)` (or the `(P, S)` given), with `BIGNUMERIC` or `BIGDECIMAL` as every "
            "value BigQuery's `BIGNUMERIC` holds" in prose("options.md"))
    assert ("a BigQuery type name (any letter case)" in prose("options.md"))
    assert "The values are read in the form the named type holds exactly." in prose("options.md")
    src = source(bp, pg, mariadb, kind, unique_name)
    bp.sync(src, bq_dest(bp, bq, method), "named", source_table=unique_name, mode="full",
            rename={"e": "big"}, retry_max_attempts=1,
            type_overrides={"v": override, "big": "NUMERIC"})
    t = bq_table(bq, "named")
    assert {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]} == {
        "id": "INTEGER", "v": field, "u": "FLOAT", "big": "NUMERIC"}
    rows = by_id(t["rows"])
    got = {i: (r["v"] if field == "STRING" else D(str(r["v"])), D(str(r["big"])))
           for i, r in rows.items()}
    assert got == {i: (landed(v), 2**53 + i) for i, v in enumerate(VALUES)}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", ["postgres", "mysql"])
def test_bigquery_string_on_an_integer_carries_its_digits(bp, pg, mariadb, bq, unique_name, method,
                                                         kind):
    """An int4 and a bigint past 2^53 under STRING land as the text of their digits, not as a
    JSON number or proto integer (which a STRING column refuses)."""
    assert ("`STRING` carries a value's exact text, the same from both writers: an integer's "
            "digits" in prose("options.md"))
    src = source(bp, pg, mariadb, kind, unique_name)
    # The second run loads the table the first created, through a staging table cloned from it.
    for _ in range(2):
        bp.sync(src, bq_dest(bp, bq, method), "digits", source_table=unique_name, mode="full",
                rename={"e": "big"}, retry_max_attempts=1,
                type_overrides={"id": "STRING", "big": "string"})
    t = bq_table(bq, "digits")
    assert {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]} == {
        "id": "STRING", "v": "FLOAT", "u": "FLOAT", "big": "STRING"}
    assert sorted((r["id"], r["big"]) for r in t["rows"]) == [
        (str(i), str(2**53 + i)) for i in range(len(VALUES))]


# BIGNUMERIC's range at 38 decimals: at most MAX, at least -MAX - 1e-38.
BIG_MAX = "578960446186580977117854925043439539266.34992332820282019728792003956564819967"
BIG_MIN = "-" + BIG_MAX[:-1] + "8"
OVER = BIG_MAX[:-1] + "8"

# A source's decimals under BIGNUMERIC and STRING: (source, its type, [(value as the source holds
# it, as BIGNUMERIC holds it or None for NULL, the text STRING carries)]).
WIDE = {
    "numeric(60, 20)": ("postgres", "numeric(60, 20)", [
        ("1234567890123456789.5", "1234567890123456789.5",
         "1234567890123456789.50000000000000000000"),
        ("-12345678901234567890123456789012345678.12345678901234567891",
         "-12345678901234567890123456789012345678.12345678901234567891",
         "-12345678901234567890123456789012345678.12345678901234567891"),
        ("1" + "0" * 39, None, "1" + "0" * 39 + "." + "0" * 20)]),
    "bare numeric": ("postgres", "numeric", [
        ("0.1234567890123456789012345678901234567851", "0.12345678901234567890123456789012345679",
         "0.1234567890123456789012345678901234567851"),
        (BIG_MAX, BIG_MAX, BIG_MAX), (BIG_MIN, BIG_MIN, BIG_MIN), (OVER, None, OVER),
        (BIG_MAX + "5", None, BIG_MAX + "5"), ("'NaN'", None, "NaN"),
        ("'-Infinity'", None, "-Infinity")]),
    "DECIMAL(65, 30)": ("mysql", "DECIMAL(65, 30)", [
        ("123456789.5", "123456789.5", "123456789.5" + "0" * 29),
        ("-12345678901234567890123456789012345.123456789012345678901234567891",
         "-12345678901234567890123456789012345.123456789012345678901234567891",
         "-12345678901234567890123456789012345.123456789012345678901234567891")]),
    "BigQuery BIGNUMERIC": ("bigquery", "BIGNUMERIC", [
        ("1.5", "1.5", "1.5"), (BIG_MIN, BIG_MIN, BIG_MIN), ("-7", "-7", "-7")]),
    "HTTP BIGNUMERIC": ("http", "BIGNUMERIC", [
        ("1e38", "1" + "0" * 38, "1" + "0" * 38), ("0.5e-38", "0." + "0" * 37 + "1",
                                                   "0." + "0" * 37 + "1"),
        ("1e39", None, None)]),
}


def wide_source(bp, request, kind, name, sql_type, values):
    """A source of table or records `name` (id, v) holding `values`, from id 1."""
    if kind == "postgres":
        pg = request.getfixturevalue("pg")
        pg.execute(f"CREATE TABLE {name} (id int NOT NULL, v {sql_type}); INSERT INTO {name} "
                   "VALUES " + ", ".join(f"({i}, {v})" for i, v in enumerate(values, 1)))
        return bp.Postgres(pg.dsn()), {"source_table": name}
    if kind == "mysql":
        mariadb = request.getfixturevalue("mariadb")
        mariadb.sql(f"CREATE TABLE {name} (id INT NOT NULL, v {sql_type})", database="test")
        mariadb.sql(f"INSERT INTO {name} VALUES " + ", ".join(
            f"({i}, {v})" for i, v in enumerate(values, 1)), database="test")
        return bp.MySQL(mariadb.url), {"source_table": name}
    if kind == "bigquery":
        bigquery = request.getfixturevalue("bigquery")
        bigquery.control("POST", "table", {
            "project": "standin-project", "dataset": "src", "table": name,
            "schema": {"fields": [{"name": "id", "type": "INT64", "mode": "REQUIRED"},
                                  {"name": "v", "type": sql_type}]},
            "rows": [{"id": str(i), "v": v} for i, v in enumerate(values, 1)]})
        return (bp.BigQuery("standin-project", credentials_json=bigquery.credentials()),
                {"source_table": f"src.{name}"})
    reporting = request.getfixturevalue("reporting")
    reporting.config(http={"records": [{"id": i, "v": v} for i, v in enumerate(values, 1)]})
    return bp.HttpApi(reporting.url + "/records", [("id", "INTEGER"), ("v", sql_type)],
                      records_path="data", from_date="2024-01-01", to_date="2024-01-01"), {}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("how", ["named", "existing"])
@pytest.mark.parametrize("field", ["BIGNUMERIC", "BIGDECIMAL", "STRING"])
@pytest.mark.parametrize("kind, sql_type, cases", WIDE.values(), ids=WIDE)
def test_bignumeric_and_string_keep_every_digit(bp, request, bq, unique_name, capfd, method, how,
                                                field, kind, sql_type, cases):
    """BIGNUMERIC holds every value BigQuery's BIGNUMERIC holds (38 decimals, ±5.79e38), wider
    than a Decimal(38, S); STRING every digit the source has. Named by type_overrides or found in
    the existing table, into either writer."""
    assert ("with `BIGNUMERIC` or `BIGDECIMAL` as every value BigQuery's `BIGNUMERIC` holds, "
            "rounded only past 38 decimals and NULL with the decimal warning only past its range"
            in prose("options.md"))
    assert "with `STRING` as the text of every digit the source has" in prose("options.md")
    assert ("`BIGNUMERIC` and `BIGDECIMAL` round only past 38 decimals: every value BigQuery's "
            "`BIGNUMERIC` holds lands whole" in prose("types.md"))
    src, where = wide_source(bp, request, kind, unique_name, sql_type, [c[0] for c in cases])
    options = {"type_overrides": {"v": field}}
    if how == "existing":
        bq.control("POST", "table", {"project": "standin-project", "dataset": "ds", "table": "t",
                                     "schema": {"fields": [
                                         {"name": "id", "type": "INTEGER", "mode": "NULLABLE"},
                                         {"name": "v", "type": field, "mode": "NULLABLE"}]}})
        options = {}
    capfd.readouterr()
    bp.sync(src, bq_dest(bp, bq, method), "t", retry_max_attempts=1, **where, **options)
    t = bq_table(bq, "t")
    assert [f["type"] for f in t["resource"]["schema"]["fields"]][1] == field
    got = {i: r["v"] for i, r in by_id(t["rows"]).items()}
    if field == "STRING":
        want = {i: text for i, (_, _, text) in enumerate(cases, 1)}
        assert got == want
    else:
        want = {i: big and D(big) for i, (_, big, _) in enumerate(cases, 1)}
        assert {i: v and D(v) for i, v in got.items()} == want
    nulls = sum(v is None for v in want.values())
    err = capfd.readouterr().err
    assert coerced_decimals(err) == nulls
    if nulls and field != "STRING":
        assert (f"{nulls} decimal value(s) coerced to NULL (value did not fit the destination's "
                f"BIGNUMERIC, or was NaN/Infinity)") in err


@pytest.mark.parametrize("method", METHODS)
def test_numeric_as_decimal_bignumeric_and_overrides_keep_their_own_terms(bp, pg, bq, unique_name,
                                                                          method):
    """numeric_as_decimal="BIGNUMERIC" makes BIGNUMERIC columns of every digit they hold; an
    override on a column reads it as its own type holds it, whatever scale numeric_as_decimal
    gives."""
    assert ("a `BIGNUMERIC` reads every value BigQuery's `BIGNUMERIC` holds, as the override does; "
            "a `BIGNUMERIC`, `BIGDECIMAL` or `STRING` override on a column reads it as that type "
            "holds it, whatever the scale given here" in prose("options.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int, v numeric, s numeric, n numeric(60, 20)); "
               f"INSERT INTO {unique_name} VALUES (1, 1.00000000000000000001, 2.5, "
               f"1234567890123456789.5), (2, 123456789012345678.5, 9007199254740993, -0.5)")
    for nad, v in [("Decimal(38, 2)", "BIGNUMERIC"), ("BIGNUMERIC", None)]:
        bp.sync(bp.Postgres(pg.dsn()), bq_dest(bp, bq, method), "nad", source_table=unique_name,
                mode="full", numeric_as_decimal=nad, retry_max_attempts=1,
                type_overrides={"s": "STRING", **({"v": v} if v else {})})
        t = bq_table(bq, "nad")
        fields = {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]}
        assert (fields["v"], fields["s"]) == ("BIGNUMERIC", "STRING"), nad
        rows = by_id(t["rows"])
        assert {i: (D(r["v"]), r["s"]) for i, r in rows.items()} == {
            1: (D("1.00000000000000000001"), "2.5"),
            2: (D("123456789012345678.5"), "9007199254740993")}, nad
        if nad == "BIGNUMERIC":
            assert fields["n"] == "BIGNUMERIC"
            assert {i: D(r["n"]) for i, r in rows.items()} == {
                1: D("1234567890123456789.5"), 2: D("-0.5")}
        bq.control("DELETE", f"table?project=standin-project&dataset=ds&table=nad")


# A float, a date or a time stamp under STRING: (source type, [(value, the text that lands)]).
TEXTS = {
    "float8": ("double precision", [
        ("0.1", "0.1"), ("1e300", "1e+300"), ("-2.5e-300", "-2.5e-300"),
        ("123456789.123456789", "123456789.12345679"), ("'-0'", "-0"), ("1", "1"),
        ("'NaN'", "NaN"), ("'Infinity'", "Infinity"), ("'-Infinity'", "-Infinity")]),
    "float4": ("real", [("0.1", "0.1"), ("3.4028235e38", "3.4028235e+38"), ("-1.5", "-1.5")]),
    "date": ("date", [("'2024-06-15'", "2024-06-15"), ("'0001-01-01'", "0001-01-01"),
                      ("'9999-12-31'", "9999-12-31")]),
    "timestamp": ("timestamp", [
        ("'2024-06-15 10:00:00.123456'", "2024-06-15T10:00:00.123456"),
        ("'0001-01-01 00:00:00'", "0001-01-01T00:00:00.000000"),
        ("'1969-12-31 23:59:59.999999'", "1969-12-31T23:59:59.999999")]),
    "timestamptz": ("timestamptz", [
        ("'2024-06-15 10:00:00.123456+02'", "2024-06-15T08:00:00.123456Z"),
        ("'9999-12-31 23:59:59.999999+00'", "9999-12-31T23:59:59.999999Z")]),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("how", ["named", "existing"])
@pytest.mark.parametrize("sql_type, cases", TEXTS.values(), ids=TEXTS)
def test_string_carries_a_floats_dates_or_time_stamps_text(bp, pg, bq, unique_name, method, how,
                                                          sql_type, cases):
    assert ("`STRING` carries a value's exact text, the same from both writers: an integer's "
            "digits, a float's shortest text that reads back as the same float" in
            prose("options.md"))
    assert ("A float, a date or a time stamp lands in a BigQuery `STRING` column as its text, the "
            "same from both writers" in prose("types.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int NOT NULL, v {sql_type}); INSERT INTO "
               f"{unique_name} VALUES " + ", ".join(
                   f"({i}, {v})" for i, (v, _) in enumerate(cases, 1)))
    options = {"type_overrides": {"v": "STRING"}}
    if how == "existing":
        bq.control("POST", "table", {"project": "standin-project", "dataset": "ds", "table": "t",
                                     "schema": {"fields": [
                                         {"name": "id", "type": "INTEGER", "mode": "NULLABLE"},
                                         {"name": "v", "type": "STRING", "mode": "NULLABLE"}]}})
        options = {}
    # Full, then incremental: the second run writes through a staging table cloned from the first.
    for mode in ({"mode": "full"}, {"mode": "incremental", "key": ["id"], "watermark": "id"}):
        bp.sync(bp.Postgres(pg.dsn()), bq_dest(bp, bq, method), "t", source_table=unique_name,
                retry_max_attempts=1, **mode, **options)
        t = bq_table(bq, "t")
        assert t["resource"]["schema"]["fields"][1]["type"] == "STRING"
        assert {i: r["v"] for i, r in by_id(t["rows"]).items()} == {
            i: text for i, (_, text) in enumerate(cases, 1)}


# (override of the decimal column v, the ClickHouse column it makes)
CLICKHOUSE = [
    ("NUMERIC(38, 20)", "Nullable(Decimal(38, 20))"),
    ("dec(38,20)", "Nullable(Decimal(38, 20))"),
    ("Fixed(38, 20)", "Nullable(Decimal(38, 20))"),
    ("Nullable(Decimal(38, 20))", "Nullable(Decimal(38, 20))"),
]


@pytest.mark.parametrize("kind", ["postgres", "mysql"])
@pytest.mark.parametrize("override, created", CLICKHOUSE, ids=[c[0] for c in CLICKHOUSE])
def test_clickhouse_decimal_names_carry_exact_values(bp, pg, mariadb, clickhouse, unique_name,
                                                     kind, override, created):
    assert ("as ClickHouse reads it: `decimal(38,6)` too, and its other names `NUMERIC(P, S)`, "
            "`DEC(P, S)` and `FIXED(P, S)`;" in prose("options.md"))
    src = source(bp, pg, mariadb, kind, unique_name)
    bp.sync(src, bp.ClickHouse(clickhouse.url), "named", source_table=unique_name,
            rename={"v": "w"}, type_overrides={"w": override, "e": "Nullable(Int64)"})
    columns = {c["name"]: c["type"] for c in clickhouse.table("named")["columns"]}
    assert (columns["w"], columns["e"]) == (created, "Nullable(Int64)")
    got = {int(r["id"]): D(r["w"]) for r in clickhouse.rows("named")}
    assert got == {i: D(v) for i, v in enumerate(VALUES)}


@pytest.mark.parametrize("kind", ["postgres", "mysql"])
@pytest.mark.parametrize("override", ["String", "Int64", "LowCardinality(String)"])
def test_clickhouse_inexact_names_on_a_decimal_are_refused(bp, pg, mariadb, clickhouse, unique_name,
                                                           kind, override):
    """Each would be sent the nearest double ('9007199254740992' for 9007199254740993)."""
    assert ("another type (`String`, `Int64`) on a decimal column is refused before anything is "
            "created" in prose("options.md"))
    src = source(bp, pg, mariadb, kind, unique_name)
    source_type = {"postgres": "PostgreSQL numeric(38, 20)", "mysql": "MySQL DECIMAL(38, 20)"}[kind]
    with pytest.raises(RuntimeError, match=re.escape(
            f"configuration error: type_overrides['w'] names {override} for column 'w', which "
            f"cannot hold every value of its source type {source_type}: name a Decimal(P, S) "
            f"(or Float64 for the nearest double)")):
        bp.sync(src, bp.ClickHouse(clickhouse.url), "inexact", source_table=unique_name,
                rename={"v": "w"}, type_overrides={"w": override})
    assert not any("CREATE" in (r["statement"] or "").upper() for r in clickhouse.requests())


def test_both_names_warn_that_the_destination_name_wins(bp, pg, clickhouse, unique_name, capfd):
    assert ("an entry may name the source column or its destination name (after `rename`), and "
            "where both are given the destination name's entry is used, with a warning"
            in prose("options.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int, a int); INSERT INTO {unique_name} VALUES (1, 7)")
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "both", source_table=unique_name,
            rename={"a": "z"}, type_overrides={"a": "String", "z": "Int64"})
    assert clickhouse.table("both")["columns"][1]["type"] == "Nullable(Int64)"
    assert [int(r["z"]) for r in clickhouse.rows("both")] == [7]
    assert ("type_overrides names column 'z' by its source name ('String') and by its destination "
            "name ('Int64'); the destination name's entry is used") in capfd.readouterr().err


@pytest.mark.parametrize("option", ["key", "order_by", "primary_key"])
def test_a_nullable_override_on_a_key_column_is_refused(bp, pg, clickhouse, unique_name, option):
    assert ("`Nullable(T)` creates a `Nullable(T)` column, refused for a `key`, `order_by` or "
            "`primary_key` column" in prose("options.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int, v int); INSERT INTO {unique_name} VALUES (1, 2)")
    with pytest.raises(RuntimeError, match=(
            f"configuration error: type_overrides makes column 'id' Nullable\\(Int64\\), but it is "
            f"in {option}, whose columns are created NOT NULL")):
        bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "keyed",
                source_table=unique_name, type_overrides={"id": "Nullable(Int64)"},
                **{option: ["id"]})
    assert "keyed" not in clickhouse.table_names()


# (text column, NOT NULL in the source, its type_overrides entry, the column ClickHouse holds)
LOW_CARDINALITY = [
    ("a", False, "LowCardinality(String)", "LowCardinality(Nullable(String))"),
    ("b", False, "LowCardinality(Nullable(String))", "LowCardinality(Nullable(String))"),
    ("c", False, "Nullable(LowCardinality(String))", "LowCardinality(Nullable(String))"),
    ("d", True, "Nullable(LowCardinality(String))", "LowCardinality(Nullable(String))"),
    ("e", True, "LowCardinality(String)", "LowCardinality(String)"),
]


def test_a_nullable_low_cardinality_is_created_in_the_form_clickhouse_takes(bp, pg, clickhouse,
                                                                           unique_name):
    """ClickHouse refuses Nullable(LowCardinality(String)) (code 43), in CREATE TABLE and in the
    ADD COLUMN of evolve_schema alike."""
    assert ("a `LowCardinality(T)` column that admits NULL is `LowCardinality(Nullable(T))`, the "
            "form ClickHouse takes (it refuses `Nullable(LowCardinality(T))`), whether the entry "
            "says `LowCardinality(T)` on a nullable column, `LowCardinality(Nullable(T))` or "
            "`Nullable(LowCardinality(T))`, and so is one `evolve_schema` adds."
            in prose("options.md"))
    columns = ", ".join(f"{c} text{' NOT NULL' if not_null else ''}"
                        for c, not_null, _, _ in LOW_CARDINALITY)
    pg.execute(f"CREATE TABLE {unique_name} (id int, {columns}); "
               f"INSERT INTO {unique_name} VALUES (1, 'x', 'y', 'z', 'w', 'v'), "
               f"(2, NULL, NULL, NULL, 'w', 'v'), (3, 'x', '', 'é', '', '')")
    overrides = {c: override for c, _, override, _ in LOW_CARDINALITY}
    run = lambda **kw: bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url),  # noqa: E731
                               "lc", source_table=unique_name, type_overrides=overrides, **kw)
    run()
    pg.execute(f"ALTER TABLE {unique_name} ADD COLUMN f text NOT NULL DEFAULT 'f', "
               f"ADD COLUMN g text; UPDATE {unique_name} SET g = 'g' WHERE id = 1")
    overrides.update(f="LowCardinality(String)", g="Nullable(LowCardinality(String))")
    run(evolve_schema=True)
    added = [r["statement"] for r in clickhouse.requests() if "ADD COLUMN" in r["statement"]]
    assert [s[s.index("ADD COLUMN"):] for s in added] == [
        "ADD COLUMN IF NOT EXISTS `f` LowCardinality(Nullable(String))",
        "ADD COLUMN IF NOT EXISTS `g` LowCardinality(Nullable(String))"]
    nullable_lc = "LowCardinality(Nullable(String))"
    assert {c["name"]: c["type"] for c in clickhouse.table("lc")["columns"]} == {
        "id": "Nullable(Int32)", **{c: created for c, _, _, created in LOW_CARDINALITY},
        "f": nullable_lc, "g": nullable_lc}
    assert sorted(tuple(r.values()) for r in clickhouse.rows("lc")) == [
        (1, "x", "y", "z", "w", "v", "f", "g"), (2, None, None, None, "w", "v", "f", None),
        (3, "x", "", "é", "", "", "f", None)]


def int_source(bp, pg, mariadb, kind, name, rows):
    """A PostgreSQL or MariaDB table `name` (id, v), both integers, holding `rows` (SQL)."""
    if kind == "postgres":
        pg.execute(f"CREATE TABLE {name} (id int, v int); INSERT INTO {name} VALUES {rows}")
        return bp.Postgres(pg.dsn())
    mariadb.sql(f"CREATE TABLE {name} (id INT, v INT)", database="test")
    mariadb.sql(f"INSERT INTO {name} VALUES {rows}", database="test")
    return bp.MySQL(mariadb.url)


@pytest.mark.parametrize("kind, declared, expression, given", [
    ("postgres", "Binary", "v + 1", "PostgreSQL int4"),
    ("postgres", "Int16", "v::int8", "PostgreSQL int8"),
    ("mysql", "Binary", "v + 1", "MySQL MYSQL_TYPE_LONGLONG"),
])
def test_a_declared_type_the_expression_does_not_give_is_refused(bp, pg, mariadb, clickhouse,
                                                                 unique_name, kind, declared,
                                                                 expression, given):
    assert ("a type the expression's values cannot be read as exactly (`Binary` for an `int4`, "
            "`Int16` for an `int8`) is refused at the start, before anything is created"
            in prose("options.md"))
    src = int_source(bp, pg, mariadb, kind, unique_name, "(1, 2)")
    with pytest.raises(RuntimeError, match=re.escape(
            f"configuration error: column_transforms['v'] = '{expression}' gives {given} "
            f"values, which column 'v' cannot take as {declared}: ")):
        bp.sync(src, bp.ClickHouse(clickhouse.url), "declared", source_table=unique_name,
                column_transforms={"v": expression}, column_transform_types={"v": declared})
    # Refused at the start: neither the destination nor a staging table was created.
    assert not any("CREATE" in (r["statement"] or "").upper() for r in clickhouse.requests())


@pytest.mark.parametrize("kind, declared, expression, column, lands", [
    # The engine's dump gives a 64-bit integer as its digits.
    ("postgres", "Int64", "v", "Int64", ["-2147483648", "2147483647"]),
    ("postgres", "Int32", "v::int2", "Int32", [-32768, 32767]),
    ("postgres", "Float64", "v::real", "Float64", [-32768.0, 32767.0]),
    ("postgres", "Float64", "v", "Float64", [-2147483648.0, 2147483647.0]),
    ("mysql", "Int64", "v", "Int64", ["-2147483648", "2147483647"]),
])
def test_a_declared_type_wider_than_the_expressions_takes_its_values(
        bp, pg, mariadb, clickhouse, unique_name, kind, declared, expression, column, lands):
    assert ("a wider one, which holds every value, is taken (`Int64` for an `int4`, `Float64` for "
            "a `real` or an `int4`)" in prose("options.md"))
    small = "(1, -32768), (2, 32767)" if "int2" in expression or "real" in expression else \
        "(1, -2147483648), (2, 2147483647)"
    src = int_source(bp, pg, mariadb, kind, unique_name, small)
    bp.sync(src, bp.ClickHouse(clickhouse.url), "declared", source_table=unique_name,
            column_transforms={"v": expression}, column_transform_types={"v": declared})
    assert {c["name"]: c["type"] for c in clickhouse.table("declared")["columns"]}["v"] == \
        f"Nullable({column})"
    assert [r["v"] for r in sorted(clickhouse.rows("declared"), key=lambda r: r["id"])] == lands


@pytest.mark.parametrize("given", ["Decimal(38, 9", "garbage", "Int64", "String",
                                   "Nullable(Decimal(38, 9))", "Decimal(40, 2)"])
@pytest.mark.parametrize("into", ["clickhouse", "insert_all", "storage_write"])
def test_numeric_as_decimal_takes_only_a_decimal(bp, pg, clickhouse, bq, unique_name, given, into):
    assert ("anything else (`\"String\"`, `\"Int64\"`, a misspelt `\"Decimal(38, 9\"`) is refused "
            "before anything is created, for either destination") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, v numeric); "
               f"INSERT INTO {unique_name} VALUES (1, 1.5)")
    target = bp.ClickHouse(clickhouse.url) if into == "clickhouse" else bq_dest(bp, bq, into)
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), target, "nad", source_table=unique_name,
                numeric_as_decimal=given, retry_max_attempts=1)
    assert str(err.value).endswith(
        f"configuration error: numeric_as_decimal '{given}' is not a decimal type the values can "
        f"be read as: give \"Decimal(P, S)\" with P from 1 to 38 and S from 0 to P (or another "
        f"spelling of it, such as \"Decimal128(S)\" or \"NUMERIC(P, S)\")")
    assert clickhouse.table_names() == [] and bq.control("GET", "tables") == []
