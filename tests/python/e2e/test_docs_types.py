"""docs/types.md against real transfers: every source type the page names is created in the test
PostgreSQL and MariaDB, in the BigQuery stand-in or declared for the HTTP stand-in, copied into
the ClickHouse and BigQuery stand-ins, and the column types those were given are compared with
the page; refused types must be refused. The page's statements on lost precision, NULLs, the
way around a refused type, the time texts and the texts the HTTP sources read are run as
written."""
import ast
import datetime
import decimal
import re

import pytest

from _docs_helpers import code, prose, sections
from conftest import coerced_decimals
from test_bigquery_dest import PROJECT, days, dest as bq_dest, micros, table as bq_table
from test_bq_source import source as bq_source, table as bq_source_table

PAGE = sections("types.md")


def spans(cell):
    return re.findall(r"`([^`]*)`", cell)


def options(cell):
    """`name=value` code spans as keyword arguments."""
    out = {}
    for span in spans(cell):
        name, value = span.split("=", 1)
        out[name] = ast.literal_eval(value)
    return out


def rows(section):
    """(source types, sync options, ClickHouse type, BigQuery type) per row of a section."""
    out = []
    for r in PAGE[section]:
        ch = code(r[2]) or r[2]
        bq = code(r[3]) or r[3]
        out.append((spans(r[0]), options(r[1]), ch, bq))
    return out


def cases(section):
    """The mapped rows grouped by their options: [(options, [(type, ClickHouse, BigQuery)])]."""
    groups = {}
    for types, opts, ch, bq in rows(section):
        if ch == "refused":
            continue
        key = tuple(sorted(opts.items()))
        groups.setdefault(key, []).extend((t, ch, bq) for t in types)
    return [(dict(k), v) for k, v in groups.items()]


def refused(section):
    return [t for types, _, ch, _ in rows(section) if ch == "refused" for t in types]


def ids(groups):
    return [",".join(f"{k}={v}" for k, v in opts.items()) or "default" for opts, _ in groups]


def landed(bp, source, clickhouse, bq, name, n, **kw):
    """Copies the source into both stand-ins; the column types each gave columns c0..c<n-1>."""
    bp.sync(source, bp.ClickHouse(clickhouse.url), name, **kw)
    ch = {c["name"]: c["type"] for c in clickhouse.table(name)["columns"]}
    bp.sync(source, bq_dest(bp, bq, "insert_all"), name, **kw)
    fields = bq_table(bq, name)["resource"]["schema"]["fields"]
    big = {f["name"]: (f["type"], f.get("mode", "NULLABLE")) for f in fields}
    return [(ch[f"c{i}"], big[f"c{i}"]) for i in range(n)]


def expected(mapped):
    return [(f"Nullable({ch})", (bq, "NULLABLE")) for _, ch, bq in mapped]


PG_CASES = cases("PostgreSQL")


@pytest.mark.parametrize("opts, mapped", PG_CASES, ids=ids(PG_CASES))
def test_postgres_types(bp, pg, clickhouse, bq, unique_name, opts, mapped):
    cols = ", ".join(f"c{i} {t}" for i, (t, _, _) in enumerate(mapped))
    pg.execute(f"CREATE TABLE {unique_name} (id int, {cols}); "
               f"INSERT INTO {unique_name} (id) VALUES (1)")
    got = landed(bp, bp.Postgres(pg.dsn()), clickhouse, bq, "types", len(mapped),
                 source_table=unique_name, **opts)
    assert dict(zip([t for t, _, _ in mapped], got)) == \
        dict(zip([t for t, _, _ in mapped], expected(mapped)))


@pytest.mark.parametrize("sql_type", refused("PostgreSQL"))
def test_postgres_refused(bp, pg, clickhouse, unique_name, sql_type):
    pg.execute(f"CREATE TABLE {unique_name} (id int, c {sql_type})")
    with pytest.raises(RuntimeError, match=r"unsupported PostgreSQL type `[^`]+` for column `c`"):
        bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "t", source_table=unique_name)
    assert clickhouse.table_names() == []  # refused before anything is written


MY_CASES = cases("MySQL")


@pytest.mark.parametrize("opts, mapped", MY_CASES, ids=ids(MY_CASES))
def test_mysql_types(bp, mariadb, clickhouse, bq, unique_name, opts, mapped):
    cols = ", ".join(f"c{i} {t} NULL" for i, (t, _, _) in enumerate(mapped))
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT, {cols})", database="test")
    mariadb.sql(f"INSERT INTO {unique_name} (id) VALUES (1)", database="test")
    got = landed(bp, bp.MySQL(mariadb.url), clickhouse, bq, "types", len(mapped),
                 source_table=unique_name, **opts)
    assert dict(zip([t for t, _, _ in mapped], got)) == \
        dict(zip([t for t, _, _ in mapped], expected(mapped)))


@pytest.mark.parametrize("sql_type", refused("MySQL"))
def test_mysql_refused(bp, mariadb, clickhouse, unique_name, sql_type):
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT, c {sql_type})", database="test")
    with pytest.raises(RuntimeError, match=r"unsupported MySQL type `[^`]+` for column `c`"):
        bp.sync(bp.MySQL(mariadb.url), bp.ClickHouse(clickhouse.url), "t",
                source_table=unique_name)


BQ_CASES = cases("BigQuery")


@pytest.mark.parametrize("opts, mapped", BQ_CASES, ids=ids(BQ_CASES))
def test_bigquery_types(bp, bigquery, clickhouse, bq, unique_name, opts, mapped):
    fields = [{"name": "id", "type": "INT64"}] + \
        [{"name": f"c{i}", "type": t} for i, (t, _, _) in enumerate(mapped)]
    bq_source_table(bigquery, unique_name, fields, [{"id": "1"}])
    got = landed(bp, bq_source(bp, bigquery), clickhouse, bq, "types", len(mapped),
                 source_table=f"src.{unique_name}", **opts)
    assert dict(zip([t for t, _, _ in mapped], got)) == \
        dict(zip([t for t, _, _ in mapped], expected(mapped)))


