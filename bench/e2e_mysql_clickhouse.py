#!/usr/bin/env python3
"""End-to-end benchmark: MySQL (MariaDB 10.11) -> ClickHouse stand-in (discard mode).

Builds a mixed table (default 5,000,000 rows) in a throwaway MariaDB, then measures, in
interleaved rounds (median of --rounds, default 3):
  - build/bench/mysql_fetch_loop: the same prepared SELECT the engine sends, fetched row by row
    into bound buffers and dropped (the physical reference), whole and as 4 processes over the
    id ranges the engine uses;
  - `mariadb --quick -e "SELECT ..." > /dev/null` (the text protocol, for comparison);
  - the engine (brindlepot.sync, full mode) with parallelism 1 and 4 for every memory budget of
    --budget-mib (default 64) and insert compression of --compression (default zstd), each in a
    fresh process so that its peak RSS (VmHWM) is its own; with --baseline DIR (the python/ folder
    of another build, e.g. one of main; repeatable) each case runs with that build too, the
    builds taking turns at going first.
Prints a table of rows/s, CPU microseconds per row (user + system of the reader's processes: the
fetch loops, the mariadb client, or the whole engine process with its compression and upload
threads), the engine's minor page faults per thousand rows and its three busiest threads' CPU
over the run's time, peak RSS, and the CPU of the MariaDB server and of the stand-in over the
run's time (100 % is one core), with the load average of each round. Usage:
bench/e2e_mysql_clickhouse.py [--rows N] [--rounds R] [--compression none|gzip|zstd ...]
[--budget-mib M ...] [--baseline DIR ...] (build first: cmake --build build).
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "services"))
import servers  # noqa: E402
from engine_run import builds, busiest, engine_run, in_turn, process_cpu  # noqa: E402

TABLE = """
CREATE TABLE bench (
  id BIGINT PRIMARY KEY, customer VARCHAR(40) NOT NULL, country CHAR(2), amount DECIMAL(12, 2),
  discount FLOAT, paid TINYINT(1), items SMALLINT, order_day DATE, created_at TIMESTAMP NOT NULL,
  updated_at DATETIME NOT NULL, details JSON, ref CHAR(32));
INSERT INTO bench
SELECT seq, CONCAT('customer ', seq % 50000), ELT(1 + seq % 6, 'DE', 'FR', 'US', 'JP', 'BR', 'IN'),
       ROUND(RAND() * 1000, 2), IF(seq % 9 = 0, NULL, (seq % 30) / 100), seq % 3 <> 0,
       1 + seq % 12, DATE '2023-01-01' + INTERVAL (seq % 700) DAY,
       TIMESTAMP '2023-01-01 00:00:00' + INTERVAL seq SECOND,
       TIMESTAMP '2023-01-01 00:00:00' + INTERVAL seq SECOND,
       JSON_OBJECT('channel', ELT(1 + seq % 3, 'web', 'app', 'shop'), 'n', seq), MD5(seq)
