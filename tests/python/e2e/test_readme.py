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


def readme_text():
    with open(README, encoding="utf-8") as f:
        return " ".join(f.read().split())


@pytest.fixture
def orders(pg):
    """public.orders with 1000 rows in the plain PostgreSQL."""
    pg.execute("DROP TABLE IF EXISTS public.orders; "
               "CREATE TABLE public.orders (id bigint PRIMARY KEY, v text, day date NOT NULL, "
               "updated_at timestamp NOT NULL); "
               "INSERT INTO public.orders SELECT g, 'v' || g, DATE '2024-01-01' + g / 100, "
               "TIMESTAMP '2024-01-01' + g * INTERVAL '1 s' FROM generate_series(1, 1000) g")
    return pg


@pytest.mark.parametrize("first, engine, later", [
    (dict(mode="full"), "MergeTree", dict(mode="incremental", watermark="updated_at")),
    (dict(mode="incremental", watermark="updated_at"), "ReplacingMergeTree(`updated_at`)",
     dict(mode="full")),
    (dict(mode="incremental", watermark="id"), "ReplacingMergeTree(`id`)", dict(mode="full")),
    (dict(mode="incremental", watermark="day"), "ReplacingMergeTree(`day`)", dict(mode="full")),
    (dict(mode="incremental", watermark="v"), "ReplacingMergeTree", dict(mode="full")),
])
def test_the_first_run_chooses_the_engine_and_later_runs_keep_it(bp, orders, clickhouse, first,
                                                                 engine, later):
    assert ("a table first created by an incremental run is `ReplacingMergeTree` sorted by `key` "
            "(with the watermark column as its version when that is an integer, date or "
            "time-stamp column), and one first created by a full run is `MergeTree`, which keeps "
            "every repeat; later runs, full ones included, keep the table's engine") \
        in readme_text()
    src, target = bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url)
    for kw in (first, later):
        bp.sync(src, target, "orders", source_table="public.orders", key=["id"], **kw)
        t = clickhouse.table("orders")
        assert (t["engine"], t["order_by"]) == (engine, ["id"])
    if engine == "MergeTree":  # the incremental run read everything again, and both stay
        assert len(clickhouse.rows("orders")) == 2000


def test_readme_full_then_incremental_flow(bp, orders, clickhouse):
    flow = readme_block('engine="ReplacingMergeTree"')
    names = {"bp": bp, "source": bp.Postgres(orders.dsn()),
             "target": bp.ClickHouse(clickhouse.url)}
    exec(compile(flow, "<README flow>", "exec"), names)
    t = clickhouse.table("orders")
    assert (t["engine"], t["order_by"]) == ("ReplacingMergeTree", ["id"])
    # The first incremental run read everything again: the repeats share their key, which this
    # engine collapses when it merges.
    ids = sorted(int(r["id"]) for r in clickhouse.rows("orders"))
    assert ids == sorted(list(range(1, 1001)) * 2)
