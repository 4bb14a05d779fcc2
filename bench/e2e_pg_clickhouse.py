#!/usr/bin/env python3
"""End-to-end benchmark: PostgreSQL -> ClickHouse stand-in in discard mode.

Builds a mixed table (default 1,000,000 rows; --rows 5000000 for the long run) in a throwaway
PostgreSQL 15 and copies it with brindlepot.sync (full mode, range partitions on id) into the
stand-in, which decompresses and decodes every insert as a receiver would, then drops it.

The server has no TLS, so the engine connects with sslmode=disable, as psql does over its
socket (left at its default, every reader would first try TLS, be refused and connect again).

Cases: parallelism 1 and 4, without compression and with zstd, at the default memory budget;
--matrix adds max_memory_bytes 16 and 64 MiB for each of them; --cases P:COMPRESSION:MIB ... runs
only the cases named. Every round runs each case once with this build and with each --baseline
DIR (the python/ folder of another build, e.g. one of main; repeatable; the builds take turns at
going first), then its reference: `psql ... COPY (...) TO STDOUT (FORMAT binary)` to /dev/null,
alone for P=1 and as P concurrent COPYs over the id ranges the engine's partitions use. The
table shows medians over --rounds rounds (default 3): rows/s, the ratio to the reference
(engine median / reference median), peak RSS (VmHWM of the fresh Python process that ran the
sync, interpreter and import included), the engine process's CPU per row and minor page faults
per thousand rows, the CPU of its three busiest threads over the run's time, the CPU of the
PostgreSQL backends over the run's time (engine run and reference; 100 % is one core) and of the
stand-in, and what the stand-in received: inserts (beside the fewest the insert threshold allows,
decompressed bytes / min(insert_bytes, max(budget / (2 P), batch_bytes))), bytes on the wire and
decompressed, and how busy its decoding was (thread time over the run's time: above 100 % means
more than one worker). Prints the load average with every round.
Build the extension first (scripts/setup).
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "services"))
import servers  # noqa: E402
from engine_run import builds, busiest, engine_run, in_turn, process_cpu  # noqa: E402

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

# The engine's own default budget, insert size and batch size.
DEFAULT_BUDGET = 512 << 20
INSERT_BYTES = 32 << 20
BATCH_BYTES = 4 << 20


def engine_dsn(srv):
    """The bench server's DSN with its real TLS setting: it serves no TLS."""
    return srv.dsn + " sslmode=disable"


def id_ranges(srv, parts):
    """The WHERE clauses of the engine's range partitions: ceil(size / parts) ids each."""
    if parts == 1:
        return [""]
    lo, hi = (int(v) for v in srv.psql("SELECT min(id), max(id) FROM bench").split("|"))
    step = (hi - lo + parts) // parts
    return [f" WHERE id >= {s} AND id <= {min(s + step - 1, hi)}" for s in range(lo, hi + 1, step)]


def postmaster(srv):
    with open(os.path.join(srv.data, "postmaster.pid")) as f:
        return int(f.readline())


def psql_copies(srv, ranges):
    """(seconds, backend CPU seconds) for one concurrent COPY per range, each to /dev/null."""
    pm = postmaster(srv)
    cpu0 = process_cpu(pm, children=True)
    procs = []
    t0 = time.monotonic()
    for where in ranges:
        sql = f"COPY (SELECT {COLUMNS} FROM bench{where}) TO STDOUT (FORMAT binary)"
        procs.append(subprocess.Popen(srv.psql_argv("-c", sql), stdout=subprocess.DEVNULL))
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError("psql COPY failed")
    secs = time.monotonic() - t0
    # A backend's time reaches the postmaster once it has ended.
    time.sleep(0.1)
    return secs, process_cpu(pm, children=True) - cpu0


