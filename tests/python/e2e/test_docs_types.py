"""docs/types.md against real transfers: every source type the page names is created in the test
PostgreSQL and MariaDB, in the BigQuery stand-in or declared for the HTTP stand-in, copied into
the ClickHouse and BigQuery stand-ins, and the column types those were given are compared with
the page; refused types must be refused. The page's statements on lost precision, NULLs, the
way around a refused type and the texts the HTTP sources read are run as written."""
import ast
import re

import pytest

from _docs_helpers import code, prose, sections
from test_bigquery_dest import PROJECT, dest as bq_dest, table as bq_table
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


def test_numeric_as_float_keeps_about_16_digits(bp, pg, clickhouse, unique_name):
    assert ("each is stored as the double nearest to it, so `12345678901234567.89` is stored as "
            "`12345678901234568`" in prose("types.md"))
    # Python's float() of the text is the nearest double; the last three took a unit in the last
    # place more or less when summed digit by digit.
    texts = ["12345678901234567.89", "1.9484683756711", "3.51885784111966",
             "99999999999999999999999999999.999999999"]
    pg.execute(f"CREATE TABLE {unique_name} (id int, n numeric); INSERT INTO {unique_name} VALUES "
               + ", ".join(f"({i}, {t})" for i, t in enumerate(texts)))
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "n", source_table=unique_name)
    got = {int(r["id"]): float(r["n"]) for r in clickhouse.rows("n")}
    assert got == {i: float(t) for i, t in enumerate(texts)}
    assert repr(got[0]) == "1.2345678901234568e+16"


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
    warning = ("1 decimal value(s) coerced to NULL (value exceeded the declared Decimal(P,S) "
               "precision, or was NaN/Infinity)")
    assert warning in capfd.readouterr().err
    assert warning.replace("1 ", "… ", 1) in prose("types.md")


@pytest.mark.parametrize("column, values", [
    ("date", ["'1899-12-31'", "'1900-01-01'", "'2299-12-31'", "'2300-01-01'"]),
    ("timestamp", ["'1899-12-31 23:59:59.999999'", "'1900-01-01 00:00:00'",
                   "'2299-12-31 23:59:59.999999'", "'2300-01-01 00:00:00'"]),
])
def test_dates_outside_the_range_become_null(bp, pg, clickhouse, unique_name, capfd, column,
                                             values):
    assert "outside 1900-01-01 to 2299-12-31" in prose("types.md")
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


def test_mysql_bigint_unsigned_above_int64_fails_a_bigquery_run(bp, mariadb, bq, unique_name):
    [row] = [r for r in PAGE["MySQL"] if spans(r[0]) == ["BIGINT UNSIGNED"]]
    assert row[4] == "into BigQuery, a value above 2^63−1 fails the run, naming the column"
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT, big BIGINT UNSIGNED)", database="test")
    mariadb.sql(f"INSERT INTO {unique_name} VALUES (1, 9223372036854775807), "
                f"(2, 9223372036854775808)", database="test")
    target = bp.BigQuery(PROJECT, dataset_id="ds", credentials_json=bq.credentials())
    with pytest.raises(RuntimeError, match=r"9223372036854775808 .*column 'big'"):
        bp.sync(bp.MySQL(mariadb.url), target, "big", source_table=unique_name)
    mariadb.sql(f"DELETE FROM {unique_name} WHERE id = 2", database="test")
    bp.sync(bp.MySQL(mariadb.url), target, "big", source_table=unique_name)
    assert [int(r["big"]) for r in bq_table(bq, "big")["rows"]] == [2**63 - 1]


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
    ("DATE", "1800-01-01", -62091),  # kept: no 1900-2299 rule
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
    ("TIMESTAMP", "1706695200000", AT_TEN * 1000),  # milliseconds read as seconds
    ("DATETIME", "2024-01-31T10:00:00", None),
    ("TIMESTAMP", "2300-01-01T00:00:00Z", 10413792000 * 10**6),
    # kept as given
    ("TIME", "25:99:99 or so", "25:99:99 or so"),
    ("JSON", "{not json", "{not json"),
    # BYTES
    ("BYTES", "aGVsbG8=", "\\x68656c6c6f"),
    ("BYTES", "aGVsbG8", None),
    # NUMERIC, held to 9 decimals before the Float64 column takes it
    ("NUMERIC", "1.0123456789", "1.012345679"),
    ("NUMERIC", "-0.0000000005", "-0.000000001"),
    ("NUMERIC", "9" * 29, "9" * 29 + ".000000000"),
    ("NUMERIC", "1" + "0" * 29, None),
    # an exponent, in a text or a number, however small
    ("NUMERIC", "1.5E2", "150.000000000"),
    ("NUMERIC", "1e-101", "0.000000000"),
    ("NUMERIC", 1e-101, "0.000000000"),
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
                 "Dates and times are stored as read: the 1900-01-01 to 2299-12-31 rule of the "
                 "table sources does not apply to them.",
                 "`DATE` reads `YYYY-MM-DD`; 8 digits as `YYYYMMDD`; 14 digits as "
                 "`YYYYMMDDhhmmss`, of which the time is not read; else whole seconds since "
                 "1970-01-01, the day they fall on.",
                 "`TIMESTAMP` and `DATETIME` read RFC 3339 with an offset "
                 "(`2024-01-31T10:00:00+02:00`, or `Z`; a blank may stand for the `T`), converted "
                 "to UTC; `YYYY-MM-DD HH:MM:SS` as UTC, without a fraction; 14 digits as "
                 "`YYYYMMDDhhmmss` in UTC; else whole seconds since the epoch. So 8 digits are a "
                 "count of seconds here, epoch milliseconds land some 54,000 years ahead, and a "
                 "time with a `T` but no offset is not read.",
                 "`BYTES` reads base64 (with `+` and `/`, padded with `=`) and stores the bytes "
                 "it encodes.",
                 "`NUMERIC` is read as `Decimal(38, 9)` before anything else: rounded to 9 "
                 "decimals (half away from zero), also when ClickHouse stores it as `Float64`, "
                 "and a value beyond 29 integer digits becomes NULL with the decimal warning.",
                 "An exponent reads the same in a number and in a text (`1.5E2` and `\"1.5E2\"` "
                 "are both 150), and a value below half of the ninth decimal rounds to 0 however "
                 "small (`1e-101` as `1e-10`).",
                 "`FLOAT` and `BIGNUMERIC` store the double nearest to the number read; a number "
                 "beyond the range of a double (`1e309`, `-1e309`) cannot be read."]:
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
            assert "1 decimal value(s) coerced to NULL" in err
        if declared == "FLOAT":
            assert "2 value(s) couldn't be parsed to their declared type and were set to NULL" in err
