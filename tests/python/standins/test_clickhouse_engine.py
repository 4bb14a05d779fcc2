"""The ClickHouse stand-in hands every statement to an embedded ClickHouse engine. These tests show,
through the stand-in's HTTP interface, what ClickHouse itself does with the Arrow values and the
statements a loader may send — it wraps, cuts, fills in or turns into NULL without a word — so that
the engine's rules are decided by ClickHouse, never re-implemented by hand."""
import json
import os
import re
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest

from _docs_helpers import prose
from conftest import SERVICES


def arrow_stream(columns):
    """An Arrow IPC stream made by apache-arrow: columns are (name, Arrow type, values)."""
    spec = [{"name": n, "type": t, "values": v} for n, t, v in columns]
    return subprocess.run(["node", os.path.join(SERVICES, "arrow", "make_stream.mjs")],
                          input=json.dumps(spec).encode(), capture_output=True,
                          check=True).stdout


def post(clickhouse, statement, body=None, **params):
    """(status, answer, exception code) of one request through the HTTP interface."""
    query = {"database": "default", **params}
    data = statement.encode() if body is None else body
    if body is not None:
        query["query"] = statement
    req = urllib.request.Request(f"{clickhouse.url}/?{urllib.parse.urlencode(query)}", data=data,
                                 method="POST", headers={"X-ClickHouse-User": "default",
                                                         "X-ClickHouse-Key": ""})
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            return resp.status, resp.read().decode(), None
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), e.headers["X-ClickHouse-Exception-Code"]


def insert_into(clickhouse, column_type, arrow_type, values):
    """Makes table t (v <column_type>) and inserts the Arrow column v: (status, answer, code)."""
    status, answer, _ = post(clickhouse, f"CREATE TABLE t (v {column_type}) ENGINE = Memory")
    assert status == 200, answer
    body = arrow_stream([("v", arrow_type, values)])
    return post(clickhouse, "INSERT INTO `default`.`t` FORMAT ArrowStream", body)


# What ClickHouse stores from an Arrow value, shown in the stand-in's dump form.
STORED = {
    "Int64 wraps into Int32": ("Int32", "Int64", ["3000000000"], [-1294967296]),
    "Int64 becomes its digits in String": ("String", "Int64", ["3000000000"], ["3000000000"]),
    "Float64 into a wide Decimal keeps the double's digits": (
        "Decimal(38, 20)", "Float64", [12345678901234567.89],
        ["12345678901234568.41098635549095846216"]),
    "a time stamp into Date keeps the day": (
        "Date", "Timestamp(us)", ["1704164645123456"], [19724]),
    "NULL into a non-Nullable String is an empty text": ("String", "Utf8", [None], [""]),
    "a text that is no UUID is NULL": ("Nullable(UUID)", "Utf8", ["not a uuid", ""], [None, None]),
    "a text too long for a FixedString is NULL": (
        "Nullable(FixedString(16))", "Utf8", ["x" * 17], [None]),
    "a text that is no date is NULL": ("Nullable(Date)", "Utf8", ["15/06/2024"], [None]),
    "a time stamp into DateTime64(3) is cut toward zero": (
        "DateTime64(3, 'UTC')", "Timestamp(us)", ["-1", "1999"], ["0", "1000"]),
    "a text of 32 hex digits is the UUID it spells": (
        "UUID", "Utf8", ["0190A4B27C3E7D4F8A1B2C3D4E5F6A7B"],
        ["0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b"]),
    "a shorter text is padded with zero bytes in a FixedString": (
        "FixedString(4)", "Utf8", ["ab"], ["ab\0\0"]),
    "an integer other than 0 and 1 is true in a Bool": ("Bool", "Int32", [2, -1], [True, True]),
}


@pytest.mark.parametrize("column_type, arrow_type, values, stored", STORED.values(), ids=STORED)
def test_what_clickhouse_stores_from_an_arrow_value(clickhouse, column_type, arrow_type, values,
                                                    stored):
    status, answer, _ = insert_into(clickhouse, column_type, arrow_type, values)
    assert status == 200, answer
    assert [r[0] for r in clickhouse.table("t")["rows"]] == stored


REFUSED = {
    "a Date32 before 1900-01-01": ("Date32", "Date32", [-25568], "321", 400,
                                   "is out of the allowed Date32 range"),
    "a text that is no UUID in a non-Nullable UUID": (
        "UUID", "Utf8", ["not a uuid"], "376", 400, "Cannot parse uuid"),
    "a time stamp past 2262-04-11 23:47:16.854775807 in a DateTime64(9)": (
        "DateTime64(9, 'UTC')", "Timestamp(us)", ["9223372036854776"], "407", 500,
        "DateTime64 convert overflow"),
}


