"""One engine transfer in a fresh Python process, so that its peak RSS (VmHWM) is its own; shared
by the end-to-end benchmarks."""
import json
import os
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

CODE = r"""
import json, os, sys, time
sys.path.insert(0, {build!r})
import brindlepot
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
base = hwm()
c0 = os.times()
t0 = time.monotonic()
res = brindlepot.sync({source}, brindlepot.ClickHouse({url!r}, compression={compression!r}),
                      'bench_dest', source_table='bench', parallelism={par},
                      partition_column='id', max_memory_bytes={budget})
secs = time.monotonic() - t0
c1 = os.times()
cpu = (c1.user - c0.user) + (c1.system - c0.system)
print(json.dumps(dict(rows=res.rows_written, secs=secs, cpu=cpu, peak=hwm(), base=base)))
"""


def engine_run(source, url, par, budget, compression="zstd"):
    """`source` is the descriptor as Python text, e.g. "brindlepot.MySQL('mysql://...')".
    Returns dict(rows, secs, cpu, peak, base): cpu is the process's user + system seconds during
    the transfer (every thread); peak and base (after import) are VmHWM in bytes."""
    code = CODE.format(build=os.path.join(ROOT, "build", "python"), source=source, url=url,
                       par=par, budget=budget, compression=compression)
    out = subprocess.run(["/usr/bin/python3", "-c", code], check=True, stdout=subprocess.PIPE,
                         text=True, env=dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn"))
    return json.loads(out.stdout.strip().splitlines()[-1])
