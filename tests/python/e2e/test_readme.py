"""The README's Python example, run as written against the test servers: only its connection
settings are pointed at them (PostgreSQL with TLS, the ClickHouse and S3 stand-ins)."""
import os
import re
import types

import pytest

import brindlepot
from test_archive_s3 import KEY, SECRET, S3StandIn

README = os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")
IMPORT = "import brindlepot as bp\n"


def readme_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def readme_example():
    blocks = readme_blocks()
    assert len(blocks) == 2, "the README has one example and one block of connection forms"
    assert blocks[0].startswith(IMPORT)
    return blocks[0][len(IMPORT):]


def test_readme_connection_forms_are_accepted():
    names = {}
    exec(compile(readme_blocks()[1], "<README connections>", "exec"), {"bp": brindlepot}, names)
    assert repr(names["mysql"]) == "MySQL(dsn=***)"
    assert repr(names["warehouse"]).startswith('BigQuery(project_id=Some("my-project")')


@pytest.fixture
def s3_archive():
    srv = S3StandIn(bucket="archive-bucket")
    try:
        yield srv
    finally:
        srv.stop()


def test_readme_example_runs_as_written(pg_tls, clickhouse, s3_archive, capsys):
    pg_tls.execute(
        "DROP TABLE IF EXISTS public.orders; "
        "CREATE TABLE public.orders (id bigint PRIMARY KEY, amount numeric(12, 2), "
        "updated_at timestamp NOT NULL); "
        "INSERT INTO public.orders SELECT g, g * 1.5, TIMESTAMP '2024-01-01' + g * INTERVAL '1 s' "
        "FROM generate_series(1, 1000) g")

    # Everything the example does stays as written; only where it connects changes.
    def postgres(*args, **kw):
        kw.update(host="localhost", port=pg_tls.port, user="postgres", password=None,
                  database="postgres", ca_cert_file=pg_tls.tls["ca"])
        return brindlepot.Postgres(*args, **kw)

    def clickhouse_target(url, **kw):
        kw.update(user="default", password="")
        return brindlepot.ClickHouse(clickhouse.url, **kw)

    def s3_archive_desc(bucket, **kw):
        kw.update(endpoint=s3_archive.url, access_key_id=KEY, secret_access_key=SECRET)
        return brindlepot.S3Archive(bucket, **kw)

    bp = types.SimpleNamespace(**{n: getattr(brindlepot, n) for n in dir(brindlepot)
                                  if not n.startswith("_")})
    bp.Postgres, bp.ClickHouse, bp.S3Archive = postgres, clickhouse_target, s3_archive_desc

    exec(compile(readme_example(), "<README example>", "exec"), {"bp": bp})

    out = capsys.readouterr().out
    assert re.search(r"^TransferResult\(rows_read=1000, rows_written=1000, .*"
                     r"new_watermark=Some\(\"2024-01-01 00:16:40\"\)\)$", out, re.M), out
    assert re.search(r"^1000 rows, \d+ rows/s$", out, re.M), out
    assert sorted(int(r["id"]) for r in clickhouse.rows("orders", "analytics")) == \
        list(range(1, 1001))
    archived = [k for k in s3_archive.state()["objects"]
                if k.startswith("archive-bucket/brindlepot/orders/")]
    assert len(archived) == 4  # one Parquet file per partition