@pytest.mark.parametrize("bq_type", refused("BigQuery"))
def test_bigquery_refused(bp, bigquery, clickhouse, unique_name, bq_type):
    bq_source_table(bigquery, unique_name, [{"name": "id", "type": "INT64"},
                                            {"name": "c", "type": bq_type}], [])
    with pytest.raises(RuntimeError, match=r"unsupported BigQuery type `[^`]+` for column `c`"):
        bp.sync(bq_source(bp, bigquery), bp.ClickHouse(clickhouse.url), "t",
                source_table=f"src.{unique_name}")


API_CASES = cases("HTTP APIs")


@pytest.mark.parametrize("opts, mapped", API_CASES, ids=ids(API_CASES))
def test_api_declared_types(bp, reporting, clickhouse, bq, opts, mapped):
    reporting.config(http={"records": [{"id": 1}]})
    columns = [(f"c{i}", t) for i, (t, _, _) in enumerate(mapped)]
    source = bp.HttpApi(reporting.url + "/records", columns, records_path="data",
                        from_date="2024-01-01", to_date="2024-01-01")
    got = landed(bp, source, clickhouse, bq, "types", len(mapped), **opts)
    assert dict(zip([t for t, _, _ in mapped], got)) == \
        dict(zip([t for t, _, _ in mapped], expected(mapped)))


def test_numeric_as_float_keeps_about_16_digits(bp, pg, clickhouse, unique_name, capfd):
    assert ("each is stored as the double nearest to it, so `12345678901234567.89` is stored as "
            "`12345678901234568`" in prose("types.md"))
    words = ("a PostgreSQL `numeric` beyond the range of a double (`1e400`) becomes NULL, with the "
             "warning \"… value(s) couldn't be parsed to their declared type and were set to "
             "NULL\"")
    assert words in prose("types.md")
    assert "An exact decimal read as `Float64` is the double nearest to it." in prose("README.md")
    # Python's float() of the text is the nearest double; the last three took a unit in the last
    # place more or less when summed digit by digit.
    texts = ["12345678901234567.89", "1.9484683756711", "3.51885784111966",
             "99999999999999999999999999999.999999999"]
    assert ("so such a column is nullable unless a list makes it NOT NULL, where the run fails "
            "saying the value is beyond the range of a double" in prose("types.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int, n numeric NOT NULL); INSERT INTO {unique_name} "
               "VALUES " + ", ".join(f"({i}, {t})" for i, t in enumerate(texts)))
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "n", source_table=unique_name)
    assert clickhouse.table("n")["columns"][1]["type"] == "Nullable(Float64)"
    got = {int(r["id"]): float(r["n"]) for r in clickhouse.rows("n")}
    assert got == {i: float(t) for i, t in enumerate(texts)}
    assert repr(got[0]) == "1.2345678901234568e+16"
    capfd.readouterr()
    pg.execute(f"INSERT INTO {unique_name} VALUES (9, 1e400), (10, -1e400), (11, 'Infinity')")
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "n", source_table=unique_name)
    got = {int(r["id"]): r["n"] for r in clickhouse.rows("n")}
    assert (got[9], got[10], float(got[11])) == (None, None, float("inf"))
    assert ("2 value(s) couldn't be parsed to their declared type and were set to NULL"
            in capfd.readouterr().err)


def test_numeric_as_decimal_is_exact_and_nulls_what_does_not_fit(bp, pg, clickhouse, unique_name,
                                                                 capfd):
    assert ("(`1.0000000005` lands as `1.000000001`, `-1.0000000005` as `-1.000000001`)"
            in prose("types.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int, n numeric); "
               f"INSERT INTO {unique_name} VALUES (1, 12345678901234567.89), (2, 1e30), "
               f"(3, 1.0000000005), (4, -1.0000000005)")
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "n", source_table=unique_name,
            numeric_as_decimal="Decimal(38, 9)")
    rows = {int(r["id"]): r["n"] for r in clickhouse.rows("n")}
    assert rows == {1: "12345678901234567.890000000", 2: None, 3: "1.000000001",
                    4: "-1.000000001"}
    warning = ("1 decimal value(s) coerced to NULL (value did not fit the destination's "
               "Decimal(38, 9), or was NaN/Infinity)")
    assert warning in capfd.readouterr().err
    assert warning.replace("1 ", "… ", 1) in prose("types.md")


@pytest.mark.parametrize("column, values", [
    ("date", ["'1899-12-31'", "'1900-01-01'", "'2299-12-31'", "'2300-01-01'"]),
    ("timestamp", ["'1899-12-31 23:59:59.999999'", "'1900-01-01 00:00:00'",
                   "'2299-12-31 23:59:59.999999'", "'2300-01-01 00:00:00'"]),
])
def test_dates_outside_the_range_become_null(bp, pg, clickhouse, unique_name, capfd, column,
                                             values):
    assert "Dates and time stamps outside the destination's window become NULL" in \
        prose("types.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, d {column} NOT NULL); INSERT INTO "
               f"{unique_name} VALUES " + ", ".join(f"({i}, {v})" for i, v in enumerate(values)))
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "d", source_table=unique_name)
    rows = {int(r["id"]): r["d"] for r in clickhouse.rows("d")}
    assert [rows[i] is None for i in range(4)] == [True, False, False, True]
    assert clickhouse.table("d")["columns"][1]["type"].startswith("Nullable(")
    err = capfd.readouterr().err
    assert "2 unrepresentable or out-of-range date/datetime value(s)" in err
    assert "… unrepresentable or out-of-range date/datetime value(s) … coerced to NULL" in prose("types.md")
    assert "coerced to NULL" in err


