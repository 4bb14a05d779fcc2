"""One engine transfer in a fresh Python process, so that its peak RSS (VmHWM) is its own; shared
by the end-to-end benchmarks."""
import json
import os
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

CODE = r"""
import json, resource, sys, time
sys.path.insert(0, {build!r})
import brindlepot
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
base = hwm()
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
cpu0 = cpu()
t0 = time.monotonic()
res = brindlepot.sync({source}, brindlepot.ClickHouse({url!r}, compression={compression!r}),
                      'bench_dest', source_table='bench', parallelism={par},
                      partition_column='id', max_memory_bytes={budget}{options})
secs = time.monotonic() - t0
print(json.dumps(dict(rows=res.rows_written, secs=secs, cpu=cpu() - cpu0, peak=hwm(), base=base)))
"""


def engine_run(source, url, par, budget, compression="zstd", options=None):
    """`source` is the descriptor as Python text, e.g. "brindlepot.MySQL('mysql://...')";
    `options` further keyword arguments of the sync. Returns dict(rows, secs, cpu, peak, base):
    cpu is the process's user+sys seconds during the sync, peak and base (after import) are VmHWM
    in bytes."""
    extra = "".join(f", {k}={v!r}" for k, v in (options or {}).items())
    code = CODE.format(build=os.path.join(ROOT, "build", "python"), source=source, url=url,
                       par=par, budget=budget, compression=compression, options=extra)
    out = subprocess.run(["/usr/bin/python3", "-c", code], check=True, stdout=subprocess.PIPE,
                         text=True, env=dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def process_cpu(pid, children=False):
    """User+system CPU seconds of process `pid` (all its threads) so far; with `children`, also
    of its children that have ended and been waited for (a PostgreSQL postmaster's backends)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    if children:
        ticks += int(fields[13]) + int(fields[14])  # cutime, cstime
    return ticks / os.sysconf("SC_CLK_TCK")
