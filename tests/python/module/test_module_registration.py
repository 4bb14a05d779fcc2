"""What exists once the extension is imported: names, classes, signatures, docstrings."""

import importlib
import inspect
import pydoc
import shutil
import subprocess
import sys

import pytest

import brindlepot
from brindlepot import _brindlepot as ext

from _module_helpers import (
    ALL_CLASSES,
    DESCRIPTOR_CLASSES,
    RESULT_CLASSES,
    extension_path,
    run_python,
)

EXPECTED_ALL = [
    "Postgres", "MySQL", "BigQuery", "CleverTap", "AppsFlyer", "HttpApi", "ClickHouse",
    "S3Archive", "Progress", "StagedInfo", "TransferResult", "sync", "version", "__version__",
]

SIGNATURES = {
    "Postgres": "(dsn=None, *, host=None, port=None, user=None, password=None, database=None, "
    "statement_timeout_secs=0, ca_cert_file=None, client_cert_file=None, client_key_file=None)",
    "MySQL": "(dsn=None, *, host=None, port=None, user=None, password=None, database=None, "
    "statement_timeout_secs=0, ca_cert_file=None, require_tls=False, client_cert_file=None, "
    "client_key_file=None)",
    "BigQuery": "(project_id=None, *, credentials_file=None, credentials_json=None, "
    "dataset_id=None, write_method=...)",
    "CleverTap": "(account_id, passcode, event_name, columns, *, region=..., batch_size=5000, "
    "from_date=None, to_date=None, lookback_days=0, paths=None, base_url=None)",
    "AppsFlyer": "(api_token, app_id, report_type, columns, *, from_date=None, to_date=None, "
    "lookback_days=0, paths=None, extra_params=None, base_url=...)",
    "HttpApi": "(url, columns, *, method=..., headers=None, body=None, format=..., "
    "records_path=None, next_cursor_path=None, cursor_param=None, state_id=None, "
    "from_date=None, to_date=None, lookback_days=0, paths=None)",
    "ClickHouse": "(url, *, database=..., user=..., password=..., compression=..., "
    "archive=None, settings=None, insert_dedup_token=False)",
    "S3Archive": "(bucket, *, prefix=..., region=None, access_key_id=None, "
    "secret_access_key=None, endpoint=None, compression=...)",
    "Progress": None,
    "StagedInfo": None,
    "TransferResult": None,
}

SYNC_SIGNATURE = (
    "(source, target, dest_table, *, source_table=None, source_query=None, state_key=None, "
    "mode='full', watermark=None, watermark_source_expr=None, lookback_seconds=0, "
    "seed_watermark=None, skip_to_max=False, advance_watermark=True, key=None, "
    "create_if_missing=True, engine=None, order_by=None, partition_by=None, primary_key=None, "
    "merge_prune_partition_by=None, merge_prune_key_range=True, delete_stale_in_window=False, "
    "parallelism=0, batch_rows=100000, batch_bytes=4194304, insert_bytes=33554432, "
    "max_memory_bytes=536870912, max_memory_fraction=0.0, partition_column=None, "
    "partition_source_expr=None, read_max_rows_per_sec=None, chunk_rows=None, "
    "retry_max_attempts=1, column_transforms=None, column_transform_types=None, "
    "evolve_schema=False, state_table_name='_brindlepot_state', "
    "staging_suffix='_brindlepot_tmp', application_name='brindlepot', "
    "type_overrides=None, rename=None, include=None, exclude=None, not_null=None, "
    "tinyint1_as_bool=True, numeric_as_decimal=None, on_progress=None, validate=None)"
)

SHORT_DOCS = {
    "Postgres": "PostgreSQL source connection descriptor.",
    "MySQL": "MySQL source connection descriptor (e.g. AWS RDS for MySQL).",
    "ClickHouse": "Where to write to.",
    "Progress": "Live progress passed to an `on_progress` callback.",
    "StagedInfo": "Context passed to a `validate=` staged-validation callback: the per-run\n"
    "staging table (fully loaded, not yet promoted) and where it lives.",
    "TransferResult": "Summary returned by `sync`.",
}

