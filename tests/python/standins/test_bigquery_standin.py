"""The BigQuery stand-in as the end-to-end suite gets it: it refuses what the real service
refuses (no token, a forged assertion) and keeps what it was given."""
import json
import urllib.error
import urllib.parse
import urllib.request

import pytest


def _post(url, data, headers=None):
    req = urllib.request.Request(url, data=data, method="POST", headers=headers or {})
    return urllib.request.urlopen(req, timeout=30)


def test_rest_needs_a_token(bigquery):
    bigquery.control("POST", "dataset", {"project": "p", "dataset": "d"})
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(f"{bigquery.url}/bigquery/v2/projects/p/datasets/d/tables/t",
                               timeout=30)
    assert err.value.code == 401


def test_token_endpoint_refuses_a_forged_assertion(bigquery):
    doc = json.loads(bigquery.credentials())
    assertion = ".".join(["eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9", "e30", "AAAA"])
    body = urllib.parse.urlencode({"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer",
                                   "assertion": assertion}).encode()
    with pytest.raises(urllib.error.HTTPError) as err:
        _post(doc["token_uri"], body, {"Content-Type": "application/x-www-form-urlencoded"})
    assert err.value.code == 400
    assert json.loads(err.value.read())["error"] == "invalid_grant"


def _token(bigquery):
    """An access token from the refresh-token grant of the authorized_user credentials."""
    doc = json.loads(bigquery.credentials("authorized_user"))
    body = urllib.parse.urlencode({"grant_type": "refresh_token", "client_id": doc["client_id"],
                                   "client_secret": doc["client_secret"],
                                   "refresh_token": doc["refresh_token"]}).encode()
    return json.loads(_post(doc["token_uri"], body).read())["access_token"]


def _insert_all(bigquery, token, row):
    """insertAll of one row into table p.d.t: the service's answer."""
    body = json.dumps({"rows": [{"json": row}]}).encode()
    url = f"{bigquery.url}/bigquery/v2/projects/p/datasets/d/tables/t/insertAll"
    return json.loads(_post(url, body, {"Authorization": f"Bearer {token}",
                                        "Content-Type": "application/json"}).read())


def test_refresh_token_grant_and_table_round_trip(bigquery):
    token = _token(bigquery)
    bigquery.control("POST", "table", {"project": "p", "dataset": "d", "table": "t",
                                       "schema": {"fields": [{"name": "x", "type": "INT64"}]},
                                       "rows": [{"x": "7"}]})
    req = urllib.request.Request(f"{bigquery.url}/bigquery/v2/projects/p/datasets/d/tables/t",
                                 headers={"Authorization": f"Bearer {token}"})
    table = json.loads(urllib.request.urlopen(req, timeout=30).read())
    assert table["numRows"] == "1"
    assert table["schema"]["fields"] == [{"name": "x", "type": "INT64"}]


def test_insert_all_reads_int64_as_the_real_service_does(bigquery):
    """An INT64 text is kept exactly and one that is no integer in range is refused; a JSON number
    is read as a double, as any JSON reader holding numbers as doubles does."""
    bigquery.control("POST", "dataset", {"project": "p", "dataset": "d"})
    bigquery.control("POST", "table", {"project": "p", "dataset": "d", "table": "t",
                                       "schema": {"fields": [{"name": "x", "type": "INT64"}]},
                                       "rows": []})
    token = _token(bigquery)

    def insert(value):
        return _insert_all(bigquery, token, {"x": value})

    def stored():
        return bigquery.control("GET", "table?project=p&dataset=d&table=t")["rows"]

    kept = [("9007199254740993", "9007199254740993"),
            ("-9223372036854775808", "-9223372036854775808"),
            ("9223372036854775807", "9223372036854775807"),
            (9007199254740993, 9007199254740992)]
    for sent, want in kept:
        assert "insertErrors" not in insert(sent), sent
        assert stored()[-1] == {"x": want}
    for sent in ["9223372036854775808", "-9223372036854775809", "1.5", "abc"]:
        answer = insert(sent)
        assert [(e["index"], [(x["reason"], x["location"]) for x in e["errors"]])
                for e in answer["insertErrors"]] == [(0, [("invalid", "x")])], sent
        assert len(stored()) == len(kept), sent