# Dates and time stamps at the edges of the two windows: (date, time stamp, kept by ClickHouse,
# kept by BigQuery).
WINDOW_EDGES = [
    ("0001-01-01", "0001-01-01 00:00:00", False, True),
    ("1899-12-31", "1899-12-31 23:59:59.999999", False, True),
    ("1900-01-01", "1900-01-01 00:00:00", True, True),
    ("2299-12-31", "2299-12-31 23:59:59.999999", True, True),
    ("2300-01-01", "2300-01-01 00:00:00", False, True),
    ("9999-12-31", "9999-12-31 23:59:59.999999", False, True),
]
WINDOW_NOTE = "years 1900–2299 into ClickHouse, 0001–9999 into BigQuery; others NULL"
WINDOW_NAMES = {"ClickHouse": "ClickHouse's 1900–2299 window like '9999-12-31'",
                "BigQuery": "BigQuery's 0001–9999 window like '10000-01-01'"}


def coerced_dates(err):
    """(count, window) of each date warning."""
    return [(int(n), w) for n, w in re.findall(
        r"(\d+) unrepresentable or out-of-range date/datetime value\(s\) \(zero-dates like "
        r"'0000-00-00', or years outside (.*?)\) coerced to NULL", err)]


def edge_source(bp, kind, pg, mariadb, bigquery, name):
    """A source of kind `kind` holding WINDOW_EDGES as rows 0.. (id, d, and a time stamp per
    column of the other names), PostgreSQL also one day on each side of BigQuery's window (rows
    90 and 91). Answers the source, sync options and the time stamp columns."""
    if kind == "PostgreSQL":
        pg.execute(f"CREATE TABLE {name} (id int, d date, ts timestamp, tz timestamptz)")
        pg.execute(f"INSERT INTO {name} SELECT id, d::date, t::timestamp, t::timestamp AT TIME "
                   f"ZONE 'UTC' FROM (VALUES " +
                   ", ".join(f"({i}, '{d}', '{t}')" for i, (d, t, _, _) in
                             enumerate(WINDOW_EDGES)) + ") v (id, d, t)")
        pg.execute(f"INSERT INTO {name} SELECT id, d, t, t AT TIME ZONE 'UTC' FROM (VALUES "
                   f"(90, DATE '0001-01-01' - 1, TIMESTAMP '0001-01-01' - INTERVAL '1 microsecond'),"
                   f" (91, DATE '9999-12-31' + 1, TIMESTAMP '9999-12-31 23:59:59.999999' + "
                   f"INTERVAL '1 microsecond')) v (id, d, t)")
        return bp.Postgres(pg.dsn()), {"source_table": name}, ["ts", "tz"]
    if kind == "MySQL":
        mariadb.sql(f"CREATE TABLE {name} (id INT, d DATE, ts DATETIME(6))", database="test")
        mariadb.sql(f"INSERT INTO {name} VALUES " + ", ".join(
            f"({i}, '{d}', '{t}')" for i, (d, t, _, _) in enumerate(WINDOW_EDGES)),
            database="test")
        return bp.MySQL(mariadb.url), {"source_table": name}, ["ts"]
    bq_source_table(bigquery, name, [{"name": "id", "type": "INT64"}, {"name": "d", "type": "DATE"},
                                     {"name": "ts", "type": "TIMESTAMP"},
                                     {"name": "dt", "type": "DATETIME"}],
                    [{"id": str(i), "d": d, "ts": t, "dt": t}
                     for i, (d, t, _, _) in enumerate(WINDOW_EDGES)])
    return bq_source(bp, bigquery), {"source_table": f"src.{name}"}, ["ts", "dt"]


def edge_value(date_text, time_text, column):
    if column == "d":
        return (datetime.date.fromisoformat(date_text) - datetime.date(1970, 1, 1)).days
    at = datetime.datetime.fromisoformat(time_text).replace(tzinfo=datetime.timezone.utc)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (at - epoch) // datetime.timedelta(microseconds=1)


@pytest.mark.parametrize("kind", ["PostgreSQL", "MySQL", "BigQuery"])
@pytest.mark.parametrize("into", ["ClickHouse", "insert_all", "storage_write"])
def test_dates_keep_to_the_destinations_window(bp, pg, mariadb, bq, clickhouse, unique_name, capfd,
                                               kind, into):
    text = prose("types.md")
    assert ("ClickHouse holds dates and time stamps from 1900-01-01 to 2299-12-31, BigQuery from "
            "0001-01-01 to 9999-12-31 23:59:59.999999 (`DATE`, `DATETIME` and `TIMESTAMP` "
            "alike): each source keeps to the window of the destination it copies into.") in text
    assert ("Dates and time stamps from every source, the HTTP sources included, keep to the "
            "destination's window, ClickHouse's 1900-01-01 to 2299-12-31 or BigQuery's 0001-01-01 "
            "to 9999-12-31: one outside it becomes NULL, "
            "counted in a warning.") in prose("README.md")
    assert ("which names that window: `9999-12-31`, the usual open end of a validity range, "
            "lands as it is in BigQuery and as NULL in ClickHouse, `1899-12-31` too.") in text
    date_rows = [r for r in PAGE[kind] if set(spans(r[0])) & {"date", "timestamp", "timestamptz",
                                                              "DATE", "DATETIME", "TIMESTAMP"}]
    assert date_rows and all(r[4].endswith(WINDOW_NOTE) for r in date_rows)

    source, kw, stamps = edge_source(bp, kind, pg, mariadb, bq, unique_name)
    window = "ClickHouse" if into == "ClickHouse" else "BigQuery"
    if into == "ClickHouse":
        bp.sync(source, bp.ClickHouse(clickhouse.url), "edges", **kw)
        got = {int(r["id"]): {c: None if v is None else int(v) for c, v in r.items()}
               for r in clickhouse.rows("edges")}
    else:
        bp.sync(source, bq_dest(bp, bq, into), "edges", **kw)
        got = {int(r["id"]): {c: None if v is None else days(v) if c == "d" else micros(v)
                              for c, v in r.items() if c != "id"}
               for r in bq_table(bq, "edges")["rows"]}
    dropped = 0
    for i, (d, t, clickhouse_keeps, bigquery_keeps) in enumerate(WINDOW_EDGES):
        kept = clickhouse_keeps if window == "ClickHouse" else bigquery_keeps
        for column in ["d"] + stamps:
            assert got[i][column] == (edge_value(d, t, column) if kept else None), (i, column)
            dropped += not kept
    if kind == "PostgreSQL":  # a day on each side of BigQuery's window: NULL in both
        assert all(got[i][c] is None for i in (90, 91) for c in ["d"] + stamps)
        dropped += 2 * (1 + len(stamps))
    warned = coerced_dates(capfd.readouterr().err)
    assert sum(n for n, _ in warned) == dropped
    assert {w for _, w in warned} <= {WINDOW_NAMES[window]}


