#!/usr/bin/env python3
"""End-to-end benchmark: BigQuery stand-in -> ClickHouse stand-in (discard mode).

The BigQuery stand-in serves a generated table (default 5,000,000 rows: id INT64, amount FLOAT64,
name STRING, ts TIMESTAMP) as Arrow through Storage Read sessions. Each round measures, in turn:
  - raw: build/bench/bigquery_raw_read_bench, one session with the same settings, its streams
    read and their batches dropped (the physical reference);
  - engine: brindlepot.sync(BigQuery -> ClickHouse, full mode) in a fresh process.
Rounds interleave the two; the table shows medians. Usage:
  bench/e2e_bq_clickhouse.py [--rows N] [--rounds R] [--streams S] [--compression C]
                             [--baseline DIR]
With --baseline DIR (the python/ folder of another build; may repeat) that build's engine runs
too, interleaved, for a before/after on the same machine state (build first: cmake --build build).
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
FIXTURE = os.path.join(ROOT, "tests", "services", "bigquery", "fixture.sh")
PROJECT = "standin-project"

ENGINE_RUN = r"""
import json, resource, sys, time
sys.path.insert(0, {build!r})
import brindlepot
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime
t0, c0 = time.monotonic(), cpu()
res = brindlepot.sync(brindlepot.BigQuery({project!r}, credentials_file={creds!r}),
                      brindlepot.ClickHouse({url!r}, compression={compression!r}), 'bench_dest', source_table='bench.gen',
                      parallelism={streams})
print(json.dumps(dict(rows=res.rows_written, secs=time.monotonic() - t0, cpu=cpu() - c0,
                      peak=hwm())))
"""


def control(url, path, body):
    req = urllib.request.Request(f"{url}/__control/{path}", data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=600).read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--streams", type=int, default=1)
    ap.add_argument("--compression", default="zstd", choices=["none", "gzip", "zstd"],
                    help="the ClickHouse destination's insert compression (default zstd)")
    ap.add_argument("--baseline", action="append", default=[],
                    help="python/ folder of another build to run interleaved (repeatable)")
    args = ap.parse_args()
    builds = [("engine", os.path.join(ROOT, "build", "python"))]
    builds += [(f"baseline {n}", os.path.abspath(d)) for n, d in enumerate(args.baseline, 1)]
    raw_bin = os.path.join(ROOT, "build", "bench", "bigquery_raw_read_bench")

    state = tempfile.mkdtemp(prefix="bq-bench-")
    subprocess.run([FIXTURE, "start", state], check=True)
    ch = subprocess.Popen(["node", os.path.join(ROOT, "tests/services/clickhouse/server.mjs"),
                           "--port", "0", "--discard", "--watch-stdin"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ch_url = f"http://127.0.0.1:{int(ch.stdout.readline())}"
    try:
        http_port, grpc_port = open(os.path.join(state, "ports")).read().split()
        bq_url = f"http://127.0.0.1:{http_port}"
        env = dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn",
                   BRINDLEPOT_BIGQUERY_REST_URL=f"{bq_url}/bigquery/v2",
                   BRINDLEPOT_BIGQUERY_STORAGE_URL=f"http://127.0.0.1:{grpc_port}")
        creds = os.path.join(state, "service_account.json")
        control(bq_url, "table", {"project": PROJECT, "dataset": "bench", "table": "gen",
                                  "generate": args.rows})
        raw, engine = [], {label: [] for label, _ in builds}
        cpu = {label: [] for label, _ in builds}
        peak = {label: [] for label, _ in builds}
        for _ in range(args.rounds):
            out = subprocess.run([raw_bin, creds, PROJECT, "bench", "gen", str(args.streams)],
                                 check=True, stdout=subprocess.PIPE, text=True, env=env)
            r = json.loads(out.stdout)
            assert r["rows"] == args.rows, r
            raw.append(args.rows / r["secs"])
            for label, build in builds:
                code = ENGINE_RUN.format(build=build, project=PROJECT, creds=creds, url=ch_url,
                                         streams=args.streams, compression=args.compression)
                out = subprocess.run(["/usr/bin/python3", "-c", code], check=True,
                                     stdout=subprocess.PIPE, text=True, env=env)
                r = json.loads(out.stdout.strip().splitlines()[-1])
                assert r["rows"] == args.rows, r
                engine[label].append(args.rows / r["secs"])
                cpu[label].append(r["cpu"] / r["rows"] * 1e6)
                peak[label].append(r["peak"])
    finally:
        ch.terminate()
        ch.wait()
        subprocess.run([FIXTURE, "stop", state], check=False)

    ref = statistics.median(raw)
    print(f"\n{args.rows:,} rows, {args.streams} stream(s), {args.compression}, median of {args.rounds} interleaved "
          f"rounds, {os.cpu_count()} CPUs\n")
    print(f"{'reader':<44} {'rows/s':>12} {'vs raw':>7} {'CPU us/row':>11} {'peak RSS':>9}   "
          f"rounds")
    lines = [("raw Storage Read (session, batches dropped)", raw, None, None)]
    lines += [(f"{label}: BigQuery -> ClickHouse (discard)", rates, statistics.median(cpu[label]),
               statistics.median(peak[label])) for label, rates in engine.items()]
    for name, rates, us, hwm in lines:
        med = statistics.median(rates)
        each = " ".join(f"{x:,.0f}" for x in rates)
        shown = f"{us:>11.3f} {hwm / 2**20:>5.0f} MiB" if us is not None else " " * 21
        print(f"{name:<44} {med:>12,.0f} {med / ref:>6.2f}x {shown}   {each}")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