def test_insert_all_holds_decimals_to_their_type(bigquery):
    """NUMERIC holds 29 integer digits and 9 decimals, BIGNUMERIC (2^255 - 1)e-38 and 38 decimals:
    digits past the scale are rounded half away from zero, a value past the range is refused."""
    bigquery.control("POST", "table", {"project": "p", "dataset": "d", "table": "t", "schema": {
        "fields": [{"name": "n", "type": "NUMERIC"}, {"name": "b", "type": "BIGNUMERIC"}]},
        "rows": []})
    token = _token(bigquery)

    def insert(column, value):
        return _insert_all(bigquery, token, {column: value})

    big_max = "578960446186580977117854925043439539266.34992332820282019728792003956564819967"
    kept = [("n", "1.5", "1.5"), ("n", "1.0000000005", "1.000000001"),
            ("n", "-1.0000000005", "-1.000000001"), ("n", "0.00000000049", "0.000000000"),
            ("n", "9" * 29 + ".999999999", "9" * 29 + ".999999999"),
            ("n", "18446744073709551615", "18446744073709551615"), ("n", 0.25, 0.25),
            ("n", 0.1 + 0.2, "0.300000000"),
            ("b", "1." + "1" * 38 + "5", "1." + "1" * 37 + "2"), ("b", big_max, big_max),
            ("b", "-" + big_max[:-1] + "8", "-" + big_max[:-1] + "8")]
    for column, sent, want in kept:
        assert "insertErrors" not in insert(column, sent), sent
        assert bigquery.control("GET", "table?project=p&dataset=d&table=t")["rows"][-1] == \
            {column: want}
    for column, sent in [("n", "1" + "0" * 29), ("n", "9" * 29 + ".9999999995"), ("n", 1e30),
                         ("n", "NaN"), ("n", "abc"), ("b", big_max[:-1] + "8"),
                         ("b", "1" + "0" * 39)]:
        answer = insert(column, sent)
        assert [(e["index"], [(x["reason"], x["location"]) for x in e["errors"]])
                for e in answer["insertErrors"]] == [(0, [("invalid", column)])], sent
    assert len(bigquery.control("GET", "table?project=p&dataset=d&table=t")["rows"]) == len(kept)


def test_insert_all_refuses_what_a_field_cannot_hold(bigquery):
    """A fraction is no INT64 and a time stamp's text no DATE: the service refuses the row rather
    than cut the value, and so does the stand-in (Storage Write: tests/cpp/engine/sink/bigquery)."""
    bigquery.control("POST", "table", {"project": "p", "dataset": "d", "table": "t", "schema": {
        "fields": [{"name": "i", "type": "INT64"}, {"name": "n", "type": "INTEGER"},
                   {"name": "d", "type": "DATE"}]}, "rows": []})
    token = _token(bigquery)

    def insert(column, value):
        return _insert_all(bigquery, token, {column: value})

    kept = [("i", 7, 7), ("n", -2.0, -2), ("d", "2024-06-15", "2024-06-15"),
            ("d", "0001-01-01", "0001-01-01"), ("d", "2024-02-29", "2024-02-29")]
    for column, sent, want in kept:
        assert "insertErrors" not in insert(column, sent), sent
        assert bigquery.control("GET", "table?project=p&dataset=d&table=t")["rows"][-1] == \
            {column: want}
    for column, sent, message in [
            ("i", 0.1, "Cannot convert value to integer (bad value): 0.1"),
            ("n", -2.5, "Cannot convert value to integer (bad value): -2.5"),
            ("d", "2024-06-15T10:00:00.000000Z", "Invalid date: '2024-06-15T10:00:00.000000Z'"),
            ("d", "2024-06-15T10:00:00.000000", "Invalid date: '2024-06-15T10:00:00.000000'"),
            ("d", "2023-02-29", "Invalid date: '2023-02-29'")]:
        answer = insert(column, sent)
        assert [(e["index"], [(x["reason"], x["location"], x["message"]) for x in e["errors"]])
                for e in answer["insertErrors"]] == [(0, [("invalid", column, message)])], sent
    assert len(bigquery.control("GET", "table?project=p&dataset=d&table=t")["rows"]) == len(kept)
