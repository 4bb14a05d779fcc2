#!/usr/bin/env python3
"""End-to-end benchmark: HTTP reporting sources -> ClickHouse stand-in (discard mode).

The reporting stand-in serves a JSON page set (default 1,000,000 records in pages of 100,000,
cursor-paged) and a CSV report of as many rows. In interleaved rounds (default 3) the same run
measures:
  - the reference: the same bytes (fetched once, kept in files) parsed alone, JSON pages by
    simdjson's DOM parser and the CSV by libcsv (build/bench/api_parse_bench, which also times the
    decoders alone);
  - the engine (brindlepot.sync, full mode) reading the generic JSON endpoint and the CSV endpoint
    over HTTP into the ClickHouse stand-in, each run in a fresh process.
Prints the median records/s of each, the ratio to its reference, the engine process's CPU time
(user + sys) per record during the sync, and the load average at the end.
With --baseline DIR (the python/ folder of another build, e.g. one of the previous commit; may
repeat) that build's engine runs too, interleaved, for a before/after on the same machine state;
the builds swap places every round, so use an even number of rounds for a fair comparison.
Usage: bench/e2e_api_clickhouse.py [--records N] [--page-size N] [--rounds N] [--baseline DIR]
(build first: cmake --build build).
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

JSON_COLUMNS = [("id", "INT64"), ("name", "STRING", "user.name"),
                ("country", "STRING", "user.country"), ("amount", "NUMERIC"), ("ok", "BOOL"),
                ("ts", "TIMESTAMP"), ("note", "STRING")]
CSV_COLUMNS = [("id", "INT64"), ("name", "STRING"), ("country", "STRING"), ("amount", "NUMERIC"),
               ("ok", "BOOL"), ("ts", "TIMESTAMP"), ("note", "STRING")]

ENGINE_RUN = r"""
import json, resource, sys, time
sys.path.insert(0, {build!r})
import brindlepot as bp
if {csv!r}:
    src = bp.HttpApi({base!r} + '/records.csv', {csv_columns!r}, format='csv', from_date='2024-01-01')
else:
    src = bp.HttpApi({base!r} + '/records', {json_columns!r}, records_path='data',
                     next_cursor_path='next', cursor_param='cursor', from_date='2024-01-01')
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime
t0, c0 = time.monotonic(), cpu()
res = bp.sync(src, bp.ClickHouse({ch!r}), 'bench_api')
print(json.dumps(dict(rows=res.rows_written, secs=time.monotonic() - t0, cpu=cpu() - c0,
                      peak=hwm())))
