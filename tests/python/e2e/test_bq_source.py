"""BigQuery source -> ClickHouse end to end: the stand-in serves the table through Storage Read
sessions (Arrow written by npm apache-arrow), the ClickHouse stand-in decodes the inserts."""
import base64
import json
import re

import pytest

from _docs_helpers import prose
from conftest import warn_lines
from test_archive_s3 import KEY, SECRET, S3StandIn, read_parquet

PROJECT = "standin-project"

ALL_KINDS = [
    {"name": "id", "type": "INT64", "mode": "REQUIRED"},
    {"name": "f", "type": "FLOAT64"},
    {"name": "b", "type": "BOOL"},
    {"name": "s", "type": "STRING"},
    {"name": "y", "type": "BYTES"},
    {"name": "d", "type": "DATE"},
    {"name": "ts", "type": "TIMESTAMP"},
    {"name": "dt", "type": "DATETIME"},
    {"name": "tm", "type": "TIME"},
    {"name": "n", "type": "NUMERIC"},
    {"name": "bn", "type": "BIGNUMERIC"},
]


def kinds_row(i):
    return {"id": str(i), "f": i / 4, "b": i % 2 == 0, "s": None if i % 5 == 0 else f"s{i}",
            "y": base64.b64encode(bytes([i % 256, 255])).decode(),
            "d": "1899-12-31" if i == 3 else f"2024-05-{1 + i % 28:02d}",
            "ts": f"2024-05-01 10:00:{i % 60:02d}.25", "dt": "2300-01-01 00:00:00" if i == 4
            else "2024-05-01 10:00:00", "tm": "13:05:09.5" if i % 2 else "13:05:09",
            "n": f"{i}.125", "bn": "-0.5"}


def table(bigquery, name, fields, rows, project=PROJECT, dataset="src", per_batch=None):
    bigquery.control("POST", "table", {"project": project, "dataset": dataset, "table": name,
                                       "schema": {"fields": fields}, "rows": rows,
                                       "rows_per_batch": per_batch})


def source(bp, bigquery, **kw):
    return bp.BigQuery(PROJECT, credentials_json=bigquery.credentials(), **kw)


def sessions(bigquery):
    return bigquery.control("GET", "sessions")


def ids(rows):
    return sorted(int(r["id"]) for r in rows)


@pytest.fixture(scope="module")
def s3():
    srv = S3StandIn()
    try:
        yield srv
    finally:
        srv.stop()


def test_full_every_kind_into_clickhouse_with_one_archive_object(bp, bigquery, clickhouse, s3,
                                                                 unique_name):
    # The table lives in another project: the session is billed to the connected one.
    table(bigquery, unique_name, ALL_KINDS, [kinds_row(i) for i in range(1, 41)],
          project="public-data", per_batch=7)
    archive = bp.S3Archive("archive", prefix="bq", endpoint=s3.url, access_key_id=KEY,
                           secret_access_key=SECRET)
    res = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url, archive=archive), "kinds",
                  source_table=f"public-data.src.{unique_name}", parallelism=3, batch_rows=5)
    assert (res.rows_read, res.rows_written) == (40, 40)
    assert clickhouse.table_names() == ["kinds"]
    [session] = sessions(bigquery)
    assert session["parent"] == f"projects/{PROJECT}"
    assert session["table"] == f"projects/public-data/datasets/src/tables/{unique_name}"
    assert session["streams"] == 3 and session["max_stream_count"] == 3
    assert session["selected"] == [f["name"] for f in ALL_KINDS]

    rows = {int(r["id"]): r for r in clickhouse.rows("kinds")}
    assert sorted(rows) == list(range(1, 41))
    r = rows[2]
    assert (float(r["f"]), r["b"] in (True, 1, "true"), r["s"]) == (0.5, True, "s2")
    assert r["y"] == "\\x02ff"
    assert int(r["d"]) == 19846  # 2024-05-03
    assert int(r["ts"]) == 1714557602250000
    assert int(r["dt"]) == 1714557600000000
    assert (r["tm"], rows[3]["tm"]) == ("13:05:09", "13:05:09.500000")
    assert (float(r["n"]), float(r["bn"])) == (2.125, -0.5)
    # Out-of-range years are stored as NULL.
    assert rows[3]["d"] is None and rows[4]["dt"] is None and rows[5]["s"] is None

    objects = [k for k in s3.state()["objects"] if k.startswith("archive/bq/kinds/")]
    assert len(objects) == 1 and objects[0].endswith("/part-all.parquet")
    report = read_parquet(s3.object(objects[0][len("archive/"):]))
    assert sorted(int(x[0]) for x in report["rows"]) == list(range(1, 41))


