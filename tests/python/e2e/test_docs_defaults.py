"""The defaults docs/options.md names where the signatures show `...` and the printed forms do
not, checked by what a transfer does when the option is left out."""
import ast
import socket
import threading

import pytest

from _docs_helpers import code, sections
from test_archive_s3 import KEY, SECRET, S3StandIn, read_parquet

PAGE = sections("options.md")


def default(section, option):
    [row] = [r for r in PAGE[f"`{section}`"] if code(r[0]) == option]
    return ast.literal_eval(code(row[1]))


@pytest.fixture
def orders(pg, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id bigint PRIMARY KEY, v text, "
               f"updated_at timestamp NOT NULL); INSERT INTO {unique_name} SELECT g, 'v' || g, "
               f"TIMESTAMP '2024-01-01' + g * INTERVAL '1 s' FROM generate_series(1, 50) g")
    return unique_name


def test_sync_defaults(bp, pg, clickhouse, orders):
    assert default("sync", "mode") == "full"
    seen = {}

    def on_progress(p):
        seen["apps"] = {r[0] for r in pg.execute("SELECT application_name FROM pg_stat_activity")}

    def validate(info):
        seen["staging"] = info.staging_table

    src, target = bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url)
    # Full mode, although a watermark is given: none is stored, so no state table is made.
    res = bp.sync(src, target, "orders", source_table=orders, watermark="updated_at",
                  on_progress=on_progress, validate=validate)
    assert res.new_watermark is None and clickhouse.table_names() == ["orders"]
    assert default("sync", "application_name") in seen["apps"]
    assert seen["staging"].startswith("orders" + default("sync", "staging_suffix") + "_")
    bp.sync(src, target, "orders", source_table=orders, mode="incremental",
            watermark="updated_at", key=["id"])
    assert default("sync", "state_table_name") in clickhouse.table_names()


def test_clickhouse_and_http_defaults(bp, pg, clickhouse, reporting, orders):
    bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url), "orders", source_table=orders)
    [insert] = [r for r in clickhouse.requests() if r["rows"]]
    assert insert["headers"]["x-clickhouse-user"] == default("ClickHouse", "user")
    assert insert["headers"]["x-clickhouse-key"] == default("ClickHouse", "password")
    assert insert["encoding"] == default("ClickHouse", "compression")
    assert dict(insert["params"])["database"] == default("ClickHouse", "database")
    # A JSON answer read without format=, with the method the page names.
    reporting.config(http={"records": [{"id": 1}]})
    assert default("HttpApi", "format") == "json"
    bp.sync(bp.HttpApi(reporting.url + "/records", [("id", "INT64")], records_path="data",
                       from_date="2024-01-01"), bp.ClickHouse(clickhouse.url), "api")
    assert [r["method"] for r in reporting.requests()] == [default("HttpApi", "method")]


def test_archive_compression_default(bp, pg, clickhouse, orders):
    s3 = S3StandIn(bucket="archive")
    try:
        archive = bp.S3Archive("archive", endpoint=s3.url, access_key_id=KEY,
                               secret_access_key=SECRET)
        bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(clickhouse.url, archive=archive), "orders",
                source_table=orders, parallelism=1)
        [key] = [k for k in s3.state()["objects"] if k.startswith("archive/")]
        assert default("S3Archive", "prefix") == "" and key.startswith("archive/orders/dt=")
        report = read_parquet(s3.object(key[len("archive/"):]))
        assert report["columns"][0]["codecs"] == [default("S3Archive", "compression").upper()]
    finally:
        s3.stop()


class ConnectCatcher:
    """A local HTTP proxy that notes the host of each CONNECT and refuses it."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.targets = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                line = conn.makefile("rb").readline().decode()
                self.targets.append(line.split()[1] if line.startswith("CONNECT ") else line)
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("make, host", [
    (lambda bp: bp.AppsFlyer("t", "app", "installs_report", [("a", "STRING")],
                             from_date="2024-01-01", to_date="2024-01-01"),
     lambda: default("AppsFlyer", "base_url").split("://")[1] + ":443"),
    (lambda bp: bp.CleverTap("acc", "pass", "ev", [("a", "STRING")], from_date="2024-01-01",
                             to_date="2024-01-01"),
     lambda: default("CleverTap", "region") + ".api.clevertap.com:443"),
], ids=["AppsFlyer.base_url", "CleverTap.region"])
def test_service_address_defaults(bp, clickhouse, monkeypatch, make, host):
    proxy = ConnectCatcher()
    try:
        monkeypatch.setenv("https_proxy", proxy.url)
        with pytest.raises(RuntimeError):
            bp.sync(make(bp), bp.ClickHouse(clickhouse.url), "api")
    finally:
        proxy.close()
    assert proxy.targets and set(proxy.targets) == {host()}
