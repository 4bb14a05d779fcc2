"""HTTP reporting sources -> ClickHouse end to end through `import brindlepot`: the generic JSON and
CSV endpoint, the AppsFlyer report and the CleverTap export, in full, incremental and append
mode, with paging, retries and their failures."""
import datetime
import decimal
import json

import pytest

from _docs_helpers import prose
from _module_helpers import run_python
from conftest import coerced_decimals, dest, warn_lines

COLUMNS = [("id", "INT64"), ("name", "STRING", "user.name"), ("amount", "NUMERIC"),
           ("ok", "BOOL"), ("ts", "TIMESTAMP"), ("note", "STRING")]


def records(n, first=0):
    return [{"id": i, "user": {"name": f"u{i}"}, "amount": f"{i}.125", "ok": i % 2 == 0,
             "ts": f"2024-01-0{1 + i % 9}T10:00:00+02:00", "note": None if i % 3 == 0 else f"n{i}"}
            for i in range(first, first + n)]


def sync_bounded(source, reporting, clickhouse, table, timeout=60):
    """Runs one sync of `source` (Python text over `bp` and `url`, the stand-in's address) in a
    fresh interpreter and answers its error text, or "ok": a read that never ends fails the test
    at the time-out instead of hanging the suite."""
    code = f"""
import brindlepot as bp
url = {reporting.url!r}
src = {source}
try:
    bp.sync(src, bp.ClickHouse({clickhouse.url!r}, database="default"), {table!r})
    print("ok")
except RuntimeError as e:
    print(e)
"""
    done = run_python(code, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def generic(bp, reporting, **kw):
    kw.setdefault("records_path", "data")
    kw.setdefault("next_cursor_path", "next")
    kw.setdefault("cursor_param", "cursor")
    return bp.HttpApi(reporting.url + "/records?from={from}&to={to}", COLUMNS,
                      headers={"X-Api-Key": "secret-key"}, **kw)


def test_generic_json_full_pages_and_types(bp, reporting, clickhouse, unique_name):
    reporting.config(http={"records": records(7), "page_size": 3})
    res = bp.sync(generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-31"),
                  dest(bp, clickhouse), unique_name)
    assert (res.rows_read, res.rows_written, res.new_watermark) == (7, 7, None)
    rows = sorted(clickhouse.rows(unique_name), key=lambda r: int(r["id"]))
    assert [r["name"] for r in rows] == [f"u{i}" for i in range(7)]
    assert rows[1]["amount"] == 1.125 and rows[1]["ok"] is False and rows[2]["ok"] is True
    # 2024-01-02T10:00:00+02:00 is 08:00 UTC, in microseconds.
    expected = datetime.datetime(2024, 1, 2, 8, tzinfo=datetime.timezone.utc).timestamp() * 10**6
    assert int(rows[1]["ts"]) == int(expected)
    assert rows[0]["note"] is None and rows[1]["note"] == "n1"
    reqs = reporting.requests()
    assert [r["url"] for r in reqs] == [
        "/records?from=2024-01-01&to=2024-01-31",
        "/records?from=2024-01-01&to=2024-01-31&cursor=page-1",
        "/records?from=2024-01-01&to=2024-01-31&cursor=page-2"]
    assert all(r["headers"]["x-api-key"] == "secret-key" for r in reqs)
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


# NUMERIC is read as Decimal(38, 9): digits past the scale are rounded off before they can overflow
# 128 bits, so only a value that does not fit once rounded is NULL and counted; the Float64 column
# holds the double nearest to what was read. (amount, what was read; None: NULL)
WIDE_AMOUNTS = [
    ("180000000000000000000000000.12345678850000000000001", "180000000000000000000000000.123456789"),
    ("-0.1234567890123456789012345678901234567890123", "-0.123456789"),
    ("99999999999999999999999999999.9999999995", None),
]


def test_wide_numerics_land_rounded_to_the_decimal_scale(bp, reporting, clickhouse, unique_name,
                                                         capfd):
    recs = records(len(WIDE_AMOUNTS))
    for rec, (amount, _) in zip(recs, WIDE_AMOUNTS):
        rec["amount"] = amount
    reporting.config(http={"records": recs, "page_size": 10})
    bp.sync(generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-31"),
            dest(bp, clickhouse), unique_name)
    assert {int(r["id"]): r["amount"] for r in clickhouse.rows(unique_name)} == \
        {i: want and float(want) for i, (_, want) in enumerate(WIDE_AMOUNTS)}
    assert coerced_decimals(capfd.readouterr().err) == 1


# An HTTP NUMERIC in a Float64 (or FLOAT) column: the double nearest to the value NUMERIC holds,
# rounded to 9 decimals first, computed by the engine. ClickHouse's own conversion of a decimal is
# not always the nearest: 12345678.123456789 would land as 12345678.123456787.
NUMERIC_DOUBLES = ["12345678.123456789", "98765432.987654321", "1.0000000005", "-1.00000000049",
                   "1e-101", "12345678901234567890123456789.9999999994",
                   "123456789012345678901234567890", "NaN"]


def numeric_double(text):
    """The double of the NUMERIC value of `text` (None where NUMERIC cannot hold it), computed
    with Python's decimals."""
    value = decimal.Decimal(text)
    if not value.is_finite():
        return None
    held = value.quantize(decimal.Decimal("1e-9"), rounding=decimal.ROUND_HALF_UP,
                          context=decimal.Context(prec=100))
    return float(held) if abs(held) < decimal.Decimal(10) ** 29 else None


@pytest.mark.parametrize("into", ["ClickHouse", "existing Float64", "Float64 override",
                                  "insert_all", "storage_write"])
def test_numeric_lands_in_a_double_as_the_nearest_to_its_nine_decimals(
        bp, reporting, clickhouse, bq, unique_name, capfd, into):
    text = prose("types.md")
    assert ("rounded to 9 decimals (half away from zero), also when ClickHouse stores it as "
            "`Float64`, which then holds the double nearest to that rounded value "
            "(`12345678.123456789` lands as `12345678.12345679`, which the engine computes itself)"
            in text)
    reporting.config(http={"records": [{"id": i, "v": v} for i, v in enumerate(NUMERIC_DOUBLES)],
                           "page_size": 100})
    src = bp.HttpApi(reporting.url + "/records", [("id", "INTEGER"), ("v", "NUMERIC")],
                     records_path="data", from_date="2024-01-01", to_date="2024-01-31")
    capfd.readouterr()
    if into in ("insert_all", "storage_write"):
        from test_bigquery_dest import by_id, dest as bq_dest, table as bq_table
        bp.sync(src, bq_dest(bp, bq, into), unique_name, type_overrides={"v": "FLOAT"},
                retry_max_attempts=1)
        got = {i: r["v"] for i, r in by_id(bq_table(bq, unique_name)["rows"]).items()}
        got = {i: None if v is None else float(v) for i, v in got.items()}
    else:
        if into == "existing Float64":
            clickhouse.execute(f"CREATE TABLE `default`.`{unique_name}` (id Nullable(Int64), "
                               f"v Nullable(Float64)) ENGINE = MergeTree ORDER BY tuple()")
        options = {"type_overrides": {"v": "Float64"}} if into == "Float64 override" else {}
        bp.sync(src, dest(bp, clickhouse), unique_name, **options)
        assert clickhouse.table(unique_name)["columns"][1]["type"] == "Nullable(Float64)"
        got = {int(r["id"]): r["v"] for r in clickhouse.rows(unique_name)}
    assert got == {i: numeric_double(v) for i, v in enumerate(NUMERIC_DOUBLES)}
    assert got[0] == 12345678.12345679
    assert coerced_decimals(capfd.readouterr().err) == 2


def test_full_refresh_that_shrinks_the_table_warns(bp, reporting, clickhouse, unique_name, capfd):
    src = generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-31")
    shrink = (f"full-refresh will REPLACE '{unique_name}' (7 row(s)) with only 3 row(s) from window "
              f"[2024-01-01, 2024-01-31] \u2014 the destination will SHRINK. If you meant to "
              f"append/upsert rather than replace, use mode=\"incremental\" with key=.")
    for count, warned in [(7, False), (7, False), (3, True)]:
        reporting.config(http={"records": records(count), "page_size": 10})
        capfd.readouterr()
        assert bp.sync(src, dest(bp, clickhouse), unique_name).rows_written == count
        assert (shrink in capfd.readouterr().err) == warned
    assert len(clickhouse.rows(unique_name)) == 3


def test_exclude_not_null_and_paths_names_no_declared_column_has_are_warnings(
        bp, reporting, clickhouse, unique_name, capfd):
    assert ("`{name: path}` for columns declared without one; a name that is no declared column "
            "is a warning") in prose("options.md")
    reporting.config(http={"records": records(2), "page_size": 10})
    capfd.readouterr()
    src = generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-31",
                  paths={"nmae": "user.name", "id": "id"})
    res = bp.sync(src, dest(bp, clickhouse), unique_name, exclude=["nmae"], not_null=["nmae"])
    assert res.rows_written == 2
    err = capfd.readouterr().err
    for warning in [
        "exclude 'nmae' is not a column of the source (its columns: id, name, amount, ok, ts, "
        "note); it leaves nothing out",
        "not_null 'nmae' is not a column of the source (its columns, as the destination names "
        "them: id, name, amount, ok, ts, note); it makes nothing NOT NULL",
        "paths 'nmae' is not a declared column (its columns: id, name, amount, ok, ts, note); it "
        "changes nothing",
    ]:
        assert len(warn_lines(err, warning)) == 1, err
    assert not warn_lines(err, "paths 'id'"), err