def test_tinyint1_other_values_become_true_with_a_warning(bp, mariadb, clickhouse, unique_name,
                                                          capfd):
    assert "a value other than 0 and 1 becomes `true`, with a warning" in prose("types.md")
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT, b TINYINT(1))", database="test")
    mariadb.sql(f"INSERT INTO {unique_name} VALUES (1, 0), (2, 1), (3, 2)", database="test")
    bp.sync(bp.MySQL(mariadb.url), bp.ClickHouse(clickhouse.url), "b", source_table=unique_name)
    assert {int(r["id"]): r["b"] for r in clickhouse.rows("b")} == {1: False, 2: True, 3: True}
    assert "1 tinyint(1) value(s) outside {0, 1} were flattened" in capfd.readouterr().err


def test_a_refused_type_names_the_ways_around_it(bp, pg, clickhouse):
    example = re.search(r'`(source_query="[^`]*")`', prose("types.md")).group(1)
    pg.execute("DROP TABLE IF EXISTS public.t; CREATE TABLE public.t (id int, tags int[]); "
               "INSERT INTO public.t VALUES (1, '{1,2}')")
    src, ch = bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url)
    with pytest.raises(RuntimeError) as err:
        bp.sync(src, ch, "t", source_table="public.t")
    assert "for column `tags`" in str(err.value) and 'exclude=["tags"]' in str(err.value)
    assert bp.sync(src, ch, "t", source_table="public.t", exclude=["tags"]).rows_written == 1
    assert [c["name"] for c in clickhouse.table("t")["columns"]] == ["id"]
    bp.sync(src, ch, "t2", **options(f"`{example}`"))
    assert clickhouse.rows("t2") == [{"id": 1, "tags": "{1,2}"}]


def test_api_type_names_and_unreadable_values(bp, reporting, clickhouse, unique_name, capfd):
    assert "letter case and surrounding blanks do not matter" in prose("types.md")
    reporting.config(http={"records": [{"n": 1}, {"n": "abc"}]})
    url = reporting.url + "/records"
    bp.sync(bp.HttpApi(url, [("n", " int64 ")], records_path="data", from_date="2024-01-01"),
            bp.ClickHouse(clickhouse.url), unique_name)
    assert [c["type"] for c in clickhouse.table(unique_name)["columns"]] == ["Nullable(Int64)"]
    assert sorted(r["n"] is None for r in clickhouse.rows(unique_name)) == [False, True]
    assert "1 value(s) couldn't be parsed to their declared type and were set to NULL" in \
        capfd.readouterr().err
    with pytest.raises(RuntimeError, match="column 'n': unsupported declared BigQuery type 'INT'; "
                                           "expected one of "):
        bp.sync(bp.HttpApi(url, [("n", "int")], records_path="data", from_date="2024-01-01"),
                bp.ClickHouse(clickhouse.url), unique_name)


TENK = 253402300800  # 10000-01-01 00:00:00 UTC, in seconds
# An HTTP source's dates and times in each form it reads, at the edges of the two windows:
# (DATE text, DATETIME and TIMESTAMP text, the date and the time they stand for, kept by
# ClickHouse, kept by BigQuery).
HTTP_EDGES = [
    ("0001-01-01", "0001-01-01T00:00:00Z", "0001-01-01", "0001-01-01 00:00:00", False, True),
    ("18991231", "18991231235959", "1899-12-31", "1899-12-31 23:59:59", False, True),
    ("1900-01-01", "1900-01-01 00:00:00", "1900-01-01", "1900-01-01 00:00:00", True, True),
    ("22991231235959", "2299-12-31T23:59:59.999999Z", "2299-12-31", "2299-12-31 23:59:59.999999",
     True, True),
    ("10413792000", "10413792000", "2300-01-01", "2300-01-01 00:00:00", False, True),  # epoch
    ("9999-12-31", str(TENK - 1), "9999-12-31", "9999-12-31 23:59:59", False, True),
    (str(TENK), str(TENK), None, None, False, False),
]