def test_session_without_streams_finishes_with_zero_rows(bp, bigquery, clickhouse, unique_name):
    table(bigquery, unique_name, ALL_KINDS[:2], [])
    res = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "empty",
                  source_table=f"src.{unique_name}", mode="full")
    assert (res.rows_read, res.rows_written) == (0, 0)
    assert sessions(bigquery)[0]["streams"] == 0
    assert clickhouse.table_names() == ["empty"] and clickhouse.rows("empty") == []


def test_query_runs_once_and_its_job_is_polled(bp, bigquery, clickhouse):
    query = "SELECT id, s FROM src.anything"
    fields = [{"name": "id", "type": "INT64"}, {"name": "s", "type": "STRING"}]
    bigquery.control("POST", "queries", {"query": query, "schema": {"fields": fields},
                                         "rows": [{"id": "1", "s": "a"}, {"id": "2", "s": "b"}],
                                         "pending_polls": 2})
    res = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "q", source_query=query)
    assert res.rows_written == 2
    calls = [(c["method"], c["segments"][2]) for c in bigquery.control("GET", "requests")
             if c.get("transport") == "http" and len(c.get("segments", [])) > 2
             and c["segments"][2] == "queries"]
    # Two polls answer "still running", the third brings the schema.
    assert calls == [("POST", "queries")] + [("GET", "queries")] * 3
    assert sessions(bigquery)[0]["table"].startswith(f"projects/{PROJECT}/datasets/_standin_anon/")


def test_query_result_table_is_asked_of_the_job_jobs_query_started(bp, bigquery, clickhouse):
    # The poll's answer names another job: the result table is still the started job's.
    query = "SELECT id FROM src.polled_elsewhere"
    fields = [{"name": "id", "type": "INT64"}]
    bigquery.control("POST", "queries", {"query": query, "schema": {"fields": fields},
                                         "rows": [{"id": "1"}], "incomplete": 1})
    answer = {"kind": "bigquery#getQueryResultsResponse", "jobComplete": True,
              "jobReference": {"projectId": PROJECT, "jobId": "another_job", "location": "US"},
              "schema": {"fields": fields}, "totalRows": "1", "rows": [{"f": [{"v": "1"}]}]}
    bigquery.control("POST", "faults", {"kind": "status", "status": 200,
                                        "body": json.dumps(answer),
                                        "match": f"GET /projects/{PROJECT}/queries/"})
    res = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "q", source_query=query)
    assert res.rows_written == 1
    assert clickhouse.rows("q") == [{"id": "1"}]


def test_mid_stream_failure_resumes_at_the_offset(bp, bigquery, clickhouse, unique_name):
    fields = [{"name": "id", "type": "INT64"}, {"name": "s", "type": "STRING"}]
    table(bigquery, unique_name, fields, [{"id": str(i), "s": f"v{i}"} for i in range(100)],
          per_batch=10)
    bigquery.control("POST", "faults", {"kind": "grpc", "code": 14, "after_batches": 4,
                                        "match": "ReadRows"})
    res = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "resumed",
                  source_table=f"src.{unique_name}", parallelism=1, batch_rows=7)
    assert res.rows_written == 100
    assert ids(clickhouse.rows("resumed")) == list(range(100))
    offsets = [c["offset"] for c in bigquery.control("GET", "requests") if c.get("rpc") == "ReadRows"]
    assert offsets == [0, 40]


def _state(clickhouse):
    return [r["last_watermark"] for r in clickhouse.rows("_brindlepot_state")] \
        if clickhouse.table("_brindlepot_state") else []