def test_archive_with_an_http_source_is_a_warning_at_the_start(bp, reporting, clickhouse,
                                                               unique_name, capfd):
    assert ("an HTTP source is never archived, so with one the run says so in a warning at its "
            "start and writes nothing to S3") in prose("options.md")
    assert ("an optional Parquet archive of every batch read from a table source (PostgreSQL, "
            "MySQL, BigQuery)") in prose("../README.md")
    # Nothing listens at the archive's endpoint: an HTTP read never writes there.
    archive = bp.S3Archive("archive", endpoint="http://127.0.0.1:1", access_key_id="k",
                           secret_access_key="s")
    reporting.config(http={"records": records(2), "page_size": 10})
    capfd.readouterr()
    res = bp.sync(generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-31"),
                  bp.ClickHouse(clickhouse.url, archive=archive), unique_name)
    assert res.rows_written == 2
    lines = capfd.readouterr().err.splitlines()
    warned = [i for i, line in enumerate(lines) if "WARN" in line and (
        "archive is unused: HTTP sources are never archived (only PostgreSQL, MySQL and BigQuery "
        "reads are), so this http run writes nothing to the archive") in line]
    read = next(i for i, line in enumerate(lines) if "API transfer into" in line)
    assert len(warned) == 1 and warned[0] < read, lines


@pytest.mark.parametrize("cursor,requests", [("number", 3), ("repeat", 3), ("none", 1)])
def test_generic_cursor_kinds(bp, reporting, clickhouse, unique_name, cursor, requests):
    reporting.config(http={"records": records(7), "page_size": 3, "cursor": cursor})
    res = bp.sync(generic(bp, reporting, from_date="2024-01-01"), dest(bp, clickhouse),
                  unique_name)
    assert res.rows_written == (7 if requests == 3 else 3)
    assert len(reporting.requests()) == requests


GENERIC_IDS = ('bp.HttpApi(url + "/records?from={from}&to={to}", [("id", "INT64")], '
               'records_path="data", next_cursor_path="next", cursor_param="cursor", '
               'from_date="2024-01-01")')


def test_generic_cursor_coming_back_fails(reporting, clickhouse, unique_name):
    # Cursors page-1, page-2, page-1: the endpoint pages in a circle, which would never end.
    reporting.config(http={"records": records(7), "page_size": 3, "cursor": "circle"})
    assert sync_bounded(GENERIC_IDS, reporting, clickhouse, unique_name).endswith(
        ": HTTP paging: the cursor 'page-1' came back after 3 pages were read; the endpoint "
        "pages in a circle")
    assert len(reporting.requests()) == 3
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


def test_generic_csv_is_one_request(bp, reporting, clickhouse, unique_name):
    reporting.config(http={"csv": "id,name\n1,a\n2,\n\n"})
    src = bp.HttpApi(reporting.url + "/records.csv", [("id", "INTEGER"), ("name", "STRING")],
                     format="csv", next_cursor_path="next", cursor_param="cursor",
                     from_date="2024-01-01")
    res = bp.sync(src, dest(bp, clickhouse), unique_name)
    assert res.rows_written == 2
    assert sorted((r["id"], r["name"]) for r in clickhouse.rows(unique_name)) == [
        ("1", "a"), ("2", "")]
    assert len(reporting.requests()) == 1


def csv_source(bp, reporting, kind, body):
    """The generic CSV endpoint or the AppsFlyer report, answering `body`."""
    cols = [("id", "INTEGER"), ("name", "STRING"), ("note", "STRING")]
    if kind == "HTTP":
        reporting.config(http={"csv": body})
        return bp.HttpApi(reporting.url + "/records.csv", cols, format="csv",
                          from_date="2024-01-01")
    reporting.config(appsflyer={"reports": {"com.app/installs_report": body}})
    return bp.AppsFlyer("af-token", "com.app", "installs_report", cols, base_url=reporting.url,
                        from_date="2024-01-01")


