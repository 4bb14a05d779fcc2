#!/usr/bin/env python3
"""End-to-end benchmark: keyset chunked reads against one stream, PostgreSQL 15 and MariaDB 10.11
-> ClickHouse stand-in in discard mode.

Builds the mixed table of the other end-to-end benchmarks (default 5,000,000 rows, bigint primary
key `id`) in a throwaway server per source, then in interleaved rounds (median of --rounds,
default 3) runs brindlepot.sync in incremental mode (watermark `updated_at`, key `id`, the
engine's default memory budget, zstd inserts, parallelism 1), each run in a fresh process and
against a freshly reset stand-in, once with chunk_rows=--chunk-rows (default 100,000) and once
without (one stream over the same rows). Prints rows/s, the ratio chunked/single, the process's
CPU time per row and its peak RSS (VmHWM, interpreter and import included), with the load average.
With --baseline DIR (the python/ folder of another build, e.g. one of main; repeatable) each case
runs with that build too, the builds taking turns at going first. For PostgreSQL each round also
runs the physical reference: the engine's statements (one COPY, or per chunk the query for its
last key and one ordered COPY up to it) through psql to /dev/null, whose ratio is the cost of the
index-ordered chunk statements on the server alone.

Usage: bench/e2e_keyset.py [--source pg|mysql|both] [--rows N] [--rounds R] [--chunk-rows C]
[--baseline DIR ...] (build first: cmake --build build). Goal: chunked >= 0.8x single.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "services"))
import e2e_mysql_clickhouse as my_bench  # noqa: E402
import e2e_pg_clickhouse as pg_bench  # noqa: E402
import servers  # noqa: E402
from engine_run import builds, engine_run  # noqa: E402

INCREMENTAL = dict(mode="incremental", watermark="updated_at", key=["id"])


def psql_file(srv, sql):
    """Seconds for psql to run `sql` (COPY statements) from a file, output to /dev/null."""
    with tempfile.NamedTemporaryFile("w", suffix=".sql", delete=False) as f:
        f.write(sql)
    os.chmod(f.name, 0o644)
    try:
        t0 = time.monotonic()
        subprocess.run(srv.psql_argv("-f", f.name), check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0
    finally:
        os.unlink(f.name)


def start_pg(rows, chunk_rows):
    """The server, its source descriptor, and the physical references: the statements the engine
    sends (one COPY, or per chunk the query for its last key and one ordered COPY up to it) run by
    psql."""
    srv = servers.PgServer().start()
    srv.psql(pg_bench.TABLE.format(rows=rows))
    srv.psql("VACUUM ANALYZE bench")
    upper = srv.psql("SELECT max(updated_at) FROM bench").strip()
    where = f"WHERE updated_at <= '{upper}'"
    select = f"SELECT {pg_bench.COLUMNS} FROM bench {where}"
    single = f"COPY ({select}) TO STDOUT (FORMAT binary);\n"
    # The ids are 1..rows, so a chunk's last key is the cursor plus chunk_rows.
    chunks = "".join(
        f"SELECT id FROM bench {where} AND id > {lo} ORDER BY id ASC LIMIT 1 OFFSET "
        f"{chunk_rows - 1} \\g /dev/null\n"
        f"COPY ({select} AND id > {lo}"
        f"{f' AND id <= {lo + chunk_rows}' if lo + chunk_rows <= rows else ''} ORDER BY id ASC) "
        f"TO STDOUT (FORMAT binary);\n" for lo in range(0, rows + 1, chunk_rows))
    refs = [("psql COPY, one stream", lambda: psql_file(srv, single)),
            ("psql COPY, chunks", lambda: psql_file(srv, chunks))]
    return srv, f"brindlepot.Postgres({pg_bench.engine_dsn(srv)!r})", refs


def start_mysql(rows, chunk_rows):
    srv = servers.MariaDbServer(options=["--innodb-buffer-pool-size=2G"]).start()
    srv.sql(my_bench.TABLE.format(rows=rows), database="test")
    srv.sql("ANALYZE TABLE bench", database="test")
    return srv, f"brindlepot.MySQL({srv.url!r})", []


SOURCES = {"pg": ("PostgreSQL", start_pg), "mysql": ("MariaDB", start_mysql)}


def run(url, source, rows, options, build=None):
    pg_bench.control(url, "/__control/reset", "POST")  # no stored watermark: every row is read
    r = engine_run(source, url, 1, pg_bench.DEFAULT_BUDGET, options={**INCREMENTAL, **options},
                   **({"build": build} if build else {}))
    if r["rows"] != rows:
        raise RuntimeError(f"expected {rows} rows, the engine wrote {r['rows']}")
    return r


def bench_source(name, start, url, args):
    t0 = time.monotonic()
    srv, source, refs = start(args.rows, args.chunk_rows)
    print(f"{name}: table of {args.rows:,} rows built in {time.monotonic() - t0:.1f}s", flush=True)
    engines = builds(args.baseline)
    reads = [("single stream", {}), (f"chunk_rows={args.chunk_rows:,}",
                                     dict(chunk_rows=args.chunk_rows))]
    cases = [(read if len(engines) == 1 else f"{read}, {build}", options, folder)
             for read, options in reads for build, folder in engines]
    runs = {label: [] for label, _, _ in cases}
    ref_secs = {label: [] for label, _ in refs}
    try:
        run(url, source, args.rows, {})  # warm the server's cache
        for rnd in range(args.rounds):
            for read in range(len(reads)):
                # The builds of a read take turns at going first.
                group = cases[read * len(engines):(read + 1) * len(engines)]
                shift = rnd % len(group)
                for label, options, folder in group[shift:] + group[:shift]:
                    r = run(url, source, args.rows, options, folder)
                    runs[label].append(r)
                    print(f"  round {rnd + 1} {label}: {args.rows / r['secs']:,.0f} rows/s, "
                          f"load {os.getloadavg()[0]:.1f}", flush=True)
            for label, ref in refs:
                ref_secs[label].append(ref())
    finally:
        srv.stop()
    return runs, ref_secs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", choices=["pg", "mysql", "both"], default="both")
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--chunk-rows", type=int, default=100_000)
    ap.add_argument("--baseline", action="append", default=[], metavar="DIR",
                    help="python/ folder of another build to run interleaved (repeatable)")
    args = ap.parse_args()
    if args.rows < 1 or args.rounds < 1 or args.chunk_rows < 1:
        ap.error("--rows, --rounds and --chunk-rows must be at least 1")
    picked = ["pg", "mysql"] if args.source == "both" else [args.source]

    ch, url = pg_bench.start_clickhouse_discard()
    load_before = os.getloadavg()
    results = {}
    try:
        for key in picked:
            name, start = SOURCES[key]
            results[name] = bench_source(name, start, url, args)
    finally:
        ch.terminate()
        ch.wait()
    load_after = os.getloadavg()

    print(f"\n{args.rows:,} rows, {os.cpu_count()} CPUs, median of {args.rounds} rounds; load "
          f"average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    print(f"{'source':<11} {'read':<34} {'rows/s':>11} {'ratio':>6} {'CPU us/row':>11} "
          f"{'peak RSS':>9}")
    for name, (runs, ref_secs) in results.items():
        single = None
        for label, rs in runs.items():
            rate = statistics.median(args.rows / r["secs"] for r in rs)
            single = single or rate
            cpu = statistics.median(r["cpu"] for r in rs) / args.rows * 1e6
            peak = statistics.median(r["peak"] for r in rs) / 2**20
            print(f"{name:<11} {label:<34} {rate:>11,.0f} {rate / single:>5.2f}x {cpu:>11.3f} "
                  f"{peak:>5.0f} MiB")
        single = None
        for label, secs in ref_secs.items():
            rate = statistics.median(args.rows / s for s in secs)
            single = single or rate
            print(f"{name:<11} {label:<34} {rate:>11,.0f} {rate / single:>5.2f}x")


if __name__ == "__main__":
    main()
