"""The README against the test servers: its Python blocks run as written, only their connection
settings pointed at the servers (PostgreSQL with TLS, the ClickHouse and S3 stand-ins), and its
statements on engines, stopping, schema changes and logging checked by doing what they say."""
import os
import re
import signal
import subprocess
import sys

import pytest

import _as_written as as_written
from _module_helpers import run_python
import brindlepot
from conftest import warn_lines
from test_archive_s3 import KEY, SECRET, S3StandIn

README = os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")
IMPORT = as_written.IMPORT


def readme_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def readme_block(holding):
    """The one Python block of the README that holds this text."""
    [block] = [b for b in readme_blocks() if holding in b]
    return block


def readme_example():
    block = readme_block(IMPORT)
    assert block.startswith(IMPORT)
    return block[len(IMPORT):]


def test_readme_connection_forms_are_accepted():
    names = {}
    exec(compile(readme_block("mysql = bp.MySQL("), "<README connections>", "exec"),
         {"bp": brindlepot}, names)
    assert repr(names["mysql"]) == "MySQL(dsn=***)"
    assert repr(names["warehouse"]).startswith('BigQuery(project_id=Some("my-project")')


@pytest.fixture
def s3_archive():
    srv = S3StandIn(bucket="archive-bucket")
    try:
        yield srv
    finally:
        srv.stop()


def test_readme_example_runs_as_written(pg_tls, clickhouse, s3_archive, capsys):
    pg_tls.execute(
        "DROP TABLE IF EXISTS public.orders; "
        "CREATE TABLE public.orders (id bigint PRIMARY KEY, amount numeric(12, 2), "
        "updated_at timestamp NOT NULL); "
        "INSERT INTO public.orders SELECT g, g * 1.5, TIMESTAMP '2024-01-01' + g * INTERVAL '1 s' "
        "FROM generate_series(1, 1000) g")

    # Everything the example does stays as written; only where it connects changes.
    as_written.run(readme_example(), "<README example>",
                   Postgres=as_written.pointed(brindlepot.Postgres, host="localhost",
                                               port=pg_tls.port, user="postgres", password=None,
                                               database="postgres", ca_cert_file=pg_tls.tls["ca"]),
                   ClickHouse=as_written.pointed(brindlepot.ClickHouse, args=(clickhouse.url,),
                                                 user="default", password=""),
                   S3Archive=as_written.pointed(brindlepot.S3Archive, endpoint=s3_archive.url,
                                                access_key_id=KEY, secret_access_key=SECRET))

    out = capsys.readouterr().out
    assert re.search(r"^TransferResult\(rows_read=1000, rows_written=1000, .*"
                     r"new_watermark=Some\(\"2024-01-01 00:16:40\"\)\)$", out, re.M), out
    assert re.search(r"^1000 rows, \d+ rows/s$", out, re.M), out
    assert sorted(int(r["id"]) for r in clickhouse.rows("orders", "analytics")) == \
        list(range(1, 1001))
    archived = [k for k in s3_archive.state()["objects"]
                if k.startswith("archive-bucket/brindlepot/orders/")]
    assert len(archived) == 4  # one Parquet file per partition


def readme_text():
    with open(README, encoding="utf-8") as f:
        return " ".join(f.read().split())


@pytest.fixture
def orders(pg):
    """public.orders with 1000 rows in the plain PostgreSQL."""
    pg.execute("DROP TABLE IF EXISTS public.orders; "
               "CREATE TABLE public.orders (id bigint PRIMARY KEY, v text, day date NOT NULL, "
               "updated_at timestamp NOT NULL); "
               "INSERT INTO public.orders SELECT g, 'v' || g, DATE '2024-01-01' + g / 100, "
               "TIMESTAMP '2024-01-01' + g * INTERVAL '1 s' FROM generate_series(1, 1000) g")
    return pg


