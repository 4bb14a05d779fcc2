"""The progress and validation callbacks and the result objects, through real transfers
(PostgreSQL into the ClickHouse stand-in; servers come from conftest.py)."""

import os
import re
import subprocess
import sys
import threading

import pytest

from brindlepot import ClickHouse, Postgres, Progress, StagedInfo, TransferResult, sync

ROWS = 1000
REJECTED = "data-quality validation rejected the staged data: "


@pytest.fixture
def table(pg, unique_name):
    pg.execute(
        f"DROP TABLE IF EXISTS {unique_name}; "
        f"CREATE TABLE {unique_name} (id bigint PRIMARY KEY, v text NOT NULL); "
        f"INSERT INTO {unique_name} SELECT g, 'v' || g FROM generate_series(1, {ROWS}) g"
    )
    return unique_name


def run(pg, clickhouse, table, **kw):
    kw.setdefault("parallelism", 1)
    return sync(Postgres(pg.url), ClickHouse(clickhouse.url), table, source_table=table, **kw)


def test_result_object(pg, clickhouse, table):
    result = run(pg, clickhouse, table)
    assert type(result) is TransferResult
    assert result.rows_read == ROWS and result.rows_written == ROWS
    assert result.rows_read == result.rows_read
    assert isinstance(result.bytes_written, int) and result.bytes_written > 0
    assert isinstance(result.duration_secs, float) and result.duration_secs >= 0
    assert result.new_watermark is None
    assert re.fullmatch(
        rf"TransferResult\(rows_read={ROWS}, rows_written={ROWS}, bytes_written=\d+, "
        r"duration_secs=\d+\.\d{3}, new_watermark=None\)",
        repr(result),
    )
    with pytest.raises(AttributeError):
        result.rows_read = 1
    with pytest.raises(AttributeError):
        result.extra = 1
    assert len(clickhouse.table(table)["rows"]) == ROWS


def test_incremental_result_carries_the_watermark(pg, clickhouse, table):
    result = run(pg, clickhouse, table, mode="incremental", watermark="id", key=["id"])
    assert isinstance(result.new_watermark, str)
    assert f'new_watermark=Some("{result.new_watermark}")' in repr(result)


def test_progress_runs_on_worker_threads(pg, clickhouse, table):
    caller = threading.get_ident()
    reports = []

    def on_progress(p):
        reports.append((threading.get_ident(), p))
        return "ignored"

    result = run(pg, clickhouse, table, batch_rows=100, insert_bytes=1, on_progress=on_progress)
    assert reports
    assert all(tid != caller for tid, _ in reports)
    last = reports[-1][1]
    for _, p in reports:
        assert type(p) is Progress
        assert isinstance(p.rows_read, int) and isinstance(p.rows_written, int)
        assert isinstance(p.bytes_written, int)
        assert isinstance(p.elapsed_secs, float) and isinstance(p.rows_per_sec, float)
        assert re.fullmatch(
            rf"Progress\(rows_written={p.rows_written}, rows_per_sec=-?\d+, "
            r"elapsed_secs=\d+\.\d\)",
            repr(p),
        )
        with pytest.raises(AttributeError):
            p.rows_written = 0
    assert max(p.rows_written for _, p in reports) == result.rows_written
    assert last.rows_written <= ROWS


def test_raising_progress_callback_prints_and_the_transfer_goes_on(pg, clickhouse, table, capfd):
    calls = []

    def on_progress(p):
        calls.append(p)
        raise ValueError("progress exploded")

    result = run(pg, clickhouse, table, batch_rows=100, insert_bytes=1, on_progress=on_progress)
    assert result.rows_written == ROWS
    err = capfd.readouterr().err
    assert err.count("ValueError: progress exploded") == len(calls) >= 1
    assert "Traceback" in err


def test_non_callable_progress_prints_a_type_error(pg, clickhouse, table, capfd):
    result = run(pg, clickhouse, table, on_progress=42)
    assert result.rows_written == ROWS
    assert "TypeError: 'int' object is not callable" in capfd.readouterr().err


def test_validation_receives_the_staged_rows_on_the_calling_thread(pg, clickhouse, table):
    caller = threading.get_ident()
    seen = []

    def validate(info):
        seen.append((threading.get_ident(), info))
        return False  # any return value accepts

    result = run(pg, clickhouse, table, validate=validate)
    assert result.rows_written == ROWS
    assert len(seen) == 1
    tid, info = seen[0]
    assert tid == caller
    assert type(info) is StagedInfo
    assert info.dest_kind == "clickhouse"
    assert info.database == "default"
    assert info.rows_written == ROWS
    assert info.staging_table.startswith(f"{table}_brindlepot_tmp_")
    assert repr(info) == (
        f'StagedInfo(staging_table="{info.staging_table}", database="default", '
        f'dest_kind="clickhouse", rows_written={ROWS})'
    )
    # Promoted, and the snapshot stays readable after the call.
    assert len(clickhouse.table(table)["rows"]) == ROWS
    assert info.rows_written == ROWS


