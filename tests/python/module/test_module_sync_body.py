"""The checks sync() makes after conversion, in their order, and what reaches the engine."""

import pytest

from brindlepot import BigQuery, ClickHouse, HttpApi, Postgres, S3Archive, sync

from _module_helpers import BAD_MODE, BAD_MODE_MESSAGE, ch, pg, run_python

DATASET = (
    'BigQuery(...) used as a sync() target requires dataset_id, e.g. '
    'brindlepot.BigQuery("my-project", dataset_id="analytics")'
)
BUCKET = "S3Archive(...) requires a non-empty bucket"
SEED = "seed_watermark and skip_to_max are mutually exclusive"


def compression_message(v):
    return f"invalid compression \"{v}\"; expected 'none', 'gzip', or 'zstd'"


def archive_message(v):
    return f"invalid archive compression \"{v}\"; expected 'zstd', 'snappy', or 'uncompressed'"


def write_method_message(v):
    return f"invalid write_method \"{v}\"; expected 'insert_all' or 'storage_write'"


def mode_message(v):
    return f"invalid mode \"{v}\"; expected 'full', 'incremental', or 'append'"


def sync_error(source=None, target=None, **kw):
    with pytest.raises(RuntimeError) as err:
        sync(source or pg(), target or ch(), "t", **kw)
    assert len(err.value.args) == 1
    return str(err.value)


def test_dataset_message_is_exact():
    assert len(DATASET) == 121
    assert sync_error(target=BigQuery("p")) == DATASET


CASES = [
    # (target, kwargs, expected message)
    # ClickHouse compression: lower-cased copy, aliases, the empty text, no trimming.
    (lambda: ch(compression="GZ"), {"mode": BAD_MODE}, BAD_MODE_MESSAGE),
    (lambda: ch(compression=""), {"mode": BAD_MODE}, BAD_MODE_MESSAGE),
    (lambda: ch(compression="Off"), {"mode": BAD_MODE}, BAD_MODE_MESSAGE),
    (lambda: ch(compression="ZST"), {"mode": BAD_MODE}, BAD_MODE_MESSAGE),
    (lambda: ch(compression=" zstd"), {}, compression_message(" zstd")),
    (lambda: ch(compression="LZ4"), {}, compression_message("lz4")),
    (lambda: ch(compression="Gz\u00ccp"), {}, compression_message("gz\u00ccp")),
    (lambda: ch(compression="a\"b"), {}, compression_message('a\\"b')),
    # Archive: bucket first, then its codec, then the insert codec.
    (lambda: ch(compression="x", archive=S3Archive("", compression="x")), {}, BUCKET),
    (lambda: ch(compression="x", archive=S3Archive(" ", compression="X")), {},
     archive_message("x")),
    (lambda: ch(compression="x", archive=S3Archive("b", compression="")), {},
     archive_message("")),
    (lambda: ch(compression="x", archive=S3Archive("b", compression="SNAP")), {},
     compression_message("x")),
    (lambda: ch(archive=S3Archive("b", compression="off")), {"mode": BAD_MODE},
     BAD_MODE_MESSAGE),
    (lambda: ch(archive=S3Archive("b", compression="Uncompressed")), {"mode": BAD_MODE},
     BAD_MODE_MESSAGE),
    (lambda: ch(archive=S3Archive("b")), {"mode": BAD_MODE}, BAD_MODE_MESSAGE),
    # BigQuery target: dataset first, then the write method.
    (lambda: BigQuery("p", write_method="bogus"), {}, DATASET),
    (lambda: BigQuery("p", dataset_id="d", write_method="Bogus"), {},
     write_method_message("bogus")),
    (lambda: BigQuery("p", dataset_id="d", write_method=""), {}, write_method_message("")),
    (lambda: BigQuery(dataset_id="", write_method="INSERT"), {"mode": BAD_MODE},
     BAD_MODE_MESSAGE),
    (lambda: BigQuery(dataset_id="d", write_method="storage"), {"mode": BAD_MODE},
     BAD_MODE_MESSAGE),
    (lambda: BigQuery(dataset_id="d", write_method="StorageWrite"), {"mode": BAD_MODE},
     BAD_MODE_MESSAGE),
    # Target before seed before mode.
    (lambda: BigQuery("p"), {"seed_watermark": "1", "skip_to_max": True, "mode": BAD_MODE},
     DATASET),
    (lambda: ch(), {"seed_watermark": "1", "skip_to_max": True, "mode": BAD_MODE}, SEED),
    (lambda: ch(), {"seed_watermark": "", "skip_to_max": True}, SEED),
    (lambda: ch(), {"seed_watermark": "1", "skip_to_max": False, "mode": BAD_MODE},
     BAD_MODE_MESSAGE),
    (lambda: ch(), {"skip_to_max": True, "mode": BAD_MODE}, BAD_MODE_MESSAGE),
    # Mode: lower-cased copy, aliases, nothing trimmed.
    (lambda: ch(), {"mode": "Fully"}, mode_message("fully")),
    (lambda: ch(), {"mode": ""}, mode_message("")),
    (lambda: ch(), {"mode": "full "}, mode_message("full ")),
    (lambda: ch(), {"mode": "INC\n"}, mode_message("inc\\n")),
]


@pytest.mark.parametrize("target,kwargs,message", CASES, ids=lambda v: repr(v)[:50])
def test_body_checks_in_order(target, kwargs, message):
    assert sync_error(target=target(), **kwargs) == message


def test_bigquery_source_write_method_is_never_checked():
    source = BigQuery("p", write_method="nonsense")
    assert sync_error(source=source, mode=BAD_MODE) == BAD_MODE_MESSAGE


# --- what reaches the engine (its own validation answers) -------------------------------------