FROM seq_1_to_{rows};
"""

COLUMNS = ("`id`, `customer`, `country`, `amount`, `discount`, `paid`, `items`, `order_day`, "
           "`created_at`, `updated_at`, `details`, `ref`")
SELECT = f"SELECT {COLUMNS} FROM `bench`"


def id_ranges(rows, parts):
    # The engine's split: ceil(rows / parts) keys a range.
    step = (rows + parts - 1) // parts
    return [f" WHERE `id` >= {1 + i * step} AND `id` <= {min(rows, (i + 1) * step)}"
            for i in range(parts)]


def fetch_loop(srv, parts, rows):
    exe = os.path.join(ROOT, "build", "bench", "mysql_fetch_loop")
    wheres = id_ranges(rows, parts) if parts > 1 else [""]
    t0 = time.monotonic()
    procs = [subprocess.Popen([exe, "127.0.0.1", str(srv.port), "root", "test", SELECT + w],
                              stdout=subprocess.PIPE, text=True) for w in wheres]
    total, cpu = 0, 0.0
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            raise RuntimeError("mysql_fetch_loop failed")
        res = json.loads(out)
        total += res["rows"]
        cpu += res["cpu"]
    assert total == rows, total
    return time.monotonic() - t0, cpu, None, None


def children_cpu():
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    return use.ru_utime + use.ru_stime


def cli_quick(srv, rows):
    c0 = children_cpu()
    t0 = time.monotonic()
    subprocess.run(["mariadb", "--no-defaults", "--quick", "--protocol=TCP", "-h", "127.0.0.1",
                    "-P", str(srv.port), "-uroot", "-D", "test", "-N", "-B", "-e", SELECT],
                   check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - t0, children_cpu() - c0, None, None


def engine(srv, url, par, rows, budget, compression, build):
    r = engine_run(f"brindlepot.MySQL({srv.url!r})", url, par, budget, compression, build=build)
    assert r["rows"] == rows, r
    return r["secs"], r["cpu"], (r["peak"], r["base"]), (r["faults"], r["threads"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--compression", nargs="+", default=["zstd"])
    ap.add_argument("--budget-mib", type=int, nargs="+", default=[64])
    ap.add_argument("--baseline", action="append", default=[], metavar="DIR",
                    help="python/ folder of another build to run interleaved (repeatable)")
    args = ap.parse_args()
    engines = builds(args.baseline)

    srv = servers.MariaDbServer(options=["--innodb-buffer-pool-size=2G"]).start()
    ch = subprocess.Popen(["node", os.path.join(ROOT, "tests/services/clickhouse/server.mjs"),
                           "--port", "0", "--discard", "--watch-stdin"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(ch.stdout.readline())}"
    except ValueError:
        # The stand-in did not start (its error is on stderr): leave no server behind.
        ch.wait()
        srv.stop()
        raise
    # Groups of readers run one after another in a round; the builds of a case take turns at
    # going first.
    groups = [
        [("C fetch loop, prepared SELECT", 1, lambda: fetch_loop(srv, 1, args.rows))],
        [("C fetch loop x4 (same ranges)", 4, lambda: fetch_loop(srv, 4, args.rows))],
        [("mariadb --quick > /dev/null", 1, lambda: cli_quick(srv, args.rows))],
        *([(f"{label}, {mib} MiB, {comp}", par,
            lambda par=par, mib=mib, comp=comp, build=build: engine(
                srv, url, par, args.rows, mib << 20, comp, build))
           for label, build in engines]
          for mib in args.budget_mib for comp in args.compression for par in (1, 4)),
    ]
    readers = [reader for group in groups for reader in group]
    samples = {(name, par): [] for name, par, _ in readers}
    try:
        t0 = time.monotonic()
        srv.sql(TABLE.format(rows=args.rows), database="test")
        srv.sql("ANALYZE TABLE bench", database="test")
        print(f"table of {args.rows:,} rows built in {time.monotonic() - t0:.1f}s", flush=True)
        size = srv.sql("SELECT ROUND((data_length + index_length) / 1048576) FROM "
                       "information_schema.tables WHERE table_name = 'bench'").strip()
        fetch_loop(srv, 1, args.rows)  # warm the buffer pool once
        for rnd in range(args.rounds):
            for name, par, run in (r for group in groups for r in in_turn(group, rnd)):
                src0, recv0 = process_cpu(srv.proc.pid), process_cpu(ch.pid)
                secs, cpu, rss, engine_only = run()
                busy = ((process_cpu(srv.proc.pid) - src0) / secs,
                        (process_cpu(ch.pid) - recv0) / secs)
                samples[(name, par)].append((secs, cpu, rss, busy, engine_only))
                print(f"round {rnd + 1}: {name} (par {par}): {args.rows / secs:,.0f} rows/s, "
                      f"{cpu / args.rows * 1e6:.2f} us CPU/row, load average "
                      f"{os.getloadavg()[0]:.1f}", flush=True)
    finally:
        ch.terminate()
        ch.wait()
        srv.stop()

    def median(reader):
        runs = sorted(samples[reader], key=lambda s: s[0])
        return runs[len(runs) // 2]

    refs = {par: args.rows / median((name, par))[0] for name, par, _ in readers
            if name.startswith("C fetch loop")}
    print(f"\n{args.rows:,} rows, table {size} MiB, {os.cpu_count()} CPUs, median of "
          f"{args.rounds} rounds\n")
    print(f"{'reader':<34} {'par':>3} {'rows/s':>12} {'secs':>7} {'vs C loop':>9} "
          f"{'CPU us/row':>10} {'flt/krow':>8} {'peak RSS':>10} {'(import)':>9} {'server':>6} "
          f"{'recv':>5}  busiest threads")
    for name, par, _ in readers:
        runs = samples[(name, par)]
        secs, _, rss, (src, recv), engine_only = median((name, par))
        cpu = statistics.median_high(s[1] for s in runs)
        rate = args.rows / secs
        peak = f"{rss[0] / 2**20:7.0f} MiB" if rss else ""
        base = f"{rss[1] / 2**20:6.0f} MiB" if rss else ""
        faults, threads = "", ""
        if engine_only:
            faults = f"{statistics.median_high(s[4][0] for s in runs) / args.rows * 1e3:8.1f}"
            threads = " ".join(f"{b:.0f}%" for b in busiest([(s[4][1], s[0]) for s in runs]))
        print(f"{name:<34} {par:>3} {rate:>12,.0f} {secs:>7.2f} {rate / refs[par]:>8.2f}x "
              f"{cpu / args.rows * 1e6:>10.2f} {faults:>8} {peak:>10} {base:>9} {src * 100:>5.0f}% "
              f"{recv * 100:>4.0f}%  {threads}")
    print(f"\nspread of the engine runs (min-max secs): " + ", ".join(
        f"{name} par {par}: {min(s[0] for s in samples[(name, par)]):.2f}-"
        f"{max(s[0] for s in samples[(name, par)]):.2f}"
        for name, par, _ in readers if samples[(name, par)][0][4]))
    print(f"peak RSS goal: <= budget + P x 2 x batch_bytes + 64 MiB; load average now "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