@pytest.mark.parametrize("into", ["ClickHouse", "insert_all", "storage_write"])
def test_api_dates_keep_to_the_destinations_window(bp, reporting, clickhouse, bq, capfd, into):
    assert ("for the other types a text that cannot be read (a date or a time among them) is "
            "stored as NULL, with the warning \"… value(s) couldn't be parsed to their declared "
            "type and were set to NULL\", which counts them.") in prose("types.md")
    assert ("Dates and times keep to the destination's window as the table sources' do, whatever "
            "form they are read from: one outside it becomes NULL with the date warning, which "
            "names the window (into ClickHouse a placeholder such as `0001-01-01` or "
            "`9999-12-31`, or epoch seconds past the year 2299; into BigQuery epoch seconds past "
            "the year 9999).") in prose("types.md")
    assert ("Dates and time stamps from every source, the HTTP sources included, keep to the "
            "destination's window") in prose("README.md")
    date_rows = [r for r in PAGE["HTTP APIs"]
                 if set(spans(r[0])) & {"DATE", "DATETIME", "TIMESTAMP"}]
    assert len(date_rows) == 3 and all(r[4].endswith(WINDOW_NOTE) for r in date_rows)
    records = [{"id": i, "d": d, "dt": t, "ts": t} for i, (d, t, *_) in enumerate(HTTP_EDGES)]
    records.append({"id": 99, "d": "31/12/9999", "dt": "x", "ts": "not a time"})  # not read
    reporting.config(http={"records": records})
    source = bp.HttpApi(reporting.url + "/records", [("id", "INTEGER"), ("d", "DATE"),
                                                     ("dt", "DATETIME"), ("ts", "TIMESTAMP")],
                        records_path="data", from_date="2024-01-01")
    if into == "ClickHouse":
        bp.sync(source, bp.ClickHouse(clickhouse.url), "edges")
        got = {int(r["id"]): {c: None if v is None else int(v) for c, v in r.items() if c != "id"}
               for r in clickhouse.rows("edges")}
    else:
        bp.sync(source, bq_dest(bp, bq, into), "edges")
        got = {int(r["id"]): {c: None if v is None else days(v) if c == "d" else micros(v)
                              for c, v in r.items() if c != "id"}
               for r in bq_table(bq, "edges")["rows"]}
    dropped = 0
    for i, (_, _, day, at, clickhouse_keeps, bigquery_keeps) in enumerate(HTTP_EDGES):
        kept = clickhouse_keeps if into == "ClickHouse" else bigquery_keeps
        for column in ["d", "dt", "ts"]:
            assert got[i][column] == (edge_value(day, at, column) if kept else None), (i, column)
            dropped += not kept
    assert got[99] == {"d": None, "dt": None, "ts": None}
    err = capfd.readouterr().err
    assert "api read: 3 value(s) couldn't be parsed to their declared type" in err
    window = "ClickHouse" if into == "ClickHouse" else "BigQuery"
    assert coerced_dates(err) == [(dropped, WINDOW_NAMES[window])]


def test_mysql_bigint_unsigned_above_int64_fails_a_bigquery_run(bp, mariadb, bq, unique_name):
    [row] = [r for r in PAGE["MySQL"] if spans(r[0]) == ["BIGINT UNSIGNED"]]
    assert row[4] == ("into a BigQuery `INTEGER`, a value above 2^63−1 fails the run, naming the "
                      "column; a `NUMERIC`, `BIGNUMERIC` or `STRING` column "
                      '(`type_overrides={"c": "NUMERIC"}`) holds every value')
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT, c BIGINT UNSIGNED)", database="test")
    mariadb.sql(f"INSERT INTO {unique_name} VALUES (1, 9223372036854775807), "
                f"(2, 9223372036854775808)", database="test")
    target = bp.BigQuery(PROJECT, dataset_id="ds", credentials_json=bq.credentials())
    with pytest.raises(RuntimeError, match=r"9223372036854775808 .*column 'c'"):
        bp.sync(bp.MySQL(mariadb.url), target, "big", source_table=unique_name)
    bp.sync(bp.MySQL(mariadb.url), target, "wide", source_table=unique_name,
            **options(spans(row[4])[-1].join("``")))
    assert sorted(int(r["c"]) for r in bq_table(bq, "wide")["rows"]) == [2**63 - 1, 2**63]
    mariadb.sql(f"DELETE FROM {unique_name} WHERE id = 2", database="test")
    bp.sync(bp.MySQL(mariadb.url), target, "int", source_table=unique_name)
    assert [int(r["c"]) for r in bq_table(bq, "int")["rows"]] == [2**63 - 1]


# A PostgreSQL numeric and an HTTP source's decimals under each named type: (the bullet of
# types.md that says so, the column's named type or None for the default, the value, what lands
# in BigQuery).
WIDE = "12345678901234567.123456789012345678901234567890123456789"
ROUNDED_WHERE = [
    ("A decimal whose type no option names lands in a `FLOAT` column as its nearest double", None,
     WIDE, float(WIDE)),
    ("`NUMERIC` and `DECIMAL`, named or existing, and `numeric_as_decimal=\"Decimal(38, 9)\"` "
     "round at 9 decimals", "NUMERIC", WIDE, decimal.Decimal("12345678901234567.123456789")),
    ("a `(P, S)` rounds at S (`DECIMAL(20, 5)` at 5 decimals)", "DECIMAL(20, 5)", "1.234565",
     decimal.Decimal("1.23457")),
    ("`BIGNUMERIC` and `BIGDECIMAL` round only past 38 decimals", "BIGNUMERIC", WIDE,
     decimal.Decimal("12345678901234567.12345678901234567890123456789012345679")),
    ("`STRING` rounds nothing: it carries every digit the source has", "STRING", WIDE, WIDE),
]


