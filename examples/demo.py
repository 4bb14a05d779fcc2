#!/usr/bin/env python3
"""The README's demo: copy a PostgreSQL table into ClickHouse, in full and then incrementally.

Starts a throwaway PostgreSQL 15 and the ClickHouse stand-in, creates a table of a million varied
rows, runs `brindlepot.sync` in full mode with a progress display, inserts more rows, runs it
again in incremental mode, prints both TransferResults with their rates and what the stand-in
holds, and stops everything. The stand-in keeps inserts as decoded Arrow columns (rows are made
only for the dump at the end), so the rates are the engine's. Run it through scripts/demo, which
builds the extension first.
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "services"))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))

# Warnings only, so that the progress line stays readable; BRINDLEPOT_LOG=brindlepot_core=info
# shows every step.
os.environ.setdefault("BRINDLEPOT_LOG", "brindlepot_core=warn")

import servers  # noqa: E402
import brindlepot  # noqa: E402

ROWS = int(os.environ.get("DEMO_ROWS", "1000000"))
MORE_ROWS = ROWS // 10

TABLE_SQL = """
CREATE TABLE orders (
  id          bigint PRIMARY KEY,
  customer    text NOT NULL,
  country     char(2),
  amount      numeric(12, 2),
  discount    float4,
  paid        bool,
  items       int2,
  order_day   date,
  created_at  timestamptz NOT NULL,
  updated_at  timestamp NOT NULL,
  details     jsonb,
  ref         uuid
);
"""

FILL_SQL = """
INSERT INTO orders
SELECT g,
       'customer ' || (g % 50000),
       (ARRAY['DE','FR','US','JP','BR','IN'])[1 + g % 6],
       round((random() * 1000)::numeric, 2),
       CASE WHEN g % 9 = 0 THEN NULL ELSE (g % 30) / 100.0 END,
       g % 3 <> 0,
       (1 + g % 12)::int2,
       DATE '2023-01-01' + (g % 700),
       TIMESTAMPTZ '2023-01-01 00:00:00+00' + g * INTERVAL '20 seconds',
       TIMESTAMP '2023-01-01 00:00:00' + g * INTERVAL '20 seconds',
       jsonb_build_object('channel', (ARRAY['web','app','shop'])[1 + g % 3], 'n', g),
       md5(g::text)::uuid
FROM generate_series({first}, {last}) g;
"""


def start_clickhouse():
    proc = subprocess.Popen(["node", os.path.join(ROOT, "tests", "services", "clickhouse",
                                                  "server.mjs"), "--port", "0", "--watch-stdin"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, f"http://127.0.0.1:{port}"


def control(url, path):
    with urllib.request.urlopen(url + path, timeout=30) as r:
        return json.loads(r.read())


class ProgressLine:
    """Prints one self-overwriting progress line."""

    def __init__(self, label):
        self.label = label
        self.last = 0.0

    def __call__(self, p):
        now = time.monotonic()
        if now - self.last < 0.2:
            return
        self.last = now
        print(f"\r  {self.label}: {p.rows_written:>10,} rows written  {p.bytes_written / 1e6:8.1f} MB"
              f"  {p.rows_per_sec:>10,.0f} rows/s  {p.elapsed_secs:6.1f}s", end="", flush=True)

    def done(self):
        print()


def print_result(res):
    print(f"  {res}")
    print(f"  {res.rows_written:,} rows in {res.duration_secs:.2f}s: "
          f"{res.rows_written / max(res.duration_secs, 1e-9):,.0f} rows/s")


def main():
    print(f"brindlepot {brindlepot.__version__}: PostgreSQL -> ClickHouse demo")
    pg = servers.PgServer().start()
    ch_proc, ch_url = start_clickhouse()
    try:
        print(f"PostgreSQL 15 on port {pg.port}, ClickHouse stand-in at {ch_url}")
        print(f"creating table orders with {ROWS:,} rows ...")
        pg.psql(TABLE_SQL)
        pg.psql(FILL_SQL.format(first=1, last=ROWS) + "ANALYZE orders;")

        source = brindlepot.Postgres(pg.dsn)
        target = brindlepot.ClickHouse(ch_url, database="default")
        # The engine the table gets on its first (full) run is the one later runs keep: a
        # ReplacingMergeTree collapses the rows that incremental runs insert again by key.
        common = dict(source_table="orders", watermark="updated_at", key=["id"],
                      engine="ReplacingMergeTree", partition_column="id", parallelism=4)

        print("\n1) full sync")
        bar = ProgressLine("full")
        full = brindlepot.sync(source, target, "orders", mode="full", on_progress=bar, **common)
        bar.done()
        print_result(full)

        print(f"\n2) {MORE_ROWS:,} new rows arrive in PostgreSQL; incremental sync")
        pg.psql(FILL_SQL.format(first=ROWS + 1, last=ROWS + MORE_ROWS))
        # The first incremental run starts from the state of the full load's data.
        bar = ProgressLine("incremental")
        seed = pg.psql("SELECT max(updated_at)::text FROM orders WHERE id <= %d" % ROWS).strip()
        inc = brindlepot.sync(source, target, "orders", mode="incremental", seed_watermark=seed,
                              on_progress=bar, **common)
        bar.done()
        print_result(inc)

        print("\nClickHouse stand-in now holds:")
        for t in control(ch_url, "/__control/tables"):
            cols = ", ".join(f"{c['name']} {c['type']}" for c in t["columns"][:6])
            print(f"  {t['database']}.{t['name']} ({t['engine']}): {t['rows']:,} rows "
                  f"({cols}, ...)")
        sample = control(ch_url, "/__control/table?database=default&name=_brindlepot_state")
        for row in sample["rows"]:
            print(f"  state: {dict(zip([c['name'] for c in sample['columns']], row))}")
    finally:
        ch_proc.terminate()
        ch_proc.wait()
        pg.stop()
    print("\nstopped PostgreSQL and the stand-in")


if __name__ == "__main__":
    main()
