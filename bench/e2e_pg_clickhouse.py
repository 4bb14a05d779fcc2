#!/usr/bin/env python3
"""End-to-end benchmark: PostgreSQL -> ClickHouse stand-in (discard mode).

Builds a mixed table (default 5,000,000 rows) in a throwaway PostgreSQL 15, then measures in the
same run:
  - psql: `COPY (...) TO STDOUT (FORMAT binary)` > /dev/null, once whole and as 4 in parallel over
    the same id ranges the engine uses (the physical reference);
  - the engine (brindlepot.sync, full mode) with parallelism 1 and 4, each in a fresh process so
    its peak RSS (VmHWM) is its own: the default memory budget and 64 MiB, with the default zstd
    insert compression, and without compression (which shows the read path alone).
Prints a table of rows/s and peak RSS. Usage: bench/e2e_pg_clickhouse.py [--rows N]
(build the extension first: cmake --build build).
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "services"))
import servers  # noqa: E402

TABLE = """
CREATE TABLE bench (
  id bigint PRIMARY KEY, customer text NOT NULL, country char(2), amount numeric(12, 2),
  discount float4, paid bool, items int2, order_day date, created_at timestamptz NOT NULL,
  updated_at timestamp NOT NULL, details jsonb, ref uuid);
INSERT INTO bench
SELECT g, 'customer ' || (g % 50000), (ARRAY['DE','FR','US','JP','BR','IN'])[1 + g % 6],
       round((random() * 1000)::numeric, 2), CASE WHEN g % 9 = 0 THEN NULL ELSE (g % 30) / 100.0 END,
       g % 3 <> 0, (1 + g % 12)::int2, DATE '2023-01-01' + (g % 700),
       TIMESTAMPTZ '2023-01-01 00:00:00+00' + g * INTERVAL '1 second',
       TIMESTAMP '2023-01-01 00:00:00' + g * INTERVAL '1 second',
       jsonb_build_object('channel', (ARRAY['web','app','shop'])[1 + g % 3], 'n', g),
       md5(g::text)::uuid
FROM generate_series(1, {rows}) g;
"""

COLUMNS = ("id, customer, country, amount, discount, paid, items, order_day, created_at, "
           "updated_at, details, ref")

ENGINE_RUN = r"""
import json, sys, time
sys.path.insert(0, {build!r})
import brindlepot
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
base = hwm()
t0 = time.monotonic()
res = brindlepot.sync(brindlepot.Postgres({dsn!r}), brindlepot.ClickHouse({url!r}, compression={compression!r}), 'bench_dest',
                      source_table='bench', parallelism={par}, partition_column='id',
                      max_memory_bytes={budget})
secs = time.monotonic() - t0
print(json.dumps(dict(rows=res.rows_written, secs=secs, peak=hwm(), base=base)))
"""


def psql_copy(srv, where=""):
    sql = f"COPY (SELECT {COLUMNS} FROM bench{where}) TO STDOUT (FORMAT binary)"
    cmd = ["runuser", "-u", "postgres", "--", f"{servers.PG_BIN}/psql", "-X", "-q", "-h", srv.sock,
           "-p", str(srv.port), "-U", "postgres", "-d", "postgres", "-c", sql]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL)


def start_clickhouse_discard():
    """The ClickHouse stand-in in discard mode: (process, base URL)."""
    ch = subprocess.Popen(["node", os.path.join(ROOT, "tests/services/clickhouse/server.mjs"),
                           "--port", "0", "--discard", "--watch-stdin"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return ch, f"http://127.0.0.1:{int(ch.stdout.readline())}"


def time_procs(procs):
    t0 = time.monotonic()
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError("psql failed")
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5_000_000)
    args = ap.parse_args()
    build = os.path.join(ROOT, "build", "python")

    srv = servers.PgServer().start()
    ch, url = start_clickhouse_discard()
    results = []
    try:
        t0 = time.monotonic()
        srv.psql(TABLE.format(rows=args.rows))
        srv.psql("VACUUM ANALYZE bench")
        print(f"table of {args.rows:,} rows built in {time.monotonic() - t0:.1f}s", flush=True)
        size = srv.psql("SELECT pg_size_pretty(pg_table_size('bench'))").strip()

        # Warm the cache once so every reader sees the same state.
        time_procs([psql_copy(srv)])
        secs = time_procs([psql_copy(srv)])
        results.append(("psql COPY binary > /dev/null", 1, args.rows / secs, secs, None))
        step = (args.rows + 3) // 4
        ranges = [f" WHERE id >= {1 + i * step} AND id <= {min(args.rows, (i + 1) * step)}"
                  for i in range(4)]
        secs = time_procs([psql_copy(srv, r) for r in ranges])
        results.append(("psql COPY binary x4 (same ranges)", 4, args.rows / secs, secs, None))

        runs = [(1, 536870912, "zstd"), (4, 536870912, "zstd"), (1, 64 << 20, "zstd"),
                (4, 64 << 20, "zstd"), (1, 64 << 20, "none"), (4, 64 << 20, "none")]
        for par, budget, compression in runs:
            code = ENGINE_RUN.format(build=build, dsn=srv.dsn, url=url, par=par, budget=budget,
                                     compression=compression)
            out = subprocess.run(["/usr/bin/python3", "-c", code], check=True,
                                 stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn"))
            r = json.loads(out.stdout.strip().splitlines()[-1])
            assert r["rows"] == args.rows, r
            results.append((f"engine, {budget >> 20} MiB budget, {compression}", par,
                            args.rows / r["secs"], r["secs"], (r["peak"], r["base"])))
    finally:
        ch.terminate()
        ch.wait()
        srv.stop()

    ref = results[0][2]
    print(f"\n{args.rows:,} rows, table {size}, {os.cpu_count()} CPUs\n")
    print(f"{'reader':<40} {'par':>3} {'rows/s':>12} {'secs':>7} {'vs psql':>8} {'peak RSS':>10} "
          f"{'(import)':>9}")
    for name, par, rate, secs, rss in results:
        peak = f"{rss[0] / 2**20:7.0f} MiB" if rss else ""
        base = f"{rss[1] / 2**20:6.0f} MiB" if rss else ""
        print(f"{name:<40} {par:>3} {rate:>12,.0f} {secs:>7.2f} {rate / ref:>7.2f}x {peak:>10} "
              f"{base:>9}")


if __name__ == "__main__":
    main()