@pytest.mark.parametrize("column_type, arrow_type, values, code, status, text", REFUSED.values(),
                         ids=REFUSED)
def test_what_clickhouse_refuses_from_an_arrow_value(clickhouse, column_type, arrow_type, values,
                                                     code, status, text):
    got_status, answer, got_code = insert_into(clickhouse, column_type, arrow_type, values)
    assert (got_status, got_code) == (status, code), answer
    assert answer.startswith(f"Code: {code}. DB::Exception: ") and text in answer
    assert clickhouse.table("t")["rows"] == []


def test_a_nullable_low_cardinality_is_written_the_other_way_round(clickhouse):
    refused = post(clickhouse, "CREATE TABLE a (v Nullable(LowCardinality(String))) ENGINE = Memory")
    assert refused[0] == 500 and refused[2] == "43"
    assert ("Nested type LowCardinality(String) cannot be inside Nullable type. "
            "(ILLEGAL_TYPE_OF_ARGUMENT)") in refused[1]
    assert post(clickhouse, "CREATE TABLE b (v LowCardinality(Nullable(String))) "
                            "ENGINE = Memory")[0] == 200
    assert clickhouse.table_names() == ["b"]


def test_tokens_deduplicate_only_where_the_table_keeps_a_window(clickhouse):
    body = arrow_stream([("v", "Int64", ["1", "2"])])
    for table, window in (("plain", ""), ("windowed", " SETTINGS non_replicated_deduplication_window = 10")):
        assert post(clickhouse, f"CREATE TABLE {table} (v Int64) ENGINE = MergeTree ORDER BY v"
                                f"{window}")[0] == 200
        for _ in range(2):
            assert post(clickhouse, f"INSERT INTO `default`.`{table}` FORMAT ArrowStream", body,
                        insert_deduplication_token="one")[0] == 200
    assert clickhouse.table("plain")["rows"] == [["1"], ["2"], ["1"], ["2"]]
    assert clickhouse.table("windowed")["rows"] == [["1"], ["2"]]


def test_parts_stay_unmerged_until_final(clickhouse):
    post(clickhouse, "CREATE TABLE r (k Int64, v Int64) ENGINE = ReplacingMergeTree ORDER BY k")
    for v in range(3):
        post(clickhouse, f"INSERT INTO r VALUES (1, {v})")
    assert clickhouse.table("r")["rows"] == [["1", "0"], ["1", "1"], ["1", "2"]]
    assert post(clickhouse, "SELECT v FROM r FINAL")[1] == "2\n"


def test_requests_carry_a_database_and_settings_as_a_server_reads_them(clickhouse):
    assert post(clickhouse, "SELECT currentDatabase(), getSetting('max_threads')",
                max_threads="3") == (200, "default\t3\n", None)
    # Settings hold for their own request only.
    assert post(clickhouse, "SELECT getSetting('max_threads') = 3")[1] == "0\n"
    status, answer, code = post(clickhouse, "SELECT 1", no_such_setting="1")
    assert (status, code) == (404, "115") and "Unknown setting 'no_such_setting'" in answer
    status, answer, code = post(clickhouse, "SELECT 1", database="nowhere")
    assert (status, code) == (404, "81") and "Database nowhere does not exist" in answer


def test_the_stand_in_answers_as_clickhouse(clickhouse):
    assert ("The ClickHouse tests run against a real ClickHouse engine: the stand-in is an HTTP "
            "front of ours (authentication, compressed bodies, injected faults, a request log) "
            "that hands every statement to ClickHouse embedded as a library (npm `chdb`)"
            in prose("README.md"))
    status, answer, _ = post(clickhouse, "SELECT version() LIKE '2_.%', "
                                         "(SELECT count() FROM system.functions) > 1000")
    assert (status, answer) == (200, "1\t1\n")
    # A server's own text: the statement it cannot parse, its code and name, and its version.
    status, answer, code = post(clickhouse, "SELEC 1")
    assert (status, code) == (400, "62")
    assert re.fullmatch(r"Code: 62\. DB::Exception: Syntax error: .*\(SYNTAX_ERROR\) "
                        r"\(version 2\d\.[\d.]+\)\n", answer, re.S), answer
