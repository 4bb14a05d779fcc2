"""The README against the test servers: its Python blocks run as written, only their connection
settings pointed at the servers (PostgreSQL with TLS, the ClickHouse and S3 stand-ins), and its
statements on engines, stopping and schema changes checked by doing what they say."""
import os
import re

import pytest

import _as_written as as_written
import brindlepot
from test_archive_s3 import KEY, SECRET, S3StandIn

README = os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")
IMPORT = as_written.IMPORT


def readme_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def readme_block(holding):
    """The one Python block of the README that holds this text."""
    [block] = [b for b in readme_blocks() if holding in b]
    return block


def readme_example():
    block = readme_block(IMPORT)
    assert block.startswith(IMPORT)
    return block[len(IMPORT):]


def test_readme_connection_forms_are_accepted():
    names = {}
    exec(compile(readme_block("mysql = bp.MySQL("), "<README connections>", "exec"),
         {"bp": brindlepot}, names)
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
    as_written.run(readme_example(), "<README example>",
                   Postgres=as_written.pointed(brindlepot.Postgres, host="localhost",
                                               port=pg_tls.port, user="postgres", password=None,
                                               database="postgres", ca_cert_file=pg_tls.tls["ca"]),
                   ClickHouse=as_written.pointed(brindlepot.ClickHouse, args=(clickhouse.url,),
                                                 user="default", password=""),
                   S3Archive=as_written.pointed(brindlepot.S3Archive, endpoint=s3_archive.url,
                                                access_key_id=KEY, secret_access_key=SECRET))

    out = capsys.readouterr().out
    assert re.search(r"^TransferResult\(rows_read=1000, rows_written=1000, .*"
                     r"new_watermark=Some\(\"2024-01-01 00:16:40\"\)\)$", out, re.M), out
    assert re.search(r"^1000 rows, \d+ rows/s$", out, re.M), out
    assert sorted(int(r["id"]) for r in clickhouse.rows("orders", "analytics")) == \
        list(range(1, 1001))
    archived = [k for k in s3_archive.state()["objects"]
                if k.startswith("archive-bucket/brindlepot/orders/")]
    assert len(archived) == 4  # one Parquet file per partition