@pytest.mark.parametrize("first, engine, later", [
    (dict(mode="full"), "MergeTree", dict(mode="incremental", watermark="updated_at")),
    (dict(mode="incremental", watermark="updated_at"), "ReplacingMergeTree(updated_at)",
     dict(mode="full")),
    (dict(mode="incremental", watermark="id"), "ReplacingMergeTree(id)", dict(mode="full")),
    (dict(mode="incremental", watermark="day"), "ReplacingMergeTree(day)", dict(mode="full")),
    (dict(mode="incremental", watermark="v"), "ReplacingMergeTree", dict(mode="full")),
])
def test_the_first_run_chooses_the_engine_and_later_runs_keep_it(bp, orders, clickhouse, first,
                                                                 engine, later):
    assert ("a table first created by an incremental run is `ReplacingMergeTree` sorted by `key` "
            "(with the watermark column as its version when that is an integer, date or "
            "time-stamp column), and one first created by a full run is `MergeTree`, which keeps "
            "every repeat; later runs, full ones included, keep the table's engine") \
        in readme_text()
    src, target = bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url)
    for kw in (first, later):
        bp.sync(src, target, "orders", source_table="public.orders", key=["id"], **kw)
        t = clickhouse.table("orders")
        assert (t["engine"], t["order_by"]) == (engine, ["id"])
    if engine == "MergeTree":  # the incremental run read everything again, and both stay
        assert len(clickhouse.rows("orders")) == 2000


@pytest.mark.parametrize("options, kept", [
    (dict(), "ReplacingMergeTree(updated_at)"),  # which collapses the repeats when it merges
    (dict(engine="MergeTree"), "MergeTree"),
    (dict(validate=lambda staged: None), None),
], ids=["ReplacingMergeTree", "MergeTree", "validate"])
def test_a_failed_incremental_run_leaves_the_rows_it_sent(bp, orders, clickhouse, options, kept):
    assert ("An incremental run into ClickHouse inserts into the destination table itself: a run "
            "that fails after the rows of some partitions were sent leaves those rows there and "
            "stores no watermark, so the next run sends them again. A `ReplacingMergeTree` (the "
            "engine an incremental run creates) collapses the repeats when it merges (read with "
            "`FINAL`); a `MergeTree` keeps both copies; with `validate=` the rows wait in a "
            "staging table, which a failed run drops, so none of them reach the destination."
            ) in readme_text()
    run = lambda: bp.sync(  # noqa: E731
        bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url), "orders",
        source_table="public.orders", mode="incremental", watermark="updated_at", key=["id"],
        parallelism=2, **options)
    # Two partitions, one insert each: the first to arrive is taken, the other refused.
    insert = "INSERT INTO `default`.`orders"
    clickhouse.fault(dict(kind="slow", delay_ms=0, match=insert),
                     dict(kind="status", status=400, match=insert, body="refused"))
    with pytest.raises(RuntimeError, match="refused"):
        run()
    # A table the failed run made and left without a row is gone again.
    left = [int(r["id"]) for r in clickhouse.rows("orders")] if kept else []
    assert 0 < len(left) < 1000 if kept else clickhouse.table("orders") is None
    assert clickhouse.rows("_brindlepot_state") == []
    assert run().rows_written == 1000
    ids = sorted(int(r["id"]) for r in clickhouse.rows("orders"))
    assert ids == sorted(list(range(1, 1001)) + left)
    assert clickhouse.table("orders")["engine"] == (kept or "ReplacingMergeTree(updated_at)")
    assert [t for t in clickhouse.table_names() if "_tmp_" in t] == []


def test_readme_full_then_incremental_flow(bp, orders, clickhouse):
    flow = readme_block('engine="ReplacingMergeTree"')
    names = {"bp": bp, "source": bp.Postgres(orders.dsn()),
             "target": bp.ClickHouse(clickhouse.url)}
    exec(compile(flow, "<README flow>", "exec"), names)
    t = clickhouse.table("orders")
    assert (t["engine"], t["order_by"]) == ("ReplacingMergeTree", ["id"])
    # The first incremental run read everything again: the repeats share their key, which this
    # engine collapses when it merges.
    ids = sorted(int(r["id"]) for r in clickhouse.rows("orders"))
    assert ids == sorted(list(range(1, 1001)) * 2)


def python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(brindlepot.__file__))
    return env