class Outer:
    class Rejected(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "validate,description",
    [
        (ValueError("bad rows"), "ValueError: bad rows"),
        (Outer.Rejected("too few"), "Outer.Rejected: too few"),
        (ValueError(), "ValueError: "),
        (BadStr(), "BadStr: <exception str() failed>"),
        (KeyboardInterrupt("stop"), "KeyboardInterrupt: stop"),
        (7, "TypeError: 'int' object is not callable"),
    ],
    ids=["value-error", "nested-class", "empty-str", "str-fails", "base-exception", "not-callable"],
)
def test_validation_rejection(pg, clickhouse, table, validate, description):
    if isinstance(validate, BaseException):
        exc = validate

        def validate(info):
            raise exc

    with pytest.raises(RuntimeError) as err:
        run(pg, clickhouse, table, validate=validate)
    assert str(err.value).endswith(REJECTED + description), str(err.value)
    assert len(err.value.args) == 1
    # Nothing was promoted.
    dest = clickhouse.table(table)
    assert dest is None or not dest["rows"]


def test_callback_references_are_released(pg, clickhouse, table):
    def on_progress(p):
        pass

    def validate(info):
        pass

    before = (sys.getrefcount(on_progress), sys.getrefcount(validate))
    run(pg, clickhouse, table, on_progress=on_progress, validate=validate)
    with pytest.raises(RuntimeError):
        run(pg, clickhouse, table, validate=lambda info: 1 / 0)
    assert (sys.getrefcount(on_progress), sys.getrefcount(validate)) == before


def test_concurrent_syncs_from_threads(pg, clickhouse, table):
    results, errors = [], []

    def one(i):
        try:
            results.append(
                sync(Postgres(pg.url), ClickHouse(clickhouse.url), f"{table}_c{i}",
                     source_table=table, parallelism=4, partition_column="id", on_progress=lambda p: None)
            )
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert [r.rows_written for r in results] == [ROWS] * 3


# --- descriptors carried into real transfers --------------------------------------------------


def test_discrete_connection_parts_reach_the_server(pg, clickhouse, table):
    source = Postgres(host="127.0.0.1", port=pg.port, user="postgres", database="postgres")
    result = sync(source, ClickHouse(clickhouse.url), table, source_table=table)
    assert result.rows_written == ROWS


def test_same_descriptors_serve_two_transfers(pg, clickhouse, table):
    source, target = Postgres(pg.url), ClickHouse(clickhouse.url, settings={"max_threads": "1"})
    before = (repr(source), repr(target))
    first = sync(source, target, table, source_table=table)
    second = sync(source, target, table, source_table=table)
    assert first.rows_written == second.rows_written == ROWS
    assert (repr(source), repr(target)) == before


def test_settings_are_sent_in_key_order(pg, clickhouse, table):
    names = ["log_comment", "max_block_size", "max_threads"]
    target = ClickHouse(clickhouse.url, settings={"max_threads": "1", "log_comment": "c",
                                                  "max_block_size": "1000"})
    sync(Postgres(pg.url), target, table, source_table=table)
    sent = [[k for k, _ in r["params"] if k in names] for r in clickhouse.requests()]
    assert sent and all(keys == names for keys in sent)



EXIT_SCRIPT = """
import sys
from brindlepot import ClickHouse, Postgres, sync
dsn, url, table, batches = sys.argv[1:]
kw = dict(batch_rows=10, insert_bytes=1) if batches == "small" else {}
def stop(progress):
    sys.exit(3)
sync(Postgres(dsn), ClickHouse(url), table, source_table=table, parallelism=4,
     partition_column="id", on_progress=stop, **kw)
print("sync returned")
"""


@pytest.fixture(scope="module")
def big_table(pg):
    pg.execute(
        "DROP TABLE IF EXISTS callbacks_big; "
        "CREATE TABLE callbacks_big (id bigint PRIMARY KEY, v text NOT NULL); "
        "INSERT INTO callbacks_big SELECT g, 'v' || g FROM generate_series(1, 100000) g"
    )
    return "callbacks_big"


@pytest.mark.parametrize("batches, runs", [("small", 3), ("default", 1)])
def test_system_exit_in_progress_ends_the_process_with_its_status(pg, clickhouse, big_table,
                                                                  batches, runs):
    # SystemExit raised by the progress callable ends the process with its status while the
    # engine's other threads are busy uploading and reporting (small batches: many reports at
    # once; default ones: one report per reader at its end). Several runs, as the failures it
    # guards against depended on timing.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for _ in range(runs):
        proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, pg.url, clickhouse.url,
                               big_table, batches], capture_output=True, text=True, timeout=120,
                              env=env)
        assert proc.returncode == 3, proc.stderr[-2000:]
        assert "sync returned" not in proc.stdout
        assert "Traceback" not in proc.stderr
