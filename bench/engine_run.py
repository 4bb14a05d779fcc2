"""One engine transfer in a fresh Python process, so that its peak RSS (VmHWM) is its own; shared
by the end-to-end benchmarks."""
import json
import os
import statistics
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build", "python")

CODE = r"""
import json, os, resource, sys, threading, time
sys.path.insert(0, {build!r})
import brindlepot
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
# The engine's threads end with the transfer: their CPU is sampled while it runs (every 0.1 s,
# the last sample of each thread kept).
seen, sampling = {{}}, threading.Event()
def sample():
    for tid in os.listdir('/proc/self/task'):
        try:
            with open(f'/proc/self/task/{{tid}}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        seen[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
def sampler():
    while not sampling.wait(0.1):
        sample()
sample()
before = dict(seen)
base = hwm()
r0 = resource.getrusage(resource.RUSAGE_SELF)
watch = threading.Thread(target=sampler, daemon=True)
watch.start()
t0 = time.monotonic()
res = brindlepot.sync({source}, brindlepot.ClickHouse({url!r}, compression={compression!r}),
                      'bench_dest', source_table='bench', parallelism={par},
                      partition_column='id', max_memory_bytes={budget}{options})
secs = time.monotonic() - t0
r1 = resource.getrusage(resource.RUSAGE_SELF)
sampling.set()
watch.join()
cpu = r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime
busy = sorted((v - before.get(t, 0.0) for t, v in seen.items()), reverse=True)
print(json.dumps(dict(rows=res.rows_written, secs=secs, cpu=cpu, faults=r1.ru_minflt - r0.ru_minflt,
                      threads=busy, peak=hwm(), base=base)))
"""


def engine_run(source, url, par, budget, compression="zstd", options=None, build=BUILD):
    """`source` is the descriptor as Python text, e.g. "brindlepot.MySQL('mysql://...')";
    `options` further keyword arguments of the sync; `build` the python/ folder of the build to
    run. Returns dict(rows, secs, cpu, faults, threads, peak, base): cpu is the process's
    user+sys seconds during the sync, faults its minor page faults (ru_minflt) meanwhile, threads
    the CPU seconds of each of its threads during the sync (busiest first; sampled every 0.1 s,
    so a thread's last 0.1 s may be missing), peak and base (after import) are VmHWM in bytes."""
    extra = "".join(f", {k}={v!r}" for k, v in (options or {}).items())
    code = CODE.format(build=build, source=source, url=url, par=par, budget=budget,
                       compression=compression, options=extra)
    out = subprocess.run(["/usr/bin/python3", "-c", code], check=True, stdout=subprocess.PIPE,
                         text=True, env=dict(os.environ, BRINDLEPOT_LOG="brindlepot_core=warn"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def busiest(runs, n=3):
    """The median share of the run's time (%) of the n busiest engine threads, rank by rank, over
    `runs`: (threads, secs) of each run, threads as engine_run returns them."""
    return [statistics.median(threads[i] * 100 / secs if i < len(threads) else 0.0
                              for threads, secs in runs) for i in range(n)]


def builds(baselines):
    """(label, python/ folder) of this build and of each --baseline folder, in order."""
    return [("this build", BUILD)] + [(f"baseline {n}", os.path.abspath(folder))
                                      for n, folder in enumerate(baselines, 1)]


def in_turn(items, round_index):
    """`items` rotated by the round: the run right after a reference is the slowest of a round
    on a shared machine, so every build takes its turn at going first."""
    k = round_index % len(items)
    return items[k:] + items[:k]


def process_cpu(pid, children=False):
    """User+system CPU seconds of process `pid` (all its threads) so far; with `children`, also
    of its children that have ended and been waited for (a PostgreSQL postmaster's backends)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    if children:
        ticks += int(fields[13]) + int(fields[14])  # cutime, cstime
    return ticks / os.sysconf("SC_CLK_TCK")