"""


def start(script, *extra):
    proc = subprocess.Popen(["node", os.path.join(ROOT, "tests", "services", script), "--port", "0",
                             "--watch-stdin", *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, f"http://127.0.0.1:{int(proc.stdout.readline())}"


def call(url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method="POST" if data else "GET",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as resp:
        return resp.read()


def fetch_pages(base, folder):
    """The JSON pages as the engine reads them; answers the record count."""
    cursor, n, count = None, 0, 0
    while True:
        body = call(base + "/records" + (f"?cursor={cursor}" if cursor else ""))
        with open(os.path.join(folder, f"page{n:04}.json"), "wb") as f:
            f.write(body)
        page = json.loads(body)
        count += len(page["data"])
        n += 1
        if not page.get("next"):
            return count
        cursor = page["next"]


def reference(json_dir, csv_file):
    out = subprocess.run([os.path.join(ROOT, "build", "bench", "api_parse_bench"),
                          "--benchmark_format=json", "--benchmark_min_time=1"],
                         env=dict(os.environ, BP_API_BENCH_JSON=json_dir, BP_API_BENCH_CSV=csv_file),
                         check=True, stdout=subprocess.PIPE, text=True)
    return {b["name"]: b["items_per_second"] for b in json.loads(out.stdout)["benchmarks"]}


def engine(base, ch, csv, build=os.path.join(ROOT, "build", "python")):
    code = ENGINE_RUN.format(build=build, base=base, ch=ch, csv=csv, csv_columns=CSV_COLUMNS,
                             json_columns=JSON_COLUMNS)
    out = subprocess.run(["/usr/bin/python3", "-c", code], check=True, stdout=subprocess.PIPE,
                         text=True, env=dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn"))
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return r["rows"], r["rows"] / r["secs"], r["cpu"] / r["rows"] * 1e6, r["peak"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--page-size", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--baseline", action="append", default=[],
                    help="python/ folder of another build to run interleaved (repeatable)")
    args = ap.parse_args()
    builds = [("engine", os.path.join(ROOT, "build", "python"))]
    for n, folder in enumerate(args.baseline, 1):
        builds.append((f"baseline {n}", os.path.abspath(folder)))

    reporting, base = start(os.path.join("reporting", "server.mjs"))
    ch_proc, ch = start(os.path.join("clickhouse", "server.mjs"), "--discard")
    samples = {k: [] for k in ("JsonParseOnly", "JsonDecode", "CsvParseOnly", "CsvDecode")}
    cpu, peak = {}, {}
    for label, _ in builds:
        for kind in ("json", "csv"):
            samples[f"{label} {kind}"] = []
            cpu[f"{label} {kind}"] = []
            peak[f"{label} {kind}"] = []
    try:
        call(base + "/__control/config",
             {"http": {"generate": {"count": args.records, "page_size": args.page_size,
                                    "csv": True}}})
        with tempfile.TemporaryDirectory(prefix="bp-api-bench-") as tmp:
            json_dir = os.path.join(tmp, "json")
            os.mkdir(json_dir)
            count = fetch_pages(base, json_dir)
            csv_file = os.path.join(tmp, "report.csv")
            with open(csv_file, "wb") as f:
                f.write(call(base + "/records.csv"))
            assert count == args.records, count
            sizes = (sum(os.path.getsize(os.path.join(json_dir, p)) for p in os.listdir(json_dir)),
                     os.path.getsize(csv_file))
            for r in range(args.rounds):
                for name, rate in reference(json_dir, csv_file).items():
                    samples[name].append(rate)
                # The run right after the reference is the slowest of a round (by up to a third
                # on a shared machine): the builds take turns at going first.
                for label, build in (builds if r % 2 == 0 else builds[::-1]):
                    for kind in ("json", "csv"):
                        rows, rate, us, hwm = engine(base, ch, csv=kind == "csv", build=build)
                        assert rows == args.records, rows
                        samples[f"{label} {kind}"].append(rate)
                        cpu[f"{label} {kind}"].append(us)
                        peak[f"{label} {kind}"].append(hwm)
                print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:,.0f}/s"
                                                     for k, v in samples.items()), flush=True)
        stats = json.loads(call(ch + "/__control/stats"))
    finally:
        for p in (reporting, ch_proc):
            p.terminate()
            p.wait()

    med = {k: statistics.median(v) for k, v in samples.items()}
    print(f"\n{args.records:,} records; JSON {sizes[0] / 2**20:.0f} MiB in pages of "
          f"{args.page_size:,}, CSV {sizes[1] / 2**20:.0f} MiB; {os.cpu_count()} CPUs; "
          f"median of {args.rounds} interleaved rounds\n")
    print(f"{'path':<44} {'records/s':>12} {'vs reference':>13} {'CPU us/record':>14} "
          f"{'peak RSS':>9}")
    rows = []
    for kind, ref, ref_name, decode_name in (
            ("json", "JsonParseOnly", "JSON: simdjson DOM parse alone (reference)",
             "JSON: page walker + batcher (no I/O)"),
            ("csv", "CsvParseOnly", "CSV: libcsv parse alone (reference)",
             "CSV: csv reader + batcher (no I/O)")):
        decode = ref.replace("ParseOnly", "Decode")
        rows += [(ref_name, med[ref], 1.0, None, None),
                 (decode_name, med[decode], med[decode] / med[ref], None, None)]
        for label, _ in builds:
            key = f"{label} {kind}"
            rows.append((f"{kind.upper()}: {label} over HTTP -> ClickHouse", med[key],
                         med[key] / med[ref], statistics.median(cpu[key]),
                         statistics.median(peak[key])))
    for name, rate, ratio, us, hwm in rows:
        shown = f"{us:>14.2f} {hwm / 2**20:>5.0f} MiB" if us is not None else ""
        print(f"{name:<44} {rate:>12,.0f} {ratio:>12.2f}x {shown}")
    print(f"ClickHouse stand-in: {stats['inserts']} inserts, decoding took "
          f"{stats['decode_ms'] / stats['rows'] * 1e3:.2f} us/record on its workers")
    print(f"load average at the end: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