@pytest.mark.parametrize("kind", ["HTTP", "AppsFlyer"])
def test_csv_records_of_the_wrong_length_warn_and_a_header_twice_fails(
        bp, reporting, clickhouse, unique_name, capfd, kind):
    for said in [
            "a CSV record with more or fewer fields than the header reads NULL for a field it "
            "lacks and leaves out those past the header's, and the run warns once, with how many "
            "such records there were and the first one's number (the header being record 1); a "
            "header row that has a column's header twice fails the run, naming the header and the "
            "column",
            "records of the wrong length and a header twice are handled as for `HttpApi`'s CSV"]:
        assert said in prose("options.md")
    capfd.readouterr()
    src = csv_source(bp, reporting, kind, "id,name,note\n1,a,x\n\n2\n3,c,,extra\n4,d,y\n5\n")
    assert bp.sync(src, dest(bp, clickhouse), unique_name).rows_written == 5
    assert sorted((r["id"], r["name"], r["note"]) for r in clickhouse.rows(unique_name)) == [
        ("1", "a", "x"), ("2", None, None), ("3", "c", ""), ("4", "d", "y"), ("5", None, None)]
    assert len(warn_lines(capfd.readouterr().err, (
        f"{kind} CSV: 3 record(s) have more or fewer fields than the header's 3 (the first is "
        "record 3 of the body, counting the header as record 1); a field they lack is read as "
        "NULL, and one past the header's is left out"))) == 1

    # Ids 100 and 200, or 1 and 2: the run does not guess, and the table it would replace stays.
    src = csv_source(bp, reporting, kind, "id,name,id\n1,a,100\n2,b,200\n")
    with pytest.raises(RuntimeError, match=(
            f": {kind} CSV header has 'id' as field 1 and field 3; declared column 'id' reads it "
            "and cannot tell which is meant$")):
        bp.sync(src, dest(bp, clickhouse), unique_name)
    assert sorted(int(r["id"]) for r in clickhouse.rows(unique_name)) == [1, 2, 3, 4, 5]
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


RECORDS_SAID = (
    "each record must be a JSON object: anything else in its place (a number, a string, `null` "
    "in the array) fails the run, naming `records_path` and the record's place in the page; a "
    "`null` or an empty array there is a page of no records, and so is an answer without the "
    "path, with a warning (once per run) that names the request and the answer's top-level members")


def keyed(bp, reporting, **kw):
    """The generic endpoint with a key in its query, which no message may show."""
    return bp.HttpApi(reporting.url + "/records?key=secret-key&from={from}&to={to}",
                      [("id", "INT64"), ("name", "STRING", "user.name")],
                      from_date="2024-01-01", to_date="2024-01-31", **kw)


# (records_path, the answer, the error after the transfer's label)
NOT_RECORDS = [
    ("data", {"records": [1, "x", None]},
     "HTTP JSON records: record 1 at records_path 'data' is a number, not a JSON object (page 1 "
     "of GET {url}/records, byte offset 9, in data[0])"),
    ("data", {"body": '{"data": [{"id": 7}, null]}'},
     "HTTP JSON records: record 2 at records_path 'data' is null, not a JSON object (page 1 of "
     "GET {url}/records, byte offset 21, in data[1])"),
    ("data", {"body": '{"data": "oops"}'},
     "HTTP JSON records: record 1 at records_path 'data' is a string, not a JSON object (page 1 "
     "of GET {url}/records, byte offset 9, in data)"),
    (None, {"body": '[{"id": 7}, [8]]'},
     "HTTP JSON records: record 2 of the answer itself (no records_path) is an array, not a JSON "
     "object (page 1 of GET {url}/records, byte offset 12, in [1])"),
]


@pytest.mark.parametrize("records_path,answer,error", NOT_RECORDS)
def test_records_that_are_not_objects_fail_the_run(bp, reporting, clickhouse, unique_name,
                                                   records_path, answer, error):
    assert RECORDS_SAID in prose("options.md")
    reporting.config(http={"records": records(2), "page_size": 10})
    bp.sync(keyed(bp, reporting, records_path="data", next_cursor_path="next",
                  cursor_param="cursor"), dest(bp, clickhouse), unique_name)
    reporting.config(http={**answer, "page_size": 10})
    with pytest.raises(RuntimeError) as e:
        bp.sync(keyed(bp, reporting, records_path=records_path), dest(bp, clickhouse),
                unique_name)
    assert str(e.value) == f"http -> {unique_name}: " + error.format(url=reporting.url)
    # The table the full run would have replaced keeps its rows.
    assert sorted(int(r["id"]) for r in clickhouse.rows(unique_name)) == [0, 1]
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


def test_an_answer_that_is_one_object_is_one_record(bp, reporting, clickhouse, unique_name):
    reporting.config(http={"body": '{"id": 7, "user": {"name": "u7"}}'})
    assert bp.sync(keyed(bp, reporting), dest(bp, clickhouse), unique_name).rows_written == 1
    assert [(r["id"], r["name"]) for r in clickhouse.rows(unique_name)] == [("7", "u7")]


# (records_path, the answer's config, rows, the warning; None: none)
WITHOUT_RECORDS = [
    ("data", {"body": '{"error": {"code": 429, "message": "quota exceeded"}}'}, 0,
     "records_path 'data' is not in the answer of GET {url}/records (page 1; its members: "
     "error); read as 0 records"),
    # Misspelt: every page lacks it, and the run says so once.
    ("dat", {"records": records(7), "page_size": 3}, 0,
     "records_path 'dat' is not in the answer of GET {url}/records (page 1; its members: data, "
     "next); read as 0 records"),
    ("data", {"body": '{"data": null}'}, 0, None),
    ("data", {"body": '{"data": []}'}, 0, None),
    ("data", {"records": records(7), "page_size": 3}, 7, None),
]


@pytest.mark.parametrize("records_path,answer,rows,warning", WITHOUT_RECORDS)
def test_an_answer_without_its_records_path_is_a_warning(bp, reporting, clickhouse, unique_name,
                                                         capfd, records_path, answer, rows,
                                                         warning):
    assert RECORDS_SAID in prose("options.md")
    reporting.config(http=answer)
    capfd.readouterr()
    res = bp.sync(keyed(bp, reporting, records_path=records_path, next_cursor_path="next",
                        cursor_param="cursor"), dest(bp, clickhouse), unique_name)
    assert res.rows_written == rows
    err = capfd.readouterr().err
    said = warn_lines(err, "is not in the answer of")
    assert said == [] if warning is None else \
        len(said) == 1 and said[0].endswith(warning.format(url=reporting.url)), err
    assert "secret-key" not in err


def test_incremental_and_append_windows(bp, reporting, clickhouse, unique_name):
    reporting.config(http={"records": records(4), "page_size": 10})
    src = generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-10", lookback_days=2)
    first = bp.sync(src, dest(bp, clickhouse), unique_name, mode="incremental", watermark="ts",
                  key=["id"])
    assert first.new_watermark == "2024-01-10"
    assert first.rows_written == 4
    # The stored window end, moved back by the lookback, starts the next window.
    again = bp.sync(src, dest(bp, clickhouse), unique_name, mode="incremental", watermark="ts",
                  key=["id"])
    assert again.new_watermark == "2024-01-10"
    assert reporting.requests()[-1]["url"].startswith("/records?from=2024-01-08&to=2024-01-10")

    later = generic(bp, reporting, from_date="2024-01-01", to_date="2024-01-20")
    kept = bp.sync(later, dest(bp, clickhouse), unique_name, mode="append", watermark="ts",
                   advance_watermark=False)
    assert kept.new_watermark == "2024-01-20"
    assert reporting.requests()[-1]["url"].startswith("/records?from=2024-01-10&to=2024-01-20")
    appended = bp.sync(later, dest(bp, clickhouse), unique_name, mode="append", watermark="ts")
    assert appended.new_watermark == "2024-01-20"
    assert reporting.requests()[-1]["url"].startswith("/records?from=2024-01-10&to=2024-01-20")
    # Append inserts directly: no staging table was made, and every run's rows are there.
    assert len(clickhouse.rows(unique_name)) == 16
    last = bp.sync(later, dest(bp, clickhouse), unique_name, mode="append", watermark="ts")
    assert reporting.requests()[-1]["url"].startswith("/records?from=2024-01-20&to=2024-01-20")
    assert last.rows_written == 4


