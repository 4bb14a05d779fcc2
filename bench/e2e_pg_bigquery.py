#!/usr/bin/env python3
"""End-to-end benchmark: PostgreSQL -> BigQuery stand-in (both write methods) beside
PostgreSQL -> ClickHouse stand-in, on the same mixed table (default 1,000,000 rows).

Both stand-ins run in discard mode (bodies parsed, rows counted and dropped), so the figures show
our side of the transfer. Each run is a fresh process (full mode, parallelism 4); the runs are
interleaved over --rounds rounds and the medians printed: rows/s (wall) and our CPU per row
(user + system time of the process running sync, the interpreter's start excluded).
Usage: bench/e2e_pg_bigquery.py [--rows N] [--rounds R]   (build first: cmake --build build)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "services"))
sys.path.insert(0, os.path.dirname(__file__))
import servers  # noqa: E402
from e2e_pg_clickhouse import TABLE, engine_dsn, start_clickhouse_discard  # noqa: E402

ENGINE_RUN = r"""
import json, os, sys, time
sys.path.insert(0, {build!r})
import brindlepot
dest = {dest}
c0 = os.times()
t0 = time.monotonic()
res = brindlepot.sync(brindlepot.Postgres({dsn!r}), dest, 'bench_dest', source_table='bench',
                      parallelism=4, partition_column='id')
secs = time.monotonic() - t0
c1 = os.times()
cpu = (c1.user - c0.user) + (c1.system - c0.system)
print(json.dumps(dict(rows=res.rows_written, secs=secs, cpu=cpu)))
"""


def control(url, path, body):
    req = urllib.request.Request(f"{url}/__control/{path}", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = os.path.join(ROOT, "build", "python")
    srv = servers.PgServer().start()
    ch, ch_url = start_clickhouse_discard()
    bq_dir = tempfile.mkdtemp(prefix="bq-bench-")
    fixture = os.path.join(ROOT, "tests/services/bigquery/fixture.sh")
    subprocess.run([fixture, "start", bq_dir], check=True)
    with open(os.path.join(bq_dir, "ports")) as f:
        http_port, grpc_port = (int(p) for p in f.read().split())
    bq_url = f"http://127.0.0.1:{http_port}"
    with open(os.path.join(bq_dir, "service_account.json")) as f:
        creds = f.read()
    env = dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn",
               BRINDLEPOT_BIGQUERY_REST_URL=f"{bq_url}/bigquery/v2",
               BRINDLEPOT_BIGQUERY_STORAGE_URL=f"http://127.0.0.1:{grpc_port}")
    control(bq_url, "dataset", {"project": "standin-project", "dataset": "bench"})
    control(bq_url, "knobs", {"discard": True})
    bq = ("brindlepot.BigQuery('standin-project', dataset_id='bench', credentials_json={creds!r}, "
          "write_method={method!r})")
    paths = {
        "ClickHouse (zstd)": f"brindlepot.ClickHouse({ch_url!r})",
        "BigQuery insert_all": bq.format(creds=creds, method="insert_all"),
        "BigQuery storage_write": bq.format(creds=creds, method="storage_write"),
    }
    results = {name: [] for name in paths}
    try:
        srv.psql(TABLE.format(rows=args.rows))
        srv.psql("VACUUM ANALYZE bench")
        for _ in range(args.rounds):
            for name, dest in paths.items():
                code = ENGINE_RUN.format(build=build, dsn=engine_dsn(srv), dest=dest)
                out = subprocess.run(["/usr/bin/python3", "-c", code], check=True,
                                     stdout=subprocess.PIPE, text=True, env=env)
                r = json.loads(out.stdout.strip().splitlines()[-1])
                assert r["rows"] == args.rows, r
                results[name].append(r)
    finally:
        subprocess.run([fixture, "stop", bq_dir], check=False)
        ch.terminate()
        ch.wait()
        srv.stop()

    print(f"\n{args.rows:,} rows, {args.rounds} interleaved rounds (medians), "
          f"{os.cpu_count()} CPUs, parallelism 4\n")
    print(f"{'destination':<26} {'rows/s':>12} {'secs':>7} {'CPU µs/row':>11}")
    for name, runs in results.items():
        secs = statistics.median(r["secs"] for r in runs)
        cpu = statistics.median(r["cpu"] / r["rows"] * 1e6 for r in runs)
        print(f"{name:<26} {args.rows / secs:>12,.0f} {secs:>7.2f} {cpu:>11.2f}")


if __name__ == "__main__":
    main()