# Long docstrings: paragraph count and terms each must mention, in order.
LONG_DOCS = {
    "BigQuery": (4, ["`source`", "`target`", "`sync()`", "`credentials_file`",
                     "`GOOGLE_APPLICATION_CREDENTIALS`", "`GOOGLE_APPLICATION_CREDENTIALS_JSON`",
                     "metadata server", "`gcloud`", "`dataset_id`", "`database`",
                     "`source_table`/`source_query`", "`write_method`", '`"insert_all"`',
                     '`"storage_write"`']),
    "HttpApi": (2, ["BigQuery or ClickHouse", "`GET`/`POST`", "`url`", "`headers`",
                    '`format="json"`', "`records_path`", '`format="csv"`', "`{from}`/`{to}`",
                    "`next_cursor_path`", "`cursor_param`", "`columns`", "`CleverTap`"]),
    "CleverTap": (2, ["BigQuery", "ClickHouse", "destination", "`(name, bq_type)`",
                      "`(name, bq_type, dotted_path)`", "`{name: bq_type}`", "`path`",
                      "`account_id`", "`passcode`", "`region`", "`sg1`",
                      "`[from_date, to_date]`", '`"YYYY-MM-DD"`']),
    "AppsFlyer": (2, ["CSV report", "BigQuery", "ClickHouse destination", "`columns`", "`path`",
                      "`name`", "`api_token`", "Data Locker"]),
    "S3Archive": (2, ["MinIO", "`ClickHouse`", "`archive=`", "Parquet",
                      "`s3://{bucket}/{prefix}/{dest_table}/dt=<date>/run=<id>/`",
                      "`part-<partition>.parquet`", "`region`", "`access_key_id`",
                      "`secret_access_key`", "`endpoint`", "HTTPS"]),
}


def test_all_lists_the_fourteen_names_in_registration_order():
    assert ext.__all__ == EXPECTED_ALL
    assert brindlepot.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert getattr(brindlepot, name) is getattr(ext, name)


def test_module_holds_nothing_else():
    public = {n for n in dir(ext) if not (n.startswith("__") and n.endswith("__"))}
    assert public == set(EXPECTED_ALL) - {"__version__"}
    assert ext.__doc__ == ""


def test_version():
    assert ext.version() == "0.14.1"
    assert ext.__version__ == "0.14.1"
    assert ext.version() is not ext.version()  # a new str per call
    with pytest.raises(TypeError):
        ext.version(1)
    assert ext.version.__text_signature__ == "()"
    assert ext.version.__doc__ == "Return the package version compiled into the extension."


def test_functions_report_the_module_name():
    assert ext.sync.__module__ == ext.__name__
    assert ext.version.__module__ == ext.__name__


def test_reimport_returns_the_same_module():
    name = ext.__name__
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
        assert again is ext
        assert again.Postgres is ext.Postgres
    finally:
        sys.modules[name] = ext