@pytest.mark.parametrize("method", ["insert_all", "storage_write"])
def test_what_is_rounded_into_bigquery_and_where(bp, reporting, bq, pg, unique_name, method):
    text = prose("types.md")
    assert "What is rounded into BigQuery, and where (always half away from zero, and nowhere " \
           "else):" in text
    for said, _, _, _ in ROUNDED_WHERE:
        assert said in text, said
    assert ("An HTTP source's `NUMERIC` is rounded to 9 decimals before anything else (see below) "
            "and its `BIGNUMERIC` to 38, whatever column they land in" in text)
    pg.execute(f"CREATE TABLE {unique_name} (id int, " + ", ".join(
        f"c{i} numeric" for i in range(len(ROUNDED_WHERE))) + ") ; INSERT INTO "
        f"{unique_name} VALUES (1, " + ", ".join(v for _, _, v, _ in ROUNDED_WHERE) + ")")
    bp.sync(bp.Postgres(pg.dsn()), bq_dest(bp, bq, method), "rounded", source_table=unique_name,
            type_overrides={f"c{i}": named for i, (_, named, _, _) in enumerate(ROUNDED_WHERE)
                            if named})
    [row] = bq_table(bq, "rounded")["rows"]
    for i, (said, _, _, want) in enumerate(ROUNDED_WHERE):
        got = row[f"c{i}"]
        landed = got if isinstance(want, str) else type(want)(str(got))
        assert landed == want, said
    # An HTTP source's NUMERIC at 9 decimals, its BIGNUMERIC at 38, into their own types.
    reporting.config(http={"records": [{"n": WIDE, "b": WIDE}]})
    bp.sync(bp.HttpApi(reporting.url + "/records", [("n", "NUMERIC"), ("b", "BIGNUMERIC")],
                       records_path="data", from_date="2024-01-01", to_date="2024-01-01"),
            bq_dest(bp, bq, method), "http_rounded")
    [row] = bq_table(bq, "http_rounded")["rows"]
    assert (decimal.Decimal(str(row["n"])), decimal.Decimal(row["b"])) == (
        decimal.Decimal("12345678901234567.123456789"),
        decimal.Decimal("12345678901234567.12345678901234567890123456789012345679"))


# (rename, type_overrides, the destination column): the declared type holds under either name.
BIGNUMERIC_NAMES = [
    ({}, {}, "b"),
    ({"b": "amt"}, {}, "amt"),
    ({"b": "amt"}, {"amt": "BIGNUMERIC"}, "amt"),
    ({"b": "amt"}, {"b": "bignumeric"}, "amt"),
]


@pytest.mark.parametrize("method", ["insert_all", "storage_write"])
@pytest.mark.parametrize("rename, overrides, column", BIGNUMERIC_NAMES,
                         ids=["plain", "renamed", "override by new name", "override by old name"])
def test_http_bignumeric_bigquery_cannot_hold_is_null_and_counted(bp, reporting, bq, capfd,
                                                                  method, rename, overrides,
                                                                  column):
    assert ("one its declared type cannot hold (NaN, an infinity, a `NUMERIC` beyond 29 integer "
            "digits, a `BIGNUMERIC` beyond its range, such as `1e39`) becomes NULL with the "
            "decimal warning." in prose("types.md"))
    top = 5.7896044618658096e38
    given = {1: "NaN", 2: 1e39, 3: "1e300", 4: "-Infinity", 5: top, 6: -top, 7: "1e-30"}
    reporting.config(http={"records": [{"id": i, "b": b} for i, b in given.items()]})
    bp.sync(bp.HttpApi(reporting.url + "/records", [("id", "INTEGER"), ("b", "BIGNUMERIC")],
                       records_path="data", from_date="2024-01-01", to_date="2024-01-01"),
            bq_dest(bp, bq, method), "big", rename=rename, type_overrides=overrides,
            retry_max_attempts=1)
    table = bq_table(bq, "big")
    assert [(f["name"], f["type"]) for f in table["resource"]["schema"]["fields"]] == [
        ("id", "INTEGER"), (column, "BIGNUMERIC")]
    got = {int(r["id"]): r[column] for r in table["rows"]}
    # Every digit of the number read: the double's shortest text, moved to a plain decimal.
    assert {i: v and decimal.Decimal(v) for i, v in got.items()} == {
        1: None, 2: None, 3: None, 4: None, 5: decimal.Decimal(repr(top)),
        6: -decimal.Decimal(repr(top)), 7: decimal.Decimal("1e-30")}
    err = capfd.readouterr().err
    assert coerced_decimals(err) == 4
    assert "type_overrides names column" not in err