def test_incremental_first_run_stored_watermark_and_skip_to_max(bp, bigquery, clickhouse,
                                                                unique_name):
    fields = [{"name": "id", "type": "INT64"}, {"name": "ts", "type": "TIMESTAMP"}]
    rows = [{"id": str(i), "ts": f"2024-05-01 10:00:{i:02d}"} for i in range(10)]
    table(bigquery, unique_name, fields, rows)
    kw = dict(source_table=f"src.{unique_name}", mode="incremental", watermark="ts", key=["id"])
    first = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "inc", **kw)
    assert (first.rows_written, first.new_watermark) == (10, "2024-05-01 10:00:09+00")
    assert sessions(bigquery)[-1]["restriction"] == \
        "`ts` <= CAST('2024-05-01 10:00:09+00' AS TIMESTAMP)"
    assert _state(clickhouse) == ["2024-05-01 10:00:09+00"]

    table(bigquery, unique_name, fields,
          rows + [{"id": str(i), "ts": f"2024-05-01 10:00:{i:02d}.5"} for i in (10, 11)])
    second = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "inc", **kw)
    assert (second.rows_written, second.new_watermark) == (2, "2024-05-01 10:00:11.5+00")
    assert sessions(bigquery)[-1]["restriction"] == (
        "`ts` > CAST('2024-05-01 10:00:09+00' AS TIMESTAMP) AND "
        "`ts` <= CAST('2024-05-01 10:00:11.5+00' AS TIMESTAMP)")
    assert ids(clickhouse.rows("inc")) == list(range(12))

    # A new pipeline that starts at the current end reads nothing and stores the maximum.
    skip = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "skip",
                   skip_to_max=True, state_key="skip", **kw)
    assert (skip.rows_written, skip.new_watermark) == (0, "2024-05-01 10:00:11.5+00")
    assert "skip" not in clickhouse.table_names() or clickhouse.rows("skip") == []


def test_hostile_names_are_quoted_in_every_statement(bp, bigquery, clickhouse, unique_name):
    # Names with a backtick, a backslash, quotes, a line break and non-ASCII letters stay one
    # quoted identifier each in the maximum query and in the row restriction.
    name = unique_name + "`t\\x"
    wm, other = "w`a\\b", "it's \"q\"\n\u00e9"
    fields = [{"name": "id", "type": "INT64"}, {"name": wm, "type": "TIMESTAMP"},
              {"name": other, "type": "STRING"}]
    rows = [{"id": str(i), wm: f"2024-05-01 10:00:0{i}", other: f"v{i}"} for i in range(3)]
    table(bigquery, name, fields, rows)
    kw = dict(source_table=f"src.{name}", mode="incremental", watermark=wm, key=["id"])
    first = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "hostile", **kw)
    assert (first.rows_written, first.new_watermark) == (3, "2024-05-01 10:00:02+00")
    assert sessions(bigquery)[-1]["restriction"] == \
        "`w\\`a\\\\b` <= CAST('2024-05-01 10:00:02+00' AS TIMESTAMP)"

    table(bigquery, name, fields, rows + [{"id": "3", wm: "2024-05-01 10:00:03", other: "v3"}])
    second = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "hostile", **kw)
    assert (second.rows_written, second.new_watermark) == (1, "2024-05-01 10:00:03+00")
    assert sessions(bigquery)[-1]["restriction"] == (
        "`w\\`a\\\\b` > CAST('2024-05-01 10:00:02+00' AS TIMESTAMP) AND "
        "`w\\`a\\\\b` <= CAST('2024-05-01 10:00:03+00' AS TIMESTAMP)")
    got = clickhouse.rows("hostile")
    assert sorted((int(r["id"]), r[other]) for r in got) == [(i, f"v{i}") for i in range(4)]


@pytest.mark.parametrize("kind,stored,lookback,reread", [
    ("DATE", "2024-05-05", 172800, [4, 5, 6]),
    ("TIMESTAMP", "2024-05-05 00:00:00+00", 3600 * 48, [4, 5, 6]),
])
def test_lookback_rereads_the_overlap(bp, bigquery, clickhouse, unique_name, kind, stored,
                                      lookback, reread):
    fields = [{"name": "id", "type": "INT64"}, {"name": "w", "type": kind}]
    day = "2024-05-0{}" if kind == "DATE" else "2024-05-0{} 00:00:00"
    table(bigquery, unique_name, fields, [{"id": str(i), "w": day.format(i)} for i in range(1, 7)])
    kw = dict(source_table=f"src.{unique_name}", mode="incremental", watermark="w", key=["id"],
              lookback_seconds=lookback)
    bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "lb", seed_watermark=stored, **kw)
    restriction = sessions(bigquery)[-1]["restriction"]
    assert re.match(r"`w` > (DATE_SUB\(DATE '2024-05-05', INTERVAL 2 DAY\)|TIMESTAMP_SUB\("
                    r"TIMESTAMP '2024-05-05 00:00:00\+00', INTERVAL 172800 SECOND\)) AND `w` <= ",
                    restriction), restriction
    assert ids(clickhouse.rows("lb")) == reread