def test_generic_failures(bp, reporting, clickhouse, unique_name):
    # A later page that does not parse fails the run, and no page reaches the destination.
    reporting.config(http={"records": records(5), "page_size": 2})
    reporting.fault({"match": "/records", "skip": 1, "status": 200, "body": "{\"data\": [{\"id\": 1},"})
    with pytest.raises(RuntimeError, match=r": HTTP JSON parse: "):
        bp.sync(generic(bp, reporting, from_date="2024-01-01"), dest(bp, clickhouse),
                unique_name, mode="incremental", watermark="ts",
                  key=["id"])
    assert clickhouse.table(unique_name) is None or clickhouse.rows(unique_name) == []
    # In full mode the pages before the fault went to the staging table, which is dropped.
    reporting.fault({"match": "/records", "skip": 1, "status": 200, "body": "{\"data\": [{\"id\": 1},"})
    with pytest.raises(RuntimeError, match=r": HTTP JSON parse: "):
        bp.sync(generic(bp, reporting, from_date="2024-01-01"), dest(bp, clickhouse),
                unique_name)
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]
    # The destination table the failed run made, empty, is gone again.
    assert clickhouse.table(unique_name) is None
    # A page whose cursor reads but whose records do not: GET or POST, its cursor is never asked
    # for (the rate limit waiting there would only hold the run), and the run fails at once with
    # this page's fault.
    for method in ("GET", "POST"):
        reporting.reset()
        reporting.config(http={"records": records(5), "page_size": 2})
        reporting.fault({"match": "/records", "skip": 1, "status": 200,
                         "body": "{\"data\": [{\"id\": tru}], \"next\": \"page-2\"}"},
                        {"match": "/records", "status": 429, "count": 4,
                         "headers": {"Retry-After": "2"}})
        with pytest.raises(RuntimeError, match=r": HTTP JSON parse: "):
            bp.sync(generic(bp, reporting, from_date="2024-01-01", method=method),
                    dest(bp, clickhouse), unique_name)
        assert clickhouse.table(unique_name) is None
        assert [(r["method"], r["url"].partition("&cursor=")[2])
                for r in reporting.requests()] == [(method, ""), (method, "page-1")]
    reporting.reset()
    reporting.config(http={"records": records(5), "page_size": 2})

    # 503, then 429 with Retry-After 0, then the answer: retried within one run.
    reporting.fault({"match": "/records", "status": 503, "body": "busy"},
                    {"match": "/records", "status": 429, "headers": {"Retry-After": "0"}})
    res = bp.sync(generic(bp, reporting, from_date="2024-01-01"), dest(bp, clickhouse),
                  unique_name)
    assert res.rows_written == 5

    reporting.fault({"match": "/records", "status": 403, "body": "no key"})
    with pytest.raises(RuntimeError, match=r": HTTP 403 Forbidden: no key$"):
        bp.sync(generic(bp, reporting, from_date="2024-01-01"), dest(bp, clickhouse),
                unique_name)

    # Error texts never show a URL's query or user-info.
    bad = bp.HttpApi("ftp://user:pw@127.0.0.1/x?api_key=SECRET", COLUMNS, from_date="2024-01-01")
    with pytest.raises(RuntimeError) as err:
        bp.sync(bad, dest(bp, clickhouse), unique_name)
    assert ": HTTP request failed: invalid URL" in str(err.value)
    assert "SECRET" not in str(err.value) and "user" not in str(err.value)


def test_redirect_to_another_origin_drops_secret_headers(bp, reporting, clickhouse, unique_name):
    reporting.config(http={"records": records(2)})
    other = reporting.url.replace("127.0.0.1", "localhost")
    reporting.fault({"match": "/records", "status": 302,
                     "headers": {"Location": other + "/records?moved=1"}})
    res = bp.sync(generic(bp, reporting, from_date="2024-01-01"), dest(bp, clickhouse),
                  unique_name)
    assert res.rows_written == 2
    first, moved = reporting.requests()
    assert first["headers"]["x-api-key"] == "secret-key"
    assert moved["url"] == "/records?moved=1" and "x-api-key" not in moved["headers"]


def appsflyer(bp, reporting, **kw):
    return bp.AppsFlyer("af-token", "com.app", "installs_report",
                        [("event_time", "TIMESTAMP", "Event Time"), ("app", "STRING", "App ID"),
                         ("revenue", "FLOAT", "Revenue")],
                        base_url=reporting.url, from_date="2024-02-01", to_date="2024-02-02",
                        extra_params={"timezone": "UTC", "additional_fields": "a b"}, **kw)


AF_CSV = ("\ufeffEvent Time,App ID,Revenue,Extra\r\n2024-02-01 10:00:00,com.app,1.5\r\n"
          "2024-02-02 11:00:00,\"com,app\",,x,y\r\n\r\n")


def test_appsflyer_report(bp, reporting, clickhouse, unique_name):
    reporting.config(appsflyer={"reports": {"com.app/installs_report": AF_CSV}})
    res = bp.sync(appsflyer(bp, reporting), dest(bp, clickhouse), unique_name)
    assert res.rows_written == 2
    rows = sorted(clickhouse.rows(unique_name), key=lambda r: r["event_time"])
    assert [(r["app"], r["revenue"]) for r in rows] == [("com.app", 1.5), ("com,app", None)]
    req, = reporting.requests()
    assert req["url"] == ("/api/raw-data/export/app/com.app/installs_report/v5?from=2024-02-01&"
                          "to=2024-02-02&additional_fields=a+b&timezone=UTC")
    assert req["headers"]["authorization"] == "Bearer af-token"


@pytest.mark.parametrize("fault,message", [
    ({"status": 200, "body": "Your daily report limit was reached"},
     r": AppsFlyer returned a limit/cap message \(not CSV\): Your daily report limit"),
    ({"status": 429, "body": "Maximum number of calls exceeded"},
     r": AppsFlyer daily/row cap reached \(429\): Maximum number"),
    ({"status": 401, "body": "bad token"}, r": AppsFlyer auth error 401: bad token$"),
])
def test_appsflyer_caps_and_failures(bp, reporting, clickhouse, unique_name, fault, message):
    reporting.config(appsflyer={"reports": {"com.app/installs_report": AF_CSV}})
    reporting.fault({"match": "/api/", **fault})
    with pytest.raises(RuntimeError, match=message):
        bp.sync(appsflyer(bp, reporting), dest(bp, clickhouse), unique_name)
    assert len(reporting.requests()) == 1