DAY = 19753  # 2024-01-31
AT_TEN = 1706695200 * 10**6  # 2024-01-31 10:00:00 UTC, in microseconds
API_TEXTS = [
    # DATE
    ("DATE", "2024-01-31", DAY),
    ("DATE", "20240131", DAY),
    ("DATE", "20240131235959", DAY),
    ("DATE", "1706695200", DAY),
    ("DATE", "-1", -1),
    ("DATE", "2024-01-31T10:00:00Z", None),
    ("DATE", "1800-01-01", None),  # outside ClickHouse's window
    # TIMESTAMP and DATETIME
    ("TIMESTAMP", "2024-01-31T12:00:00+02:00", AT_TEN),
    ("TIMESTAMP", "2024-01-31 12:00:00+02:00", AT_TEN),
    ("DATETIME", "2024-01-31T10:00:00Z", AT_TEN),
    ("TIMESTAMP", "2024-01-31 10:00:00", AT_TEN),
    ("DATETIME", "2024-01-31 12:00:00+02:00", AT_TEN),
    ("TIMESTAMP", "2024-01-31 10:00:00.5", None),
    ("TIMESTAMP", "20240131100000", AT_TEN),
    ("TIMESTAMP", "1706695200", AT_TEN),
    ("TIMESTAMP", "20240131", 20240131 * 10**6),  # seconds, 1970-08-23
    ("TIMESTAMP", "1706695200000", None),  # milliseconds read as seconds: past the window
    ("DATETIME", "2024-01-31T10:00:00", None),
    ("TIMESTAMP", "2300-01-01T00:00:00Z", None),
    # microseconds: finer digits cut; a leap second is the next minute's start
    ("TIMESTAMP", "2024-01-31T10:00:00.1234567Z", AT_TEN + 123456),
    ("TIMESTAMP", "2024-01-31T10:00:00.9999999Z", AT_TEN + 999999),
    ("TIMESTAMP", "2024-01-31T09:59:60Z", AT_TEN),
    ("DATETIME", "2024-01-31 09:59:60", AT_TEN),
    ("DATETIME", "20240131095960", AT_TEN),
    # kept as given
    ("TIME", "25:99:99 or so", "25:99:99 or so"),
    ("JSON", "{not json", "{not json"),
    # BYTES
    ("BYTES", "aGVsbG8=", "hello"),
    ("BYTES", "aGVsbG8", None),
    # NUMERIC, held to 9 decimals before the Float64 column takes the nearest double
    ("NUMERIC", "1.0123456789", 1.012345679),
    ("NUMERIC", "-0.0000000005", -0.000000001),
    ("NUMERIC", "9" * 29, float("9" * 29)),
    ("NUMERIC", "1" + "0" * 29, None),
    # an exponent, in a text or a number, however small
    ("NUMERIC", "1.5E2", 150.0),
    ("NUMERIC", "1e-101", 0.0),
    ("NUMERIC", 1e-101, 0.0),
    ("NUMERIC", "NaN", None),  # with the decimals
    ("NUMERIC", "abc", None),  # no number: not read
    ("NUMERIC", "12x", None),
    # FLOAT: the nearest double; none beyond the range
    ("FLOAT", "0.1", 0.1),
    ("FLOAT", "1e-400", 0.0),
    ("FLOAT", "1e309", None),
    ("FLOAT", "-1e309", None),
]


def test_api_number_beyond_a_double_is_read(bp, reporting, clickhouse):
    assert ("a number as its JSON text (one beyond the range of a double too, such as `1e400`)"
            in prose("types.md"))
    declared = [("s", "STRING"), ("j", "JSON"), ("i", "INTEGER"), ("f", "FLOAT"),
                ("n", "NUMERIC")]
    # A page no JSON writer here would make: served as written.
    page = ('{"data": [{"s": 1e400, "j": {"a": -1E+400}, "i": 1e400, "f": 1e400, "n": 1e400, '
            '"other": 1e400}], "next": ""}')
    reporting.fault({"match": "/records", "status": 200, "body": page,
                     "headers": {"Content-Type": "application/json"}})
    bp.sync(bp.HttpApi(reporting.url + "/records", declared, records_path="data",
                       from_date="2024-01-01"), bp.ClickHouse(clickhouse.url), "beyond")
    [row] = clickhouse.rows("beyond")
    assert row == {"s": "1e400", "j": '{"a":-1E+400}', "i": None, "f": None, "n": None}


def test_api_texts_read_as_the_page_says(bp, reporting, clickhouse, capfd):
    text = prose("types.md")
    for said in ["`STRING`, `JSON` and `TIME` keep the text as given, unchecked",
                 "`DATE` reads `YYYY-MM-DD`; 8 digits as `YYYYMMDD`; 14 digits as "
                 "`YYYYMMDDhhmmss`, of which the time is not read; else whole seconds since "
                 "1970-01-01, the day they fall on.",
                 "`TIMESTAMP` and `DATETIME` read RFC 3339 with an offset "
                 "(`2024-01-31T10:00:00+02:00`, or `Z`; a blank may stand for the `T`), converted "
                 "to UTC; `YYYY-MM-DD HH:MM:SS` as UTC, without a fraction; 14 digits as "
                 "`YYYYMMDDhhmmss` in UTC; else whole seconds since the epoch. So 8 digits are a "
                 "count of seconds here, epoch milliseconds land some 54,000 years ahead, and a "
                 "time with a `T` but no offset is not read. A fraction keeps its first six "
                 "digits (finer ones are cut, not rounded: `10:00:00.9999999Z` lands as "
                 "`10:00:00.999999`), and a leap second `:60` is read as the start of the next "
                 "minute.",
                 "`BYTES` reads base64 (with `+` and `/`, padded with `=`) and stores the bytes "
                 "it encodes.",
                 "`NUMERIC` is read as `Decimal(38, 9)` before anything else: rounded to 9 "
                 "decimals (half away from zero), also when ClickHouse stores it as `Float64`, "
                 "which then holds the double nearest to that rounded value",
                 "and a value beyond 29 integer digits becomes NULL with the decimal warning.",
                 "An exponent reads the same in a number and in a text (`1.5E2` and `\"1.5E2\"` "
                 "are both 150), and a value below half of the ninth decimal rounds to 0 however "
                 "small (`1e-101` as `1e-10`).",
                 "`FLOAT` stores the double nearest to the number read, and so does `BIGNUMERIC` "
                 "in a `Float64` column (into ClickHouse); a number beyond the range of a double "
                 "(`1e309`, `-1e309`) cannot be read. Into BigQuery's `BIGNUMERIC` a `BIGNUMERIC` "
                 "keeps every digit to 38 decimals."]:
        assert said in text
    assert 56000 < 1970 + 1706695200000 / (365.2425 * 86400) < 56100  # "some 54,000 years"
    url = reporting.url + "/records"
    for declared in sorted({t for t, _, _ in API_TEXTS}):
        cases = [(given, stored) for t, given, stored in API_TEXTS if t == declared]
        reporting.config(http={"records": [{"c": given} for given, _ in cases]})
        table = declared.lower()
        bp.sync(bp.HttpApi(url, [("c", declared)], records_path="data", from_date="2024-01-01"),
                bp.ClickHouse(clickhouse.url), table)
        # The stand-in shows some 64-bit values as digits in a text.
        got = [int(v) if isinstance(v, str) and re.fullmatch(r"-?\d+", v) else v
               for v in (r["c"] for r in clickhouse.rows(table))]
        assert len(got) == len(cases) and list(zip([g for g, _ in cases], got)) == cases
        err = capfd.readouterr().err
        if declared == "NUMERIC":
            assert "2 decimal value(s) coerced to NULL" in err
            assert "2 value(s) couldn't be parsed to their declared type and were set to NULL" in err
        # The values past ClickHouse's window, read but not kept.
        assert coerced_dates(err) == [(n, WINDOW_NAMES["ClickHouse"])
                                      for n in [{"DATE": 1, "TIMESTAMP": 2}.get(declared)] if n]
        if declared == "FLOAT":
            assert "2 value(s) couldn't be parsed to their declared type and were set to NULL" in err