NO_TABLE = "configuration error: either source_table or source_query must be set"


@pytest.mark.parametrize(
    "mode", ["full", "FULL", "inc", "Incremental", "append"]
)
def test_valid_modes_reach_the_engine(mode):
    # The engine validates the records first; a table source without a table is refused there,
    # with the transfer label in front.
    assert sync_error(mode=mode) == f"postgres -> t: {NO_TABLE}"


def test_engine_errors_carry_the_label_and_config_message():
    assert sync_error(source_table="public.orders", batch_rows=0) == (
        "public.orders -> t: configuration error: batch_rows must be >= 1"
    )
    assert sync_error(source_query="select 1", mode="incremental") == (
        "select 1 -> t: configuration error: watermark column is required for incremental "
        "and append mode (it drives the resumable date window)"
    )


@pytest.mark.parametrize("table, kwargs, message", [
    ("", {}, "dest_table must not be empty"),
    ("a\0b", {}, "dest_table holds a NUL byte"),
    ("t", dict(state_table_name="st\0"), "state_table_name holds a NUL byte"),
    ("t", dict(rename={"id": ""}), "rename['id'] is an empty name"),
    ("t", dict(state_table_name="t"),
     "state_table_name 't' names the destination table; the state table must be a table of its "
     "own"),
    ("t", dict(state_table_name="t_brindlepot_tmp_1718000000000000000"),
     "state_table_name 't_brindlepot_tmp_1718000000000000000' is named like a staging table of "
     "'t' ('t_brindlepot_tmp_' and a run id), which a run creates and drops; pick another name"),
])
def test_table_names_are_refused_before_anything_is_sent(table, kwargs, message):
    # Nothing listens at the destination: a request would fail with a connection error instead.
    with pytest.raises(RuntimeError) as err:
        sync(pg(), ch(), table, source_table="public.orders", **kwargs)
    assert str(err.value) == f"public.orders -> {table}: configuration error: {message}"


def test_callbacks_that_are_not_callable_pass_the_body():
    assert sync_error(on_progress=1, validate=2) == f"postgres -> t: {NO_TABLE}"


def test_api_source_reaches_the_engine_with_its_fields():
    source = HttpApi("http://127.0.0.1:1/x", [("id", "INT64")])
    assert sync_error(source=source, column_transforms={"id": "1"}) == (
        "http -> t: configuration error: column_transforms is not supported for an API "
        "source (declare the columns instead)"
    )


USER_INFO = (
    "s -> t: configuration error: the ClickHouse url must not hold a user name or password (it "
    "holds an '@'): pass them as `user` and `password`, and write an '@' of the path or query "
    "as %40"
)


@pytest.mark.parametrize(
    "userinfo,query",
    [("etl:Kx7Pq4@", ""), ("etl:Kx7/Pq4@", ""), ("etl:Kx7%40Pq4@", ""), ("etl@", ""),
     ("", "?log_comment=a@b")],
)
def test_clickhouse_url_with_user_info_is_refused_before_any_request(userinfo, query):
    import socket

    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        url = f"http://{userinfo}127.0.0.1:{server.getsockname()[1]}/{query}"
        assert sync_error(target=ClickHouse(url, user="etl"), source_table="s") == USER_INFO
        server.setblocking(False)
        with pytest.raises(BlockingIOError):
            server.accept()


def test_lock_is_released_while_the_engine_runs():
    # The source accepts the connection and never answers, so sync() waits for libpq's
    # connect_timeout; a Python thread must keep running meanwhile.
    import socket
    import threading
    import time

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    port = silent.getsockname()[1]
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            stop.wait(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError):
            sync(Postgres(f"postgresql://u@127.0.0.1:{port}/db?connect_timeout=2"), ch(), "t",
                 source_table="x")
    finally:
        stop.set()
        t.join()
        silent.close()
    assert time.monotonic() - started >= 1.0
    assert len([x for x in ticks if x > started + 0.5]) >= 10


# --- logging set-up at the first sync() call --------------------------------------------------

LOGGING_SCRIPT = """
import os, brindlepot
pg = brindlepot.Postgres("postgresql://u@127.0.0.1:1/db?connect_timeout=1")
ch = brindlepot.ClickHouse("http://127.0.0.1:1")
try:
    {first}
except Exception as e:
    print("first:", type(e).__name__)
# Read once: changing the variable later must have no effect.
os.environ["BRINDLEPOT_LOG"] = "{later}"
try:
    brindlepot.sync(pg, ch, "t", source_table="s", parallelism=3)
except RuntimeError as e:
    print("second:", type(e).__name__)
"""


def run_logging(first, initial, later):
    script = LOGGING_SCRIPT.format(first=first, later=later)
    return run_python(script, env={"BRINDLEPOT_LOG": initial, "NO_COLOR": "1"})


def test_logging_is_set_up_by_a_failing_first_call():
    result = run_logging('brindlepot.sync(pg, ch, "t", mode="nope")', "brindlepot_core=info", "off")
    assert "first: RuntimeError" in result.stdout
    assert "second: RuntimeError" in result.stdout
    assert " INFO brindlepot_core" in result.stderr, result.stderr
    assert "\x1b[" not in result.stderr


def test_logging_is_not_set_up_by_argument_errors():
    result = run_logging('brindlepot.sync(pg, ch, "t", mode=None)', "brindlepot_core=info", "off")
    assert "first: TypeError" in result.stdout
    assert "second: RuntimeError" in result.stdout
    assert "brindlepot_core" not in result.stderr, result.stderr


def test_logging_is_not_set_up_at_import():
    result = run_logging("pass", "off", "brindlepot_core=info")
    assert "brindlepot_core" in result.stderr, result.stderr