def start_clickhouse_discard():
    """The ClickHouse stand-in in discard mode: (process, base URL)."""
    ch = subprocess.Popen(["node", os.path.join(ROOT, "tests/services/clickhouse/server.mjs"),
                           "--port", "0", "--discard", "--watch-stdin"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return ch, f"http://127.0.0.1:{int(ch.stdout.readline())}"


def control(url, path, method="GET"):
    req = urllib.request.Request(url + path, method=method, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def run_case(srv, ch, url, case, rows, build):
    par, compression, budget = case
    control(url, "/__control/reset", "POST")
    pm = postmaster(srv)
    src0, recv0 = process_cpu(pm, children=True), process_cpu(ch.pid)
    r = engine_run(f"brindlepot.Postgres({engine_dsn(srv)!r})", url, par, budget, compression,
                   build=build)
    r["recv_cpu"] = process_cpu(ch.pid) - recv0
    time.sleep(0.1)
    r["src_cpu"] = process_cpu(pm, children=True) - src0
    r["stats"] = control(url, "/__control/stats")
    if r["rows"] != rows or r["stats"]["rows"] != rows:
        raise RuntimeError(f"expected {rows} rows, the engine wrote {r['rows']} and the stand-in "
                           f"decoded {r['stats']['rows']}")
    return r


def label(case):
    par, compression, budget = case
    return f"P={par} {compression:<4} {budget >> 20:>4} MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--matrix", action="store_true",
                    help="also run max_memory_bytes 16 and 64 MiB for every case")
    ap.add_argument("--cases", metavar="P:COMPRESSION:MIB", nargs="+",
                    help="run only these cases, e.g. 4:zstd:16 1:none:512")
    ap.add_argument("--baseline", action="append", default=[], metavar="DIR",
                    help="python/ folder of another build to run interleaved (repeatable)")
    args = ap.parse_args()
    engines = builds(args.baseline)
    if args.rows < 4 or args.rounds < 1:
        ap.error("--rows must be at least 4 and --rounds at least 1")
    budgets = [DEFAULT_BUDGET] + ([16 << 20, 64 << 20] if args.matrix else [])
    cases = [(par, comp, budget) for budget in budgets for par in (1, 4) for comp in ("none", "zstd")]
    if args.cases:
        try:
            cases = [(int(p), c, int(m) << 20) for p, c, m in (x.split(":") for x in args.cases)]
        except ValueError:
            ap.error("--cases takes P:COMPRESSION:MIB, e.g. 4:zstd:16")

    srv = servers.PgServer().start()
    ch, url = start_clickhouse_discard()
    load_before = os.getloadavg()
    # (engine result, reference seconds) per round, for each case and build
    runs = {(case, name): [] for case in cases for name, _ in engines}
    try:
        t0 = time.monotonic()
        srv.psql(TABLE.format(rows=args.rows))
        srv.psql("VACUUM ANALYZE bench")
        size = srv.psql("SELECT pg_size_pretty(pg_table_size('bench'))").strip()
        print(f"table of {args.rows:,} rows ({size}) built in {time.monotonic() - t0:.1f}s",
              flush=True)
        ranges = {par: id_ranges(srv, par) for par in {1} | {case[0] for case in cases}}
        psql_copies(srv, ranges[1])  # warm the cache so every reader sees the same state

        for rnd in range(args.rounds):
            for case in cases:
                done = [(name, run_case(srv, ch, url, case, args.rows, build))
                        for name, build in in_turn(engines, rnd)]
                ref, ref_cpu = psql_copies(srv, ranges[case[0]])
                for name, r in done:
                    r["ref_src_cpu"] = ref_cpu / ref
                    runs[(case, name)].append((r, ref))
                    print(f"  round {rnd + 1} {label(case)} {name}: "
                          f"{args.rows / r['secs']:>10,.0f} rows/s, "
                          f"psql {args.rows / ref:>10,.0f} rows/s, {r['stats']['inserts']} "
                          f"inserts, peak {r['peak'] / 2**20:.0f} MiB, load average "
                          f"{os.getloadavg()[0]:.1f}", flush=True)
    finally:
        ch.terminate()
        ch.wait()
        srv.stop()
    load_after = os.getloadavg()

    print(f"\n{args.rows:,} rows, table {size}, {os.cpu_count()} CPUs, median of {args.rounds} "
          f"rounds; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    print(f"{'case':<20} {'build':<11} {'rows/s':>10} {'psql rows/s':>12} {'ratio':>6} "
          f"{'us/row':>6} {'flt/krow':>8} {'peak RSS':>9} {'(import)':>9} {'pg CPU':>6} "
          f"{'(psql)':>6} {'recv':>5} {'inserts':>8} {'(min)':>6} {'sent MB':>8} {'arrow MB':>9} "
          f"{'decode':>6}  busiest threads")
    for case, name in runs:
        rs = runs[(case, name)]
        par, _, budget = case
        threshold = min(INSERT_BYTES, max(budget // (2 * par), BATCH_BYTES))
        rate = statistics.median(args.rows / r["secs"] for r, _ in rs)
        ref = statistics.median(args.rows / s for _, s in rs)
        peak = statistics.median(r["peak"] for r, _ in rs) / 2**20
        base = statistics.median(r["base"] for r, _ in rs) / 2**20
        st = rs[-1][0]["stats"]
        inserts = statistics.median(r["stats"]["inserts"] for r, _ in rs)
        least = max(par, math.ceil(st["arrow_bytes"] / threshold))
        busy = statistics.median(r["stats"]["decode_ms"] / 10 / r["secs"] for r, _ in rs)
        us = statistics.median(r["cpu"] / args.rows * 1e6 for r, _ in rs)
        faults = statistics.median(r["faults"] / args.rows * 1e3 for r, _ in rs)
        shares = busiest([(r["threads"], r["secs"]) for r, _ in rs])
        src = statistics.median(r["src_cpu"] * 100 / r["secs"] for r, _ in rs)
        ref_src = statistics.median(r["ref_src_cpu"] * 100 for r, _ in rs)
        recv = statistics.median(r["recv_cpu"] * 100 / r["secs"] for r, _ in rs)
        print(f"{label(case):<20} {name:<11} {rate:>10,.0f} {ref:>12,.0f} {rate / ref:>5.2f}x "
              f"{us:>6.2f} {faults:>8.1f} {peak:>5.0f} MiB {base:>5.0f} MiB {src:>5.0f}% "
              f"{ref_src:>5.0f}% {recv:>4.0f}% {inserts:>8.0f} {least:>6} "
              f"{st['insert_bytes'] / 1e6:>8.1f} {st['arrow_bytes'] / 1e6:>9.1f} {busy:>4.0f}%  "
              + " ".join(f"{b:.0f}%" for b in shares))


if __name__ == "__main__":
    main()