@pytest.mark.parametrize("kind, first, later, options", [
    ("NUMERIC", "12345678901234567.89", "12345678901234567.95", {}),
    ("BIGNUMERIC", "1.00000000000000000001", "1.00000000000000000002",
     {"numeric_as_decimal": "Decimal(38, 20)"}),
    ("BIGNUMERIC", "1.00000000000000000001", "1.00000000000000000002",
     {"seed_watermark": "1.00000000000000000001"}),
])
def test_a_decimal_watermark_is_compared_exactly(bp, bigquery, clickhouse, unique_name, kind,
                                                 first, later, options):
    said = "a BigQuery `NUMERIC` or `BIGNUMERIC` watermark is compared"
    assert (f"{said} in its own type, exactly, whether the column lands as `Float64` or as a "
            "decimal") in prose("options.md")
    assert ("A BigQuery `NUMERIC` or `BIGNUMERIC` watermark is still compared in its own type, "
            "exactly, so no row is skipped for sharing a double with the stored watermark.") in \
        prose("README.md")
    assert (f"{said} at the source in its own type, exactly: a row at `12345678901234567.95` is "
            "read after a stored `12345678901234567.89`, which is the same double.") in \
        prose("types.md")
    # The two values are one double: compared as doubles, the later row is never read. A seed
    # is the lower bound of the one run.
    fields = [{"name": "id", "type": "INT64"}, {"name": "w", "type": kind}]
    kw = dict(source_table=f"src.{unique_name}", mode="incremental", watermark="w", key=["id"],
              **options)
    rows = [{"id": "1", "w": first}]
    if "seed_watermark" not in options:
        table(bigquery, unique_name, fields, rows)
        bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "dec", **kw)
    table(bigquery, unique_name, fields, rows + [{"id": "2", "w": later}])
    run = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "dec", **kw)
    assert (run.rows_written, run.new_watermark) == (1, later)
    assert ids(clickhouse.rows("dec")) == ([2] if "seed_watermark" in options else [1, 2])


def test_options_a_bigquery_source_refuses(bp, bigquery, clickhouse):
    with pytest.raises(RuntimeError) as e:
        bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "x", source_table="src.t",
                mode="incremental", watermark="ts", key=["id"], chunk_rows=10,
                column_transforms={"id": "id + 1"})
    assert "column_transforms is not supported for a BigQuery source" in str(e.value)
    with pytest.raises(RuntimeError) as e:
        doc = json.loads(bigquery.credentials())
        del doc["project_id"]
        bp.sync(bp.BigQuery(credentials_json=json.dumps(doc)),
                bp.ClickHouse(clickhouse.url), "x", source_table="src.t")
    assert str(e.value).endswith("bigquery project_id could not be resolved from credentials; "
                                 "pass project_id explicitly")
    assert [c for c in bigquery.control("GET", "requests") if c.get("transport") == "grpc"] == []


def test_completion_line_shows_the_rate_unrounded(bp, bigquery, clickhouse, unique_name, capfd):
    table(bigquery, unique_name, ALL_KINDS[:1], [{"id": str(i)} for i in range(3)])
    capfd.readouterr()
    bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "rate",
            source_table=f"src.{unique_name}", mode="full")
    err = capfd.readouterr().err
    m = re.search(r"transfer complete: 3 rows in \d+\.\d\ds \(([^ ]+) rows/s\)", err)
    assert m, err
    assert re.fullmatch(r"\d+\.\d+", m.group(1)), m.group(1)  # every digit, no exponent


def test_exclude_and_not_null_names_the_table_lacks_are_warnings(bp, bigquery, clickhouse,
                                                                   unique_name, capfd):
    table(bigquery, unique_name, ALL_KINDS[:2], [{"id": "1", "f": 0.5}])
    capfd.readouterr()
    res = bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "unused",
                  source_table=f"src.{unique_name}", exclude=["ff"], not_null=["ff"])
    assert res.rows_written == 1
    err = capfd.readouterr().err
    for warning in [
        "exclude 'ff' is not a column of the source (its columns: id, f); it leaves nothing out",
        "not_null 'ff' is not a column of the source (its columns, as the destination names "
        "them: id, f); it makes nothing NOT NULL",
    ]:
        assert len(warn_lines(err, warning)) == 1, err