def test_appsflyer_rate_limit_retried_and_missing_header(bp, reporting, clickhouse, unique_name):
    reporting.config(appsflyer={"reports": {"com.app/installs_report": AF_CSV}})
    reporting.fault({"match": "/api/", "status": 429, "body": "slow down",
                     "headers": {"Retry-After": "0"}})
    assert bp.sync(appsflyer(bp, reporting), dest(bp, clickhouse), unique_name).rows_written == 2
    reporting.config(appsflyer={"reports": {"com.app/installs_report": "event_time,x\n1,2\n"}})
    with pytest.raises(RuntimeError, match=r"declared column maps to CSV header 'Event Time', "
                                           r"which the AppsFlyer report doesn't have\. "
                                           r"Available headers: event_time, x"):
        bp.sync(appsflyer(bp, reporting), dest(bp, clickhouse), unique_name)


def clevertap(bp, reporting, **kw):
    return bp.CleverTap("ct-account", "ct-pass", "Charged",
                        [("id", "INTEGER"), ("ts", "DATE"), ("amount", "FLOAT", "props.amount")],
                        base_url=reporting.url, **kw)


CT_EVENTS = [{"id": i, "ts": 20240100 + i, "props": {"amount": i * 1.5}} for i in range(1, 8)]


def test_clevertap_export_pages_and_append(bp, reporting, clickhouse, unique_name):
    reporting.config(clevertap={"events": {"Charged": CT_EVENTS}})
    src = clevertap(bp, reporting, batch_size=2, from_date="2024-01-02", to_date="2024-01-06")
    res = bp.sync(src, dest(bp, clickhouse), unique_name, mode="append", watermark="ts")
    assert (res.rows_written, res.new_watermark) == (5, "2024-01-06")
    assert sorted(int(r["id"]) for r in clickhouse.rows(unique_name)) == [2, 3, 4, 5, 6]
    reqs = reporting.requests()
    assert reqs[0]["method"] == "POST" and reqs[0]["url"] == "/1/events.json?batch_size=2"
    assert reqs[0]["body"] == '{"event_name":"Charged","from":20240102,"to":20240106}'
    # Pages of 2, 2 and 1: the cursor (with a blank and '#') travels as one query value.
    assert [r["url"] for r in reqs[1:]] == [
        "/1/events.json?cursor=exp+0%2FCharged", "/1/events.json?cursor=Charged+%231",
        "/1/events.json?cursor=Charged+%232"]
    # The next run starts at the stored window end.
    src2 = clevertap(bp, reporting, batch_size=2, from_date="2024-01-02", to_date="2024-01-07")
    res2 = bp.sync(src2, dest(bp, clickhouse), unique_name, mode="append", watermark="ts")
    assert res2.rows_written == 2  # days 6 and 7
    last_post = [r for r in reporting.requests() if r["method"] == "POST"][-1]
    assert last_post["body"] == '{"event_name":"Charged","from":20240106,"to":20240107}'


@pytest.mark.parametrize("pages,rows,requests,error", [
    ([{"status": "partial", "records": [], "cursor": "c"}], 0, 2, None),
    ([{"status": "partial", "records": [{"id": 1}], "cursor": ""},
      {"status": "success", "records": [{"id": 2}], "cursor": "more"}], 2, 3, None),
    ([{"status": "partial", "records": [{"id": 1}]}], 1, 2, None),
    ([{"status": "fail", "error": "quota"}], 0, 2,
     r": CleverTap events page: unexpected status 'fail' quota$"),
])
def test_clevertap_stop_rules(bp, reporting, clickhouse, unique_name, pages, rows, requests,
                              error):
    reporting.config(clevertap={"pages": pages})
    src = clevertap(bp, reporting, from_date="2024-01-01", to_date="2024-01-01")
    if error:
        with pytest.raises(RuntimeError, match=error):
            bp.sync(src, dest(bp, clickhouse), unique_name)
    else:
        assert bp.sync(src, dest(bp, clickhouse), unique_name).rows_written == rows
    assert len(reporting.requests()) == requests


def test_clevertap_bad_credentials_and_dates(bp, reporting, clickhouse, unique_name):
    src = bp.CleverTap("ct-account", "wrong", "Charged", [("id", "INTEGER")],
                       base_url=reporting.url, from_date="2024-01-01", to_date="2024-01-02")
    with pytest.raises(RuntimeError, match=r": CleverTap HTTP 401 Unauthorized: "):
        bp.sync(src, dest(bp, clickhouse), unique_name)
    bad = clevertap(bp, reporting, from_date="2024-1-1", to_date="2024-01-02")
    with pytest.raises(RuntimeError, match=r": from_date '2024-1-1' is not a calendar date "
                                           r"written YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD$"):
        bp.sync(bad, dest(bp, clickhouse), unique_name)


def test_clevertap_page_repeated_whole_fails(reporting, clickhouse, unique_name):
    # The second page answers its own cursor with new records, which is followed; asked again it
    # answers the same page whole, which would repeat forever.
    reporting.config(clevertap={"pages": [
        {"status": "partial", "records": [{"id": 1}], "cursor": "X"},
        {"status": "partial", "records": [{"id": 2}], "cursor": "X"}]})
    src = ('bp.CleverTap("ct-account", "ct-pass", "Charged", [("id", "INTEGER")], base_url=url, '
           'from_date="2024-01-01", to_date="2024-01-01")')
    assert sync_bounded(src, reporting, clickhouse, unique_name).endswith(
        ": CleverTap events page: page 3 repeats the page before it whole (cursor 'X', same "
        "records); the export does not advance")
    assert [r["url"] for r in reporting.requests()] == [
        "/1/events.json?batch_size=5000", "/1/events.json?cursor=exp+0%2FCharged",
        "/1/events.json?cursor=X", "/1/events.json?cursor=X"]
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


def test_clevertap_cursor_coming_back_fails(reporting, clickhouse, unique_name):
    # Cursors A, B, A with records on every page: the export pages in a circle, which would never
    # end.
    reporting.config(clevertap={"pages": [
        {"status": "partial", "records": [{"id": 1}], "cursor": "A"},
        {"status": "partial", "records": [{"id": 2}], "cursor": "B"},
        {"status": "partial", "records": [{"id": 3}], "cursor": "A"}]})
    src = ('bp.CleverTap("ct-account", "ct-pass", "Charged", [("id", "INTEGER")], base_url=url, '
           'from_date="2024-01-01", to_date="2024-01-01")')
    assert sync_bounded(src, reporting, clickhouse, unique_name, timeout=30).endswith(
        ": CleverTap paging: the cursor 'A' came back after 3 pages were read; the export pages "
        "in a circle")
    assert [r["url"] for r in reporting.requests()][1:] == [
        "/1/events.json?cursor=exp+0%2FCharged", "/1/events.json?cursor=A",
        "/1/events.json?cursor=B"]
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


AF_SOURCE = ('bp.AppsFlyer("af-token", "com.app", "installs_report", [("app", "STRING", "App ID")], '
             'base_url=url, from_date="2024-02-01", to_date="2024-02-02")')
CT_SOURCE = ('bp.CleverTap("ct-account", "ct-pass", "Charged", [("id", "INTEGER")], base_url=url, '
             'from_date="2024-01-01", to_date="2024-01-01")')