def test_sub_interpreter_import_is_refused():
    result = run_python(
        """
        import _xxsubinterpreters as si
        import brindlepot
        sid = si.create()
        try:
            si.run_string(sid, "import brindlepot")
        except si.RunFailedError as e:
            print("REFUSED", e)
        else:
            print("IMPORTED")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "REFUSED" in result.stdout
    assert "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_metadata(name):
    cls = getattr(ext, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class '{name}'>"
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == SIGNATURES[name]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", DESCRIPTOR_CLASSES)
def test_descriptor_signature_is_inspectable(name):
    cls = getattr(ext, name)
    # inspect shows the "..." defaults as Ellipsis; names and kinds must match the text.
    shown = str(inspect.signature(cls)).replace("=Ellipsis", "=...")
    assert shown == SIGNATURES[name]


def test_sync_signature_and_docstring():
    assert ext.sync.__text_signature__ == SYNC_SIGNATURE
    # Every source the call takes is named, and help() shows each default as it is.
    assert ext.sync.__doc__ == (
        "Transfer one table from PostgreSQL, MySQL, BigQuery, AppsFlyer, CleverTap or an HTTP API "
        "into ClickHouse or BigQuery."
    )
    params = list(inspect.signature(ext.sync).parameters.values())
    assert len(params) == 48
    assert {p.name: p.default for p in params if isinstance(p.default, str)} == {
        "mode": "full", "state_table_name": "_brindlepot_state",
        "staging_suffix": "_brindlepot_tmp", "application_name": "brindlepot"}
    assert "Ellipsis" not in pydoc.render_doc(ext.sync)
    assert [p.kind for p in params[:3]] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 3
    assert all(p.kind == inspect.Parameter.KEYWORD_ONLY for p in params[3:])


@pytest.mark.parametrize("name", sorted(SHORT_DOCS))
def test_short_docstrings(name):
    assert getattr(ext, name).__doc__ == SHORT_DOCS[name]


@pytest.mark.parametrize("name", sorted(LONG_DOCS))
def test_long_docstring_shape(name):
    doc = getattr(ext, name).__doc__
    paragraphs, terms = LONG_DOCS[name]
    assert not doc.endswith("\n")
    assert len(doc.split("\n\n")) == paragraphs
    assert "\n\n\n" not in doc
    for line in doc.split("\n"):
        assert len(line) <= 77, line
        assert line == line.rstrip()
    position = 0
    for term in terms:
        found = doc.find(term, position)
        assert found >= 0, f"{term!r} missing or out of order"
        position = found


@pytest.mark.parametrize("name", ["HttpApi", "AppsFlyer", "CleverTap"])
def test_http_sources_load_into_either_destination(name):
    first = " ".join(getattr(ext, name).__doc__.split("\n\n")[0].split())
    assert first.endswith(", for a BigQuery or ClickHouse destination.")


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_cannot_be_constructed(name):
    cls = getattr(ext, name)
    for args, kwargs in [((), {}), ((1,), {}), ((), {"rows_read": 1})]:
        with pytest.raises(TypeError) as err:
            cls(*args, **kwargs)
        assert str(err.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_class_attributes_are_read_only_getters(name):
    cls = getattr(ext, name)
    expected = {
        "Progress": ["rows_read", "rows_written", "bytes_written", "elapsed_secs",
                     "rows_per_sec"],
        "StagedInfo": ["staging_table", "database", "dest_kind", "rows_written"],
        "TransferResult": ["rows_read", "rows_written", "bytes_written", "duration_secs",
                           "new_watermark"],
    }[name]
    descriptors = [k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]
    assert descriptors == expected


def test_descriptor_instances_have_no_attributes():
    pg = ext.Postgres("postgresql://x")
    with pytest.raises(AttributeError):
        pg.dsn
    for attr in ["dsn", "anything"]:
        with pytest.raises(AttributeError):
            setattr(pg, attr, "x")
    assert not hasattr(pg, "__dict__")
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(pg)
    other = ext.Postgres("postgresql://x")
    assert pg != other and pg == pg  # identity


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", extension_path()], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__brindlepot"]


def test_extension_is_built_for_the_stable_abi():
    assert extension_path().endswith("_brindlepot.abi3.so")


@pytest.mark.parametrize(
    "make",
    [lambda: ext.BigQuery("p"), lambda: ext.Postgres("x"), lambda: ext.S3Archive("b"),
     lambda: ext.ClickHouse("u", archive=ext.S3Archive("b"))],
)
def test_no_pickling_or_copying(make):
    import copy
    import pickle

    obj = make()
    for op in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            op(obj)


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_instances_cannot_be_made_behind_the_constructor(name):
    cls = getattr(ext, name)
    with pytest.raises(TypeError):
        object.__new__(cls)
