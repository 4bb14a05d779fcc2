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


def test_refresh_token_grant_and_table_round_trip(bigquery):
    doc = json.loads(bigquery.credentials("authorized_user"))
    body = urllib.parse.urlencode({"grant_type": "refresh_token", "client_id": doc["client_id"],
                                   "client_secret": doc["client_secret"],
                                   "refresh_token": doc["refresh_token"]}).encode()
    token = json.loads(_post(doc["token_uri"], body).read())["access_token"]
    bigquery.control("POST", "table", {"project": "p", "dataset": "d", "table": "t",
                                       "schema": {"fields": [{"name": "x", "type": "INT64"}]},
                                       "rows": [{"x": "7"}]})
    req = urllib.request.Request(f"{bigquery.url}/bigquery/v2/projects/p/datasets/d/tables/t",
                                 headers={"Authorization": f"Bearer {token}"})
    table = json.loads(urllib.request.urlopen(req, timeout=30).read())
    assert table["numRows"] == "1"
    assert table["schema"]["fields"] == [{"name": "x", "type": "INT64"}]