@pytest.mark.parametrize("source,fault,message", [
    (GENERIC_IDS, {"match": "/records", "status": 429, "headers": {"Retry-After": "1000000000000"}},
     ": HTTP 429 Too Many Requests: ; the server asks to retry after 1000000000000s, longer than "
     "the hour a retry waits at most"),
    (AF_SOURCE, {"match": "/api/", "status": 503, "body": "busy",
                 "headers": {"Retry-After": "18446744073709551615"}},
     ": AppsFlyer HTTP 503: busy; the server asks to retry after 18446744073709551615s, longer "
     "than the hour a retry waits at most"),
    (CT_SOURCE, {"match": "/1/", "status": 503, "headers": {"Retry-After": "3601"}},
     ": CleverTap HTTP 503 Service Unavailable: ; the server asks to retry after 3601s, longer "
     "than the hour a retry waits at most"),
])
def test_retry_after_beyond_an_hour_fails_at_once(reporting, clickhouse, unique_name, source,
                                                  fault, message):
    reporting.config(http={"records": records(2)},
                     appsflyer={"reports": {"com.app/installs_report": AF_CSV}})
    reporting.fault(fault)
    assert sync_bounded(source, reporting, clickhouse, unique_name).endswith(message)
    assert len(reporting.requests()) == 1


@pytest.mark.parametrize("kind", ["generic", "appsflyer"])
def test_csv_quote_never_closed_fails(bp, reporting, clickhouse, unique_name, kind):
    # Without the check the open quote swallows the last two records and one row is written.
    body = "App ID,id\r\ncom.a,1\r\n\"com.b,2\r\ncom.c,3\r\n"
    reporting.config(http={"csv": body}, appsflyer={"reports": {"com.app/installs_report": body}})
    if kind == "generic":
        src = bp.HttpApi(reporting.url + "/records.csv", [("app", "STRING", "App ID")],
                         format="csv", from_date="2024-01-01")
    else:
        src = bp.AppsFlyer("af-token", "com.app", "installs_report", [("app", "STRING", "App ID")],
                           base_url=reporting.url, from_date="2024-02-01", to_date="2024-02-02")
    name = "HTTP" if kind == "generic" else "AppsFlyer"  # the source that sent it
    with pytest.raises(RuntimeError, match=rf": {name} CSV row parse: record 3, field 1: quoted "
                                           r"field not closed at the end of the body$"):
        bp.sync(src, dest(bp, clickhouse), unique_name)
    assert not [t for t in clickhouse.table_names() if "_tmp_" in t]


BOM = "\ufeff"


@pytest.mark.parametrize("kind,fault,outcome", [
    ("generic", {"status": 200, "body": BOM + json.dumps({"data": records(2), "next": ""})}, 2),
    ("clevertap", {"skip": 1, "status": 200,
                   "body": BOM + json.dumps({"status": "success", "records": [{"id": 5}]})}, 1),
    ("generic", {"status": 200, "gzip": True, "body": json.dumps({"data": records(2)})},
     r": HTTP body read: the answer is encoded as 'gzip' \(Content-Encoding\), which was not "
     r"asked for and cannot be read$"),
    ("clevertap", {"skip": 1, "status": 200, "gzip": True, "body": json.dumps({"status": "success"})},
     r": CleverTap body read: the answer is encoded as 'gzip' \(Content-Encoding\), which was "
     r"not asked for and cannot be read$"),
])
def test_json_answer_with_byte_order_mark_or_coding(bp, reporting, clickhouse, unique_name, kind,
                                                    fault, outcome):
    if kind == "generic":
        src, match = generic(bp, reporting, from_date="2024-01-01"), "/records"
    else:
        src, match = clevertap(bp, reporting, from_date="2024-01-01", to_date="2024-01-01"), "/1/"
    reporting.fault({"match": match, **fault})
    if isinstance(outcome, int):
        assert bp.sync(src, dest(bp, clickhouse), unique_name).rows_written == outcome
    else:
        with pytest.raises(RuntimeError, match=outcome):
            bp.sync(src, dest(bp, clickhouse), unique_name)


def test_append_into_bigquery(bp, reporting, bq, unique_name):
    from test_bigquery_dest import by_id, dest, micros, statements, table
    reporting.config(http={"records": records(4), "page_size": 3})
    run = lambda to: bp.sync(generic(bp, reporting, from_date="2024-01-01", to_date=to),
                             dest(bp, bq, "storage_write"), unique_name, mode="append",
                             watermark="ts")
    first = run("2024-01-10")
    assert (first.rows_written, first.new_watermark) == (4, "2024-01-10")
    t = table(bq, unique_name)
    assert [(f["name"], f["type"]) for f in t["resource"]["schema"]["fields"]] == [
        ("id", "INTEGER"), ("name", "STRING"), ("amount", "NUMERIC"), ("ok", "BOOLEAN"),
        ("ts", "TIMESTAMP"), ("note", "STRING")]
    r = by_id(t["rows"])[2]
    assert (r["name"], decimal.Decimal(r["amount"]), r["ok"], r.get("note")) == (
        "u2", decimal.Decimal("2.125"), True, "n2")
    assert micros(r["ts"]) == 1704268800000000  # 2024-01-03T10:00:00+02:00

    # The next window starts at the stored end; its rows are appended, nothing is staged.
    second = run("2024-01-20")
    assert (second.rows_written, second.new_watermark) == (4, "2024-01-20")
    assert reporting.requests()[-1]["url"].startswith("/records?from=2024-01-10&to=2024-01-20")
    assert len(table(bq, unique_name)["rows"]) == 8
    assert [r["last_watermark"] for r in table(bq, "_brindlepot_state")["rows"]] == [
        "2024-01-10", "2024-01-20"]
    assert not [s for s in statements(bq) if "_brindlepot_tmp_" in s or s.startswith("MERGE")]


# 100 KB of nested arrays: an answer that would take the walk 50,000 levels down.
DEEP = "[" * 50_000 + "]" * 50_000


@pytest.mark.parametrize("source,skip,error", [
    ("generic", 0, r": HTTP JSON parse: arrays and objects nested deeper than 1024 levels \(page 1 "
                   r"of GET http://127\.0\.0\.1:\d+/records, byte offset 1068, in "
                   r"data\[0\]\[0\]\[0\]…(\[0\]){4}\)$"),
    ("clevertap", 0, r": CleverTap create-export: bad JSON: arrays and objects nested deeper "
                     r"than 1024 levels$"),
    ("clevertap", 1, r": CleverTap events page: bad JSON: arrays and objects nested deeper "
                     r"than 1024 levels$"),
])
def test_deeply_nested_answer_is_a_parse_error(bp, reporting, clickhouse, unique_name, source,
                                               skip, error):
    reporting.config(http={"records": records(3), "page_size": 10},
                     clevertap={"events": {"Charged": CT_EVENTS}})
    body = '{"status": "success", "cursor": "c", "data": ' + DEEP + ', "records": ' + DEEP + "}"
    reporting.fault({"match": "/records" if source == "generic" else "/1/events.json",
                     "skip": skip, "status": 200, "body": body})
    src = (generic(bp, reporting, from_date="2024-01-01") if source == "generic" else
           clevertap(bp, reporting, from_date="2024-01-02", to_date="2024-01-06"))
    with pytest.raises(RuntimeError, match=error):
        bp.sync(src, dest(bp, clickhouse), unique_name)
    # The process lives on and reads the same source once the answer is sound.
    assert bp.sync(src, dest(bp, clickhouse), unique_name).rows_written in (3, 5)