CTRL_C = """
import os, select, signal, sys
import brindlepot as bp

# The interpreter writes to this pipe as soon as its handler has taken a signal, from whichever
# thread the signal reached: the transfer goes on only once Ctrl-C is known to be pending.
taken, tell = os.pipe()
os.set_blocking(tell, False)
signal.set_wakeup_fd(tell)

def on_progress(p):
    if not getattr(on_progress, "told", False):
        on_progress.told = True
        print("running", flush=True)
        sys.stdin.readline()  # the test presses Ctrl-C, then lets the transfer go on
        select.select([taken], [], [], 30)  # a signal that never comes fails the test, not hangs it

try:
    bp.sync(bp.Postgres({dsn!r}), bp.ClickHouse({url!r}), "orders", source_table="public.orders",
            batch_rows=100, insert_bytes=1, parallelism=1, on_progress=on_progress)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


def test_ctrl_c_is_seen_once_the_transfer_has_ended(orders, clickhouse):
    assert ("`sync` sees Ctrl-C only when the transfer has ended, its commit included, and then "
            "raises `KeyboardInterrupt`") in readme_text()
    child = subprocess.Popen([sys.executable, "-c", CTRL_C.format(dsn=orders.dsn(),
                                                                  url=clickhouse.url)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=python_env())
    try:
        assert child.stdout.readline() == "running\n"
        child.send_signal(signal.SIGINT)
        child.stdin.write("go on\n")
        child.stdin.flush()
        assert child.stdout.read() == "KeyboardInterrupt\n"
    finally:
        child.kill()
        child.wait()
    assert len(clickhouse.rows("orders")) == 1000  # committed: the staged rows took its place


STOPPED = """
import multiprocessing, threading
import brindlepot as bp

def run(started):
    def on_progress(p):
        started.set()
        threading.Event().wait()  # a transfer that never ends
    bp.sync(bp.Postgres({dsn!r}), bp.ClickHouse({url!r}), "orders", source_table="public.orders",
            batch_rows=100, insert_bytes=1, on_progress=on_progress)

ctx = multiprocessing.get_context("fork")
started = ctx.Event()
p = ctx.Process(target=run, args=(started,))
p.start()
assert started.wait(60)
p.terminate()
p.join()
print(p.exitcode)
"""


def test_a_transfer_run_in_its_own_process_can_be_stopped(bp, orders, clickhouse):
    assert ("run `sync` in a process of its own (`multiprocessing.Process`) and terminate that: a "
            "full run stopped this way leaves the destination table as it was, and its staging "
            "table `<dest>_brindlepot_tmp_<run id>` behind, which later runs do not remove; it is "
            "safe to drop.") in readme_text()
    src, target = bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url)
    orders.execute("CREATE TABLE public.old_orders AS SELECT * FROM public.orders WHERE id <= 3")
    try:
        bp.sync(src, target, "orders", source_table="public.old_orders")
    finally:
        orders.execute("DROP TABLE public.old_orders")
    done = run_python(STOPPED.format(dsn=orders.dsn(), url=clickhouse.url))
    assert done.stdout == f"{-signal.SIGTERM}\n", done.stderr
    assert sorted(int(r["id"]) for r in clickhouse.rows("orders")) == [1, 2, 3]
    [staging] = [t for t in clickhouse.table_names() if t.startswith("orders_brindlepot_tmp_")]
    assert staging[len("orders_brindlepot_tmp_"):].isdigit()
    bp.sync(src, target, "orders", source_table="public.orders")
    bp.sync(src, target, "orders", source_table="public.orders", mode="incremental",
            watermark="updated_at", key=["id"])
    assert staging in clickhouse.table_names()
    clickhouse.execute(f"DROP TABLE IF EXISTS `default`.`{staging}`")
    bp.sync(src, target, "orders", source_table="public.orders")
    assert clickhouse.table_names() == ["_brindlepot_state", "orders"]
    assert len(clickhouse.rows("orders")) == 1000


LOGGED = """
import sys
import brindlepot as bp
for parallelism in {runs!r}:
    given = {{}} if parallelism is None else {{"parallelism": parallelism}}
    bp.sync(bp.Postgres({dsn!r}), bp.ClickHouse({url!r}), "orders", source_table="public.orders",
            key=["id"], **given, {extra})
    print("--- end of transfer", file=sys.stderr, flush=True)
