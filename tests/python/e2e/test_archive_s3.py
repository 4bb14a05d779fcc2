"""The Parquet archive end to end: PostgreSQL into the ClickHouse stand-in with
archive=S3Archive(...) pointing at the signature-checking S3 stand-in
(tests/services/s3/sigcheck_s3.py), objects read back with hyparquet."""

import json
import os
import re
import subprocess
import time
import urllib.parse
import urllib.request
from datetime import datetime, timezone

import pytest

from brindlepot import ClickHouse, Postgres, S3Archive, sync

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
S3_DIR = os.path.join(ROOT, "tests", "services", "s3")
KEY, SECRET = "AKIDSTANDIN", "standin/secret+key"


class S3StandIn:
    def __init__(self, bucket="archive"):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(S3_DIR, "sigcheck_s3.py"), "--bucket", bucket],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def state(self):
        with urllib.request.urlopen(self.url + "/__control/state", timeout=30) as r:
            return json.loads(r.read())

    def object(self, key):
        q = urllib.parse.urlencode({"key": "archive/" + key})
        with urllib.request.urlopen(self.url + "/__control/object?" + q, timeout=30) as r:
            return r.read()

    def stop(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(10)


@pytest.fixture(scope="module")
def s3():
    srv = S3StandIn()
    try:
        yield srv
    finally:
        srv.stop()


def read_parquet(data):
    out = subprocess.run(["node", os.path.join(S3_DIR, "parquet_check.mjs"), "-"], input=data,
                         capture_output=True, check=True)
    return json.loads(out.stdout)


@pytest.fixture
def table(pg, unique_name):
    pg.execute(
        f"DROP TABLE IF EXISTS {unique_name}; "
        f"CREATE TABLE {unique_name} (id bigint NOT NULL, name text, amount float8, "
        f"at timestamptz, day date); "
        f"INSERT INTO {unique_name} SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE 'n' || g END, "
        f"g * 1.25, TIMESTAMPTZ '2024-06-30 12:00:00+00' + g * INTERVAL '1 second', "
        f"DATE '2024-01-01' + g FROM generate_series(1, 5000) g")
    return unique_name


def test_one_object_per_partition_holding_exactly_the_rows(pg, clickhouse, s3, table):
    before = int(time.time())
    archive = S3Archive("archive", prefix="/exports/", endpoint=s3.url, access_key_id=KEY,
                        secret_access_key=SECRET, compression="snappy")
    result = sync(Postgres(pg.url), ClickHouse(clickhouse.url, archive=archive), table,
                  source_table=table, partition_column="id", parallelism=3)
    after = int(time.time())
    assert result.rows_written == 5000

    mine = {k: v for k, v in s3.state()["objects"].items()
            if k.startswith(f"archive/exports/{table}/")}
    parts = sorted(k.rsplit("/part-", 1)[1] for k in mine)
    assert parts == ["range-0.parquet", "range-1.parquet", "range-2.parquet"]
    rows = []
    for full in mine:
        m = re.fullmatch(rf"archive/exports/{table}/dt=(\d{{4}}-\d\d-\d\d)/run=(\d+)/"
                         r"part-(range-\d+|null-key|all)\.parquet", full)
        assert m, full
        run = int(m.group(2))
        assert before <= run <= after
        assert m.group(1) == datetime.fromtimestamp(run, timezone.utc).strftime("%Y-%m-%d")
        report = read_parquet(s3.object(full[len("archive/"):]))
        assert [c["name"] for c in report["columns"]] == ["id", "name", "amount", "at", "day"]
        assert report["columns"][0]["codecs"] in ([], ["SNAPPY"])
        rows += report["rows"]
    rows.sort(key=lambda r: int(r[0]))
    assert len(rows) == 5000
    assert rows[0] == ["1", "n1", 1.25, str(1719748801 * 1_000_000), 19724]
    assert rows[6] == ["7", None, 8.75, str(1719748807 * 1_000_000), 19730]
    assert [int(r[0]) for r in rows] == list(range(1, 5001))


def test_wrong_credentials_fail_the_transfer_and_leave_no_object(pg, clickhouse, s3, table):
    archive = S3Archive("archive", prefix="bad", endpoint=s3.url, access_key_id=KEY,
                        secret_access_key="not-the-secret")
    with pytest.raises(RuntimeError) as e:
        sync(Postgres(pg.url), ClickHouse(clickhouse.url, archive=archive), table,
             source_table=table, parallelism=1)
    assert "s3 archive: failed to finalize parquet file 'bad/" in str(e.value)
    assert "403 Forbidden: SignatureDoesNotMatch" in str(e.value)
    assert "not-the-secret" not in str(e.value)
    assert not [k for k in s3.state()["objects"] if k.startswith("archive/bad/")]


def test_plain_http_endpoint_refused_without_explicit_endpoint(pg, clickhouse, table,
                                                              monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEY)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
    with pytest.raises(RuntimeError) as e:
        sync(Postgres(pg.url), ClickHouse(clickhouse.url, archive=S3Archive("archive")), table,
             source_table=table, parallelism=1)
    assert str(e.value).endswith(
        "configuration error: s3 archive: failed to build S3 client: endpoint "
        "'http://127.0.0.1:1' uses plain HTTP, which is allowed only for an explicitly "
        "configured endpoint")