DAY = [("day", "DATE")]
KIND = {"HttpApi": "http", "AppsFlyer": "appsflyer", "CleverTap": "clevertap"}


def daily(bp, reporting, kind, **kw):
    """`kind`'s source of the one column `day`, over the stand-in answering one record for each day
    of the window it is asked for."""
    if kind == "HttpApi":
        reporting.config(http={"daily": True})
        return bp.HttpApi(reporting.url + "/records?from={from}&to={to}", DAY, records_path="data",
                          **kw)
    if kind == "AppsFlyer":
        reporting.config(appsflyer={"daily": True})
        return bp.AppsFlyer("af-token", "com.app", "installs_report", DAY, base_url=reporting.url,
                            **kw)
    reporting.config(clevertap={"daily": True})
    return bp.CleverTap("ct-account", "ct-pass", "Charged", DAY, base_url=reporting.url, **kw)


def days(first, last):
    """The days from `first` to `last`, as "YYYY-MM-DD" texts."""
    start, end = datetime.date.fromisoformat(first), datetime.date.fromisoformat(last)
    return [str(start + datetime.timedelta(n)) for n in range((end - start).days + 1)]


def days_landed(clickhouse, table):
    epoch = datetime.date(1970, 1, 1)
    return sorted(str(epoch + datetime.timedelta(int(r["day"]))) for r in clickhouse.rows(table))


FORMS_SAID = [
    "the window's first day, `YYYY-MM-DD`",
    "the window's last day, `YYYY-MM-DD`",
    "a text that is not a calendar date written so (`2024/01/03`, `2024-1-3`, `2024-02-30`) is "
    "refused before anything is read or created",
    "for an HTTP source a day, written as its `from_date` is",
    "`YYYY-MM-DD`, `YYYY/MM/DD` or `YYYYMMDD`, the export being asked for the day's yyyymmdd "
    "number",
]
# A date as a user may write it, and the day HttpApi and AppsFlyer, then CleverTap, read it as
# (None: refused).
DATE_FORMS = [
    ("2024-01-03", "2024-01-03", "2024-01-03"),
    ("2024/01/03", None, "2024-01-03"),
    ("20240103", None, "2024-01-03"),
    ("2024-1-3", None, None),
    ("2024-02-30", None, None),
]
WINDOW_DATES = [(kind, mode, option, text, ct if kind == "CleverTap" else iso)
                for kind in KIND for mode in ("full", "incremental", "append")
                for option in ("from_date", "to_date", "seed_watermark")
                if not (mode == "full" and option == "seed_watermark")
                for text, iso, ct in DATE_FORMS]


@pytest.mark.parametrize("kind, mode, option, text, day", WINDOW_DATES,
                         ids=[f"{k}-{m}-{o}-{t}" for k, m, o, t, _ in WINDOW_DATES])
def test_window_dates_are_read_as_days(bp, reporting, clickhouse, unique_name, kind, mode, option,
                                       text, day):
    """Compared as texts, another spelling of a date shrank the window or stored a watermark no
    later window reaches; read as days, the window is the one written, or the run is refused."""
    for said in FORMS_SAID:
        assert said in prose("options.md")
    dates = {"from_date": "2024-01-01", "to_date": "2024-01-08"}
    options = {} if mode == "full" else dict(watermark="day")
    if mode == "incremental":
        options["key"] = ["day"]
    if option == "seed_watermark":
        options["seed_watermark"] = text
    else:
        dates[option] = text
    run = lambda: bp.sync(daily(bp, reporting, kind, **dates), dest(bp, clickhouse),  # noqa
                          unique_name, mode=mode, **options)
    if day is None:
        forms = "YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD" if kind == "CleverTap" else "YYYY-MM-DD"
        with pytest.raises(RuntimeError) as err:
            run()
        assert str(err.value) == (f"{KIND[kind]} -> {unique_name}: configuration error: {option} "
                                  f"'{text}' is not a calendar date written {forms}")
        assert reporting.requests() == [] and clickhouse.table_names() == []
        return
    first, last = ("2024-01-01", day) if option == "to_date" else (day, "2024-01-08")
    res = run()
    assert days_landed(clickhouse, unique_name) == days(first, last)
    assert res.new_watermark == (None if mode == "full" else last)


WINDOW_RULES_SAID = [
    "`from_date` keeps the lookback from reaching before that day, but the window never starts "
    "after the stored watermark's day",
    "an `\"incremental\"` or `\"append\"` run whose `to_date` falls before the stored watermark's "
    "day reads and inserts nothing and leaves the watermark where it is, with a warning",
    "a `from_date` after the window's last day is refused in incremental and append mode; a full "
    "run asks for the window as written",
]
# Runs one after the other into one table: each run's options and what it asks the endpoint for,
# ("from", "to"), None for nothing, or the error it fails with after the transfer's label.
WINDOW_RULES = {
    "lookback from the stored day up to a later from_date": ("append", [
        (dict(from_date="2024-01-01", to_date="2024-01-08"), ("2024-01-01", "2024-01-08")),
        (dict(from_date="2024-01-20", to_date="2024-01-22", lookback_days=1),
         ("2024-01-08", "2024-01-22")),
        (dict(from_date="2024-01-20", to_date="2024-01-23", lookback_days=1),
         ("2024-01-21", "2024-01-23")),
    ]),
    "no lookback, a later from_date": ("incremental", [
        (dict(from_date="2024-01-01", to_date="2024-01-08"), ("2024-01-01", "2024-01-08")),
        (dict(from_date="2024-01-20", to_date="2024-01-22"), ("2024-01-08", "2024-01-22")),
    ]),
    "incremental window ending before the stored day": ("incremental", [
        (dict(from_date="2024-01-01", to_date="2024-01-08"), ("2024-01-01", "2024-01-08")),
        (dict(from_date="2024-01-01", to_date="2024-01-03"), None),
        (dict(from_date="2024-01-01", to_date="2024-01-10"), ("2024-01-08", "2024-01-10")),
    ]),
    "append window ending before the stored day": ("append", [
        (dict(from_date="2024-01-01", to_date="2024-01-08"), ("2024-01-01", "2024-01-08")),
        (dict(from_date="2024-01-01", to_date="2024-01-03"), None),
        (dict(from_date="2024-01-01", to_date="2024-01-10"), ("2024-01-08", "2024-01-10")),
    ]),
    "append from_date after to_date": ("append", [
        (dict(from_date="2024-01-09", to_date="2024-01-08"),
         "from_date '2024-01-09' is after to_date '2024-01-08': the window of an incremental or "
         "append run cannot end before it starts"),
    ]),
    "incremental from_date after to_date, a day stored": ("incremental", [
        (dict(from_date="2024-01-01", to_date="2024-01-08"), ("2024-01-01", "2024-01-08")),
        (dict(from_date="2024-01-10", to_date="2024-01-09"),
         "from_date '2024-01-10' is after to_date '2024-01-09': the window of an incremental or "
         "append run cannot end before it starts"),
    ]),
    "full from_date after to_date": ("full", [
        (dict(from_date="2024-01-09", to_date="2024-01-08"), ("2024-01-09", "2024-01-08")),
    ]),
}