"""


def logged(orders, clickhouse, env, extra="", runs=(1, 1, 8)):
    """The lines written to standard error by full transfers, one per parallelism in `runs` (None:
    left out); by default P=1 creating the table, P=1 and P=8 into it."""
    done = run_python(LOGGED.format(dsn=orders.dsn(), url=clickhouse.url, extra=extra, runs=runs),
                      env=dict(env, NO_COLOR="1"))
    assert done.returncode == 0, done.stderr
    runs = done.stderr.split("--- end of transfer\n")
    assert runs[-1] == ""
    return [r.splitlines() for r in runs[:-1]]


def test_log_lines_per_transfer(orders, clickhouse):
    assert ("`BRINDLEPOT_LOG=brindlepot_core=info` with `NO_COLOR=1` gives about eight lines per "
            "transfer (start, set-up, completion with its rate) plus two per partition (its start "
            "and its end), and every warning, without colour codes in collected logs: a full run "
            "of a PostgreSQL table into an existing ClickHouse table writes 10 lines read as one "
            "partition and 24 read as eight, one more when it creates the table") in readme_text()
    created, one, eight = logged(orders, clickhouse, {"BRINDLEPOT_LOG": "brindlepot_core=info"})
    assert [len(created), len(one), len(eight)] == [11, 10, 24]
    assert len([line for line in eight if "partition 'range-" in line]) == 16
    assert not any("\x1b[" in line for line in created + one + eight)


def test_a_parallelism_left_out_logs_one_line_more(orders, clickhouse):
    assert ("one more when it creates the table, and one more when `parallelism` is left out "
            "(\"parallelism derived from the host: … CPU(s) available\").") in readme_text()
    env = {"BRINDLEPOT_LOG": "brindlepot_core=info"}
    _, derived = logged(orders, clickhouse, env, runs=(1, None))
    [line] = [line for line in derived if "parallelism derived from the host" in line]
    cpus = int(re.search(r"host: (\d+) CPU\(s\) available$", line).group(1))
    _, given = logged(orders, clickhouse, env, runs=(1, cpus))
    assert len(derived) == len(given) + 1


@pytest.mark.parametrize("directive, shown", [
    ("nonsense", []),
    ("", []),
    ("warn", ["WARN"]),
    ("brindlepot_core=info", ["INFO", "WARN"]),
])
def test_log_directives_name_targets(orders, clickhouse, directive, shown):
    assert ("`BRINDLEPOT_LOG` is a comma-separated list of directives, each `target=level` or a "
            "level alone (for every target); a word that is not a level names a target, so a "
            "value such as `nonsense` lets nothing of `brindlepot_core` through, warnings "
            "included. An empty `BRINDLEPOT_LOG` hides every line, warnings included too.") \
        in readme_text()
    # A budget below one batch: every transfer warns.
    for lines in logged(orders, clickhouse, {"BRINDLEPOT_LOG": directive},
                        extra="max_memory_bytes=65536"):
        assert sorted({line.split()[1] for line in lines}) == shown
        assert ("WARN" in shown) == any("max_memory_bytes" in line for line in lines)


IGNORED = " (not a level, a target or target=level; levels: trace, debug, info, warn, error, off)"


@pytest.mark.parametrize("directive, notice, shown", [
    ("warning", None, ["WARN"]),
    ("brindlepot_core=Warning", None, ["WARN"]),
    ("brindlepot_core=verbose", 'BRINDLEPOT_LOG: ignored "brindlepot_core=verbose"' + IGNORED
     + "; using the default brindlepot_core=info", ["INFO", "WARN"]),
    ("brindlepot_core=warn,x=verbose,", 'BRINDLEPOT_LOG: ignored "x=verbose"' + IGNORED, ["WARN"]),
])
def test_log_directives_that_cannot_be_read_are_named(orders, clickhouse, directive, notice,
                                                      shown):
    assert ("`warning` is read as `warn`. A directive that cannot be read "
            "(`brindlepot_core=verbose`, say) is left out, and one line on standard error names "
            "it (\"BRINDLEPOT_LOG: ignored …\"); when none can be read, the default applies."
            ) in readme_text()
    first, second = logged(orders, clickhouse, {"BRINDLEPOT_LOG": directive},
                           extra="max_memory_bytes=65536", runs=(1, 1))
    if notice:  # once, when the first sync sets logging up
        assert first[0] == notice
        first = first[1:]
    for lines in (first, second):
        assert sorted({line.split()[1] for line in lines}) == shown, lines


def test_values_that_cannot_arrive_fail_the_run(bp, orders, clickhouse):
    text = readme_text()
    assert ("a value that would become NULL there (a date outside ClickHouse's range, say) fails "
            "the run before its batch is sent, naming the column, why it is NOT NULL and what "
            "made the value NULL") in text
    assert ("A PostgreSQL watermark column whose largest value is `infinity`, `-infinity` or "
            "`NaN` is refused before anything is written: no later row could pass `infinity` or "
            "`NaN`, and a largest value of `-infinity` marks no point the reads have reached (the "
            "column holds nothing but `-infinity` and NULL).") in text
    source, target = bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url)
    for endless, where, why in [
            ("infinity", "id = 7", "past 'infinity' or 'NaN' no later row would ever be read"),
            ("-infinity", "true", "marks no point the reads have reached")]:
        orders.execute(f"UPDATE public.orders SET updated_at = '{endless}' WHERE {where}")
        with pytest.raises(RuntimeError,
                           match=f"watermark column 'updated_at' is '{endless}'") as err:
            bp.sync(source, target, "orders", source_table="public.orders", mode="incremental",
                    watermark="updated_at", key=["id"])
        assert why in str(err.value)
        assert clickhouse.table_names() == []
    orders.execute("UPDATE public.orders SET day = '2400-01-01' WHERE id = 7")
    with pytest.raises(RuntimeError, match=r"column 'day' is NOT NULL in the destination \(a `key` "
                       r"column\) but a value became NULL: the source value '2400-01-01'"):
        bp.sync(source, target, "orders", source_table="public.orders", key=["id", "day"])
    assert [t for t in clickhouse.table_names() if "_tmp_" in t] == []


def test_a_staging_table_that_cannot_be_dropped_after_promotion_stays(bp, orders, clickhouse,
                                                                       capfd):
    warning = ("failed to drop staging table '…' after its rows were promoted: … (the rows are in "
               "the destination; drop the table by hand)")
    assert ("A full run that cannot drop its staging table once the staged rows took the "
            f"destination's place still succeeds, with the warning \"{warning}\", and that table "
            "stays until you drop it.") in readme_text()
    src, target = bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url)
    bp.sync(src, target, "orders", source_table="public.orders")
    capfd.readouterr()
    clickhouse.fault(kind="status", status=500, match="DROP TABLE IF EXISTS `default`.`orders_",
                     body="Code: 999. DB::Exception: gone away. (KEEPER_EXCEPTION)")
    assert bp.sync(src, target, "orders", source_table="public.orders").rows_written == 1000
    [staging] = [t for t in clickhouse.table_names() if t.startswith("orders_brindlepot_tmp_")]
    [line] = warn_lines(capfd.readouterr().err, "failed to drop staging table")
    head, tail = warning.split("'…'")
    assert f"{head}'{staging}'{tail.split(' … ')[0]} clickhouse error: " in line
    assert line.endswith(tail.split(" … ")[1])
    assert len(clickhouse.rows("orders")) == 1000


def test_statement_timeout_ends_a_long_postgres_statement(bp, pg, clickhouse):
    assert "`statement_timeout_secs` on `Postgres` and `MySQL` ends a source statement that " \
           "runs longer" in readme_text()
    with pytest.raises(RuntimeError, match="canceling statement due to statement timeout"):
        bp.sync(bp.Postgres(pg.dsn(), statement_timeout_secs=1), bp.ClickHouse(clickhouse.url),
                "slow", source_query="SELECT 1 AS id, pg_sleep(3)::text AS s")


def test_schema_changes(bp, orders, clickhouse):
    text = readme_text()
    assert ("after a column was added to the source every run fails at the start, before "
            "anything is written (\"the destination table '…' lacks the source column(s) …: "
            "evolve_schema=True adds them (as nullable columns), or exclude leaves them out\"), "
            "until you pass `evolve_schema=True`") in text
    assert "A column whose type changed needs the destination table dropped; the next run " \
           "creates it anew." in text
    src, target = bp.Postgres(orders.dsn()), bp.ClickHouse(clickhouse.url)
    run = lambda **kw: bp.sync(src, target, "orders", source_table="public.orders", **kw)  # noqa
    run()
    orders.execute("ALTER TABLE public.orders ADD COLUMN extra int")
    with pytest.raises(RuntimeError, match=r"the destination table 'orders' lacks the source "
                                           r"column\(s\) extra: evolve_schema=True adds them"):
        run()
    assert clickhouse.table_names() == ["orders"]
    run(evolve_schema=True)
    types_of = lambda: {c["name"]: c["type"] for c in clickhouse.table("orders")["columns"]}  # noqa
    assert types_of()["extra"] == "Nullable(Int32)"
    orders.execute("ALTER TABLE public.orders ALTER COLUMN extra TYPE text")
    try:
        run(evolve_schema=True)
    except RuntimeError:
        pass
    assert types_of()["extra"] == "Nullable(Int32)"  # not the new type
    clickhouse.execute("DROP TABLE IF EXISTS `default`.`orders`")
    run()
    assert types_of()["extra"] == "Nullable(String)"