# (the page's words, the values given, as they land): a JSON page with escapes and blanks
JSON_WORDS = ("an object or an array as its compact JSON text, written anew: the blanks between "
              "its tokens are dropped and escapes such as `\\u00e9` or `\\/` become the "
              "characters they stand for (`{\"a\": \"caf\\u00e9\"}` lands as "
              "`{\"a\":\"café\"}`), while quotes, backslashes and control characters stay "
              "escaped and numbers keep their digits (`2.50`, `1e5`).")
JSON_TEXTS = [
    ('{"a": "caf\\u00e9"}', '{"a":"café"}'),
    ('{ "b" : [1, 2.50, 1e5] , "q": "x\\"y\\\\z\\n\\u0001\\/" }',
     '{"b":[1,2.50,1e5],"q":"x\\"y\\\\z\\n\\u0001/"}'),
    ('[1.0e5, "\\ud83d\\ude00"]', '[1.0e5,"\U0001F600"]'),
    ('"caf\\u00e9"', "café"),
    ("1.50", "1.50"),
]


@pytest.mark.parametrize("declared", ["JSON", "STRING"])
def test_api_json_values_are_written_anew(bp, reporting, clickhouse, declared):
    assert JSON_WORDS in prose("types.md")
    body = '{"data": [' + ", ".join(f'{{"c": {given}}}' for given, _ in JSON_TEXTS) + "]}"
    reporting.config(http={"body": body})
    bp.sync(bp.HttpApi(reporting.url + "/records", [("c", declared)], records_path="data",
                       from_date="2024-01-01"), bp.ClickHouse(clickhouse.url), "j")
    assert [r["c"] for r in clickhouse.rows("j")] == [landed for _, landed in JSON_TEXTS]


# (section of the page, source type, the value given, as it lands)
TIME_TEXTS = [
    ("PostgreSQL", "time", "10:00:00", "10:00:00"),
    ("PostgreSQL", "time", "10:00:00.5", "10:00:00.500000"),
    ("PostgreSQL", "time", "24:00:00", "24:00:00"),
    ("MySQL", "TIME(6)", "10:00:00.000000", "10:00:00"),
    ("MySQL", "TIME(3)", "10:00:00.5", "10:00:00.500000"),
    ("MySQL", "TIME", "-838:59:59", "-838:59:59"),
    ("MySQL", "TIME", "838:59:59", "838:59:59"),
    ("BigQuery", "TIME", "10:00:00", "10:00:00"),
    ("BigQuery", "TIME", "10:00:00.5", "10:00:00.500000"),
]
TIME_NOTES = {
    "PostgreSQL": "`HH:MM:SS`, then six fraction digits unless the fraction is zero: "
                  "`10:00:00.5` lands as `10:00:00.500000`",
    "MySQL": "as PostgreSQL's `time`, so `TIME(6)`'s `10:00:00.000000` lands as `10:00:00`; hours "
             "past 23 and negative times are kept (`-838:59:59`)",
    "BigQuery": "as PostgreSQL's `time`",
}


@pytest.mark.parametrize("section", sorted(TIME_NOTES))
def test_time_texts(bp, clickhouse, unique_name, request, section):
    [notes] = [r[4] for r in PAGE[section] if spans(r[0]) in (["time"], ["TIME"])]
    assert notes == TIME_NOTES[section]
    cases = [(t, given, landed) for s, t, given, landed in TIME_TEXTS if s == section]
    cols = [f"c{i}" for i in range(len(cases))]
    defs = ", ".join(f"{c} {t}" for c, (t, _, _) in zip(cols, cases))
    values = ", ".join(f"'{given}'" for _, given, _ in cases)
    if section == "PostgreSQL":
        pg = request.getfixturevalue("pg")
        pg.execute(f"CREATE TABLE {unique_name} ({defs}); INSERT INTO {unique_name} "
                   f"VALUES ({values})")
        source, table = bp.Postgres(pg.dsn()), unique_name
    elif section == "MySQL":
        mariadb = request.getfixturevalue("mariadb")
        mariadb.sql(f"CREATE TABLE {unique_name} ({defs})", database="test")
        mariadb.sql(f"INSERT INTO {unique_name} VALUES ({values})", database="test")
        source, table = bp.MySQL(mariadb.url), unique_name
    else:
        bigquery = request.getfixturevalue("bigquery")
        bq_source_table(bigquery, unique_name,
                        [{"name": c, "type": t} for c, (t, _, _) in zip(cols, cases)],
                        [dict(zip(cols, (given for _, given, _ in cases)))])
        source, table = bq_source(bp, bigquery), f"src.{unique_name}"
    bp.sync(source, bp.ClickHouse(clickhouse.url), "tm", source_table=table)
    [row] = clickhouse.rows("tm")
    assert [row[c] for c in cols] == [landed for _, _, landed in cases]