@pytest.mark.parametrize("name", WINDOW_RULES)
def test_window_rules(bp, reporting, clickhouse, unique_name, capfd, name):
    for said in WINDOW_RULES_SAID:
        assert said in prose("options.md")
    mode, runs = WINDOW_RULES[name]
    options = dict(mode=mode) if mode == "full" else dict(mode=mode, watermark="day")
    if mode == "incremental":
        options["key"] = ["day"]
    stored = None
    for dates, outcome in runs:
        asked = len(reporting.requests())
        capfd.readouterr()
        run = lambda: bp.sync(daily(bp, reporting, "HttpApi", **dates),  # noqa: E731
                              dest(bp, clickhouse), unique_name, **options)
        if isinstance(outcome, str):
            with pytest.raises(RuntimeError) as err:
                run()
            assert str(err.value) == f"http -> {unique_name}: configuration error: {outcome}"
            assert reporting.requests()[asked:] == []
            continue
        res = run()
        if outcome is None:
            assert (res.rows_read, res.new_watermark) == (0, None)
            assert reporting.requests()[asked:] == []
            assert len(warn_lines(capfd.readouterr().err, (
                f"{mode}: to_date {dates['to_date']} falls before the stored watermark's day "
                f"{stored}: nothing is read or inserted, and the watermark stays at "
                f"{stored}"))) == 1
            continue
        [request] = reporting.requests()[asked:]
        assert request["url"] == f"/records?from={outcome[0]}&to={outcome[1]}"
        assert res.rows_read == len(days(*outcome))
        stored = None if mode == "full" else outcome[1]
        assert res.new_watermark == stored


STORED_SAID = ("a stored watermark that is not such a day fails the run, naming it and the state "
               "table, unless `seed_watermark` or `skip_to_max` is given: the run then starts "
               "where that says, with a warning")


def test_a_stored_watermark_that_is_no_day_fails_until_a_seed_is_given(
        bp, reporting, clickhouse, unique_name, capfd):
    assert STORED_SAID in prose("options.md")
    src = daily(bp, reporting, "HttpApi", from_date="2024-01-01", to_date="2024-01-08",
                state_id="days")
    run = lambda **kw: bp.sync(src, dest(bp, clickhouse), unique_name,  # noqa: E731
                               mode="append", watermark="day", **kw)
    assert run().new_watermark == "2024-01-08"
    clickhouse.execute("INSERT INTO `default`.`_brindlepot_state` (source_table, dest_table, "
                       f"last_watermark, rows, chunk_cursor, chunk_upper) VALUES ('days', "
                       f"'{unique_name}', '2024/01/07', 0, '', '')")
    asked = len(reporting.requests())
    with pytest.raises(RuntimeError) as err:
        run()
    assert str(err.value) == (
        f"http -> {unique_name}: configuration error: the watermark '2024/01/07' stored in "
        "'_brindlepot_state' for this transfer is not a calendar date written YYYY-MM-DD; pass "
        "seed_watermark=\"YYYY-MM-DD\" to start from that day instead")
    assert len(reporting.requests()) == asked
    capfd.readouterr()
    assert run(seed_watermark="2024-01-06").rows_read == 3
    assert reporting.requests()[-1]["url"] == "/records?from=2024-01-06&to=2024-01-08"
    assert len(warn_lines(capfd.readouterr().err, (
        "the watermark '2024/01/07' stored in '_brindlepot_state' for this transfer is not a "
        "calendar date written YYYY-MM-DD; this run starts on 2024-01-06 instead, as "
        "seed_watermark asks"))) == 1
    # The run stored its window's end, which the next run goes on from.
    run()
    assert reporting.requests()[-1]["url"] == "/records?from=2024-01-08&to=2024-01-08"


UNMATCHED_SAID = (
    "a record that holds none of the columns' paths (nothing there, not even a `null`) is read as "
    "a row of NULLs, and the run warns once, with how many there were, `records_path` (or that it "
    "is not set) and the page and members of the first")
# (records_path, the answer, rows, the warning; None: none)
UNMATCHED = [
    # The records are under a path, but records_path was left out: the answer is one record.
    (None, '{"data": [{"id": 1, "user": {"name": "u1"}}]}', 1,
     "1 record(s) of GET {url}/records hold none of the columns' paths and are read as rows of "
     "NULLs; the first is record 1 of the answer itself (records_path is not set) on page 1 (its "
     "members: data)"),
    (None, '{"error": {"code": 429, "message": "quota exceeded"}}', 1,
     "1 record(s) of GET {url}/records hold none of the columns' paths and are read as rows of "
     "NULLs; the first is record 1 of the answer itself (records_path is not set) on page 1 (its "
     "members: error)"),
    ("data", '{"data": [{"id": 1}, {"code": 429, "msg": "x"}, {"id": null}, {"err": 1}]}', 4,
     "2 record(s) of GET {url}/records hold none of the columns' paths and are read as rows of "
     "NULLs; the first is record 2 at records_path 'data' on page 1 (its members: code, msg)"),
    ("data", '{"data": [{"id": 1}, {"user": {"name": "u2"}}, {"id": null}]}', 3, None),
]


@pytest.mark.parametrize("records_path,answer,rows,warning", UNMATCHED)
def test_records_that_hold_none_of_the_columns_are_said(bp, reporting, clickhouse, unique_name,
                                                        capfd, records_path, answer, rows,
                                                        warning):
    assert UNMATCHED_SAID in prose("options.md")
    reporting.config(http={"body": answer})
    capfd.readouterr()
    res = bp.sync(keyed(bp, reporting, records_path=records_path), dest(bp, clickhouse),
                  unique_name)
    assert res.rows_written == rows
    err = capfd.readouterr().err
    said = warn_lines(err, "hold none of the columns' paths")
    assert said == [] if warning is None else \
        len(said) == 1 and said[0].endswith(warning.format(url=reporting.url)), err
    assert "secret-key" not in err


def test_events_that_hold_none_of_the_columns_are_said(bp, reporting, clickhouse, unique_name,
                                                       capfd):
    assert ("paths point into each event record, and an event that holds none of them is read and "
            "warned of as `HttpApi`'s records are") in prose("options.md")
    reporting.config(clevertap={"pages": [
        {"status": "partial", "records": [{"id": 1}, {"event": {"id": 2}}], "cursor": "c"},
        {"status": "success", "records": [{"evt": 3}, {"id": 4}]}]})
    capfd.readouterr()
    src = clevertap(bp, reporting, from_date="2024-01-01", to_date="2024-01-01")
    assert bp.sync(src, dest(bp, clickhouse), unique_name).rows_written == 4
    assert len(warn_lines(capfd.readouterr().err, (
        "CleverTap events export: 2 record(s) hold none of the columns' paths and are read as rows "
        "of NULLs; the first is record 2 of page 1 (its members: event)"))) == 1