@pytest.mark.parametrize("include, exclude", [
    ([], ["geo"]), (["id"], []), (["id", "geo"], ["geo"]), ([], []),
], ids=["excluded", "left out of include", "included and excluded", "read"])
def test_a_field_the_selection_leaves_out_needs_no_type(bp, bigquery, clickhouse, unique_name,
                                                        include, exclude):
    fields = ALL_KINDS[:1] + [{"name": "geo", "type": "GEOGRAPHY"}]
    table(bigquery, unique_name, fields, [{"id": "1", "geo": "POINT(1 2)"}])
    run = lambda: bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url),  # noqa: E731
                          "geo", source_table=f"src.{unique_name}", include=include,
                          exclude=exclude)
    if not (include or exclude):
        with pytest.raises(RuntimeError, match="unsupported BigQuery type `Geography` for column "
                                               "`geo`"):
            run()
        return
    assert run().rows_written == 1
    assert sessions(bigquery)[0]["selected"] == ["id"]
    assert [c["name"] for c in clickhouse.table("geo")["columns"]] == ["id"]


def test_failing_poll_of_the_maximum_is_a_row_error(bp, bigquery, clickhouse, unique_name):
    fields = [{"name": "id", "type": "INT64"}, {"name": "ts", "type": "TIMESTAMP"}]
    table(bigquery, unique_name, fields, [{"id": "1", "ts": "2024-05-01 10:00:00"}])
    bigquery.control("POST", "queries", {
        "query": f"SELECT CAST(MAX(`ts`) AS STRING) AS mx FROM `{PROJECT}`.`src`.`{unique_name}`",
        "schema": {"fields": [{"name": "mx", "type": "STRING"}]},
        "rows": [{"mx": "2024-05-01 10:00:00+00"}], "pending_polls": 1})
    bigquery.control("POST", "faults", {"kind": "status", "status": 403, "message": "poll refused",
                                        "match": f"GET /projects/{PROJECT}/queries/"})
    with pytest.raises(RuntimeError) as e:
        bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "mx",
                source_table=f"src.{unique_name}", mode="incremental", watermark="ts", key=["id"])
    assert str(e.value).endswith(" -> mx: bigquery row error: poll refused"), str(e.value)


# Answers whose members have other types than the service documents name the call and the member.
@pytest.mark.parametrize("read, match, body, error", [
    ("table", f"GET /projects/{PROJECT}/datasets/src/tables/",
     {"schema": {"fields": [{"name": 5, "type": "STRING"}]}},
     r"bigquery tables\.get error: bigquery tables\.get: unexpected answer: schema\.fields\[0\]\.name "
     r"is a number, expected a string"),
    ("table", f"GET /projects/{PROJECT}/datasets/src/tables/", {"schema": {"fields": {}}},
     r"bigquery tables\.get error: bigquery tables\.get: unexpected answer: schema\.fields is an "
     r"object, expected an array"),
    ("query", f"POST /projects/{PROJECT}/queries", {"jobComplete": "yes"},
     r"bigquery query error: bigquery jobs\.query: unexpected answer: jobComplete is a string, "
     r"expected a boolean"),
    ("query", f"GET /projects/{PROJECT}/jobs/",
     {"configuration": {"query": {"destinationTable": {"projectId": 1, "datasetId": "d",
                                                       "tableId": "t"}}}},
     r"bigquery jobs\.get error: bigquery jobs\.get: unexpected answer: "
     r"configuration\.query\.destinationTable\.projectId is a number, expected a string"),
], ids=["field-name", "field-list", "query-complete", "destination-table"])
def test_answer_members_of_other_types_name_the_call_and_member(bp, bigquery, clickhouse,
                                                                unique_name, read, match, body,
                                                                error):
    fields = [{"name": "id", "type": "INT64"}]
    table(bigquery, unique_name, fields, [{"id": "1"}])
    query = f"SELECT id FROM src.{unique_name}"
    bigquery.control("POST", "queries", {"query": query, "schema": {"fields": fields},
                                         "rows": [{"id": "1"}]})
    bigquery.control("POST", "faults", {"kind": "status", "status": 200, "body": json.dumps(body),
                                        "match": match})
    what = {"source_table": f"src.{unique_name}"} if read == "table" else {"source_query": query}
    with pytest.raises(RuntimeError) as e:
        bp.sync(source(bp, bigquery), bp.ClickHouse(clickhouse.url), "typed", mode="full", **what)
    assert re.search(r" -> typed: " + error + "$", str(e.value)), str(e.value)
    assert clickhouse.table_names() == []
