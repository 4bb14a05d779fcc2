"""Descriptor constructors, their checks and printed forms."""

import pytest

from brindlepot import (
    AppsFlyer,
    BigQuery,
    ClickHouse,
    CleverTap,
    HttpApi,
    MySQL,
    Postgres,
    S3Archive,
)

COLS = [("id", "INT64")]

# --- relational sources -----------------------------------------------------------------------

ACCEPTED_RELATIONAL = [
    {"dsn": "postgresql://u:p@h/d"},
    {"dsn": ""},
    {"dsn": "x", "user": "u", "password": "p", "port": 5, "database": "d"},
    {"host": "db"},
    {"host": "", "port": 0},
    {"host": "db", "port": 65535, "user": "", "password": "", "database": ""},
    {"dsn": "x", "ca_cert_file": "/nonexistent", "client_cert_file": "c",
     "client_key_file": None},
]


# The longest statement_timeout_secs: PostgreSQL's own limit (an int of milliseconds), and for
# MySQL the most whose milliseconds fit in 64 bits.
LONGEST_TIMEOUT = {Postgres: 2147483, MySQL: (2**64 - 1) // 1000}


@pytest.mark.parametrize("cls", [Postgres, MySQL])
@pytest.mark.parametrize("kwargs", ACCEPTED_RELATIONAL + ["longest timeout"], ids=repr)
def test_relational_accepted(cls, kwargs):
    if kwargs == "longest timeout":
        kwargs = {"dsn": "x", "statement_timeout_secs": LONGEST_TIMEOUT[cls]}
    obj = cls(**kwargs)
    assert repr(obj) == f"{cls.__name__}(dsn=***)"
    assert str(obj) == repr(obj)


def test_dsn_is_the_only_positional():
    Postgres("x")
    with pytest.raises(TypeError) as err:
        Postgres("x", "db")
    assert str(err.value) == "Postgres.__new__() takes 1 positional arguments but 2 were given"


@pytest.mark.parametrize(
    "cls,kwargs,exc,message",
    [
        (Postgres, {}, RuntimeError,
         "Postgres: pass a `dsn`, or discrete `host` (with optional port/user/password/database)"),
        (MySQL, {"user": "u", "port": 1}, RuntimeError,
         "MySQL: pass a `dsn`, or discrete `host` (with optional port/user/password/database)"),
        (Postgres, {"dsn": "", "host": "h"}, RuntimeError,
         "Postgres: pass either `dsn` or discrete host/port/user/... fields, not both"),
        (MySQL, {"dsn": "x", "host": ""}, RuntimeError,
         "MySQL: pass either `dsn` or discrete host/port/user/... fields, not both"),
        # Conversion comes first: a bad host is reported before the dsn/host rule.
        (Postgres, {"dsn": "x", "host": 5}, TypeError,
         "argument 'host': 'int' object cannot be converted to 'str'"),
        (Postgres, {"dsn": "x", "statement_timeout_secs": None}, TypeError,
         "argument 'statement_timeout_secs': 'NoneType' object cannot be interpreted as an "
         "integer"),
        (MySQL, {"dsn": "x", "require_tls": None}, TypeError,
         "argument 'require_tls': 'NoneType' object cannot be converted to 'bool'"),
        (MySQL, {"dsn": "x", "require_tls": 1}, TypeError,
         "argument 'require_tls': 'int' object cannot be converted to 'bool'"),
        (Postgres, {"host": "h", "port": 65536}, OverflowError,
         "argument 'port': 65536 is out of range (0 to 65535)"),
        (Postgres, {"host": "h", "port": -1}, OverflowError,
         "argument 'port': -1 is out of range (0 to 65535)"),
        # The limit goes to the servers in milliseconds: PostgreSQL holds them in an int, MySQL's
        # must fit in 64 bits.
        (Postgres, {"dsn": "x", "statement_timeout_secs": -1}, OverflowError,
         "argument 'statement_timeout_secs': -1 is out of range (0 to 2147483)"),
        (Postgres, {"dsn": "x", "statement_timeout_secs": 2147484}, OverflowError,
         "argument 'statement_timeout_secs': 2147484 is out of range (0 to 2147483)"),
        (Postgres, {"dsn": "x", "statement_timeout_secs": 2**63 + 1}, OverflowError,
         "argument 'statement_timeout_secs': 9223372036854775809 is out of range (0 to "
         "2147483)"),
        (MySQL, {"dsn": "x", "statement_timeout_secs": 2**63}, OverflowError,
         "argument 'statement_timeout_secs': 9223372036854775808 is out of range (0 to "
         "18446744073709551)"),
        (MySQL, {"dsn": "x", "statement_timeout_secs": 18446744073709552}, OverflowError,
         "argument 'statement_timeout_secs': 18446744073709552 is out of range (0 to "
         "18446744073709551)"),
        (Postgres, {"dsn": "x", "sslmode": "require"}, TypeError,
         "Postgres.__new__() got an unexpected keyword argument 'sslmode'"),
        (MySQL, {"dsn": "x", "require_tls": True, "tls": 1}, TypeError,
         "MySQL.__new__() got an unexpected keyword argument 'tls'"),
    ],
)
def test_relational_refused(cls, kwargs, exc, message):
    with pytest.raises(exc) as err:
        cls(**kwargs)
    assert type(err.value) is exc
    if message is not None:
        assert str(err.value) == message


# --- ClickHouse, BigQuery, S3Archive ----------------------------------------------------------

PRINTED = [
    (lambda: ClickHouse("http://ch:8123"), 'ClickHouse(url="http://ch:8123", database="default")'),
    (lambda: ClickHouse("u", database="analytics", user="etl", password="pw",
                        compression="nope", settings=None, insert_dedup_token=True),
     'ClickHouse(url="u", database="analytics")'),
    (lambda: ClickHouse('http://a"b\nc\\d'), 'ClickHouse(url="http://a\\"b\\nc\\\\d", '
     'database="default")'),
    # The query and fragment are never shown: ClickHouse takes a password there too.
    (lambda: ClickHouse("https://etl:s3cret@ch.example:8443/?x=1#f"),
     'ClickHouse(url="https://etl:***@ch.example:8443/", database="default")'),
    (lambda: ClickHouse("https://etl@ch.example/"),
     'ClickHouse(url="https://etl@ch.example/", database="default")'),
    (lambda: ClickHouse("x", database="d\u00e9j\u00e0\u200b"),
     'ClickHouse(url="x", database="d\u00e9j\u00e0\\u{200b}")'),
    (lambda: BigQuery(), 'BigQuery(project_id=None, dataset_id=None, write_method="storage_write")'),
    (lambda: BigQuery("p", credentials_json="{secret}", dataset_id="d", write_method="bogus"),
     'BigQuery(project_id=Some("p"), dataset_id=Some("d"), write_method="bogus")'),
    (lambda: BigQuery(project_id=None, dataset_id=""),
     'BigQuery(project_id=None, dataset_id=Some(""), write_method="storage_write")'),
    (lambda: S3Archive(""), 'S3Archive(bucket="", prefix="", endpoint=None)'),
    (lambda: S3Archive("b", prefix="p/", secret_access_key="k", endpoint="http://minio:9000",
                       compression="???"),
     'S3Archive(bucket="b", prefix="p/", endpoint=Some("http://minio:9000"))'),
    (lambda: S3Archive("b", endpoint="http://minio:minio123@127.0.0.1:9000/"),
     'S3Archive(bucket="b", prefix="", endpoint=Some("http://minio:***@127.0.0.1:9000/"))'),
    (lambda: S3Archive("b", endpoint="https://ak@s3.example"),
     'S3Archive(bucket="b", prefix="", endpoint=Some("https://ak@s3.example"))'),
    (lambda: ClickHouse("x", archive=S3Archive("b", access_key_id="AK", secret_access_key="SK")),
     'ClickHouse(url="x", database="default")'),
]


@pytest.mark.parametrize("make,expected", PRINTED)
def test_printed_forms(make, expected):
    obj = make()
    assert repr(obj) == expected
    assert str(obj) == expected


@pytest.mark.parametrize(
    "make,exc,message",
    [
        (lambda: ClickHouse(), TypeError,
         "ClickHouse.__new__() missing 1 required positional argument: 'url'"),
        (lambda: ClickHouse(None), TypeError,
         "argument 'url': 'NoneType' object cannot be converted to 'str'"),
        (lambda: ClickHouse("u", "db"), TypeError,
         "ClickHouse.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: ClickHouse("u", database=None), TypeError,
         "argument 'database': 'NoneType' object cannot be converted to 'str'"),
        (lambda: ClickHouse("u", password=None), TypeError,
         "argument 'password': 'NoneType' object cannot be converted to 'str'"),
        (lambda: ClickHouse("u", compression=None), TypeError,
         "argument 'compression': 'NoneType' object cannot be converted to 'str'"),
        (lambda: ClickHouse("u", insert_dedup_token=None), TypeError,
         "argument 'insert_dedup_token': 'NoneType' object cannot be converted to 'bool'"),
        (lambda: ClickHouse("u", archive=BigQuery()), TypeError,
         "argument 'archive': 'BigQuery' object cannot be converted to 'S3Archive'"),
        (lambda: ClickHouse("u", archive="s3://b"), TypeError,
         "argument 'archive': 'str' object cannot be converted to 'S3Archive'"),
        (lambda: ClickHouse("u", settings=[("a", "b")]), TypeError,
         "argument 'settings': 'list' object cannot be converted to 'dict'"),
        (lambda: ClickHouse("u", settings={"a": 1}), TypeError,
         "argument 'settings': 'int' object cannot be converted to 'str'"),
        # Signature order: database is converted before settings.
        (lambda: ClickHouse("u", settings={"a": 1}, database=1), TypeError,
         "argument 'database': 'int' object cannot be converted to 'str'"),
        (lambda: BigQuery(write_method=None), TypeError,
         "argument 'write_method': 'NoneType' object cannot be converted to 'str'"),
        (lambda: BigQuery("p", "f"), TypeError,
         "BigQuery.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: S3Archive(), TypeError,
         "S3Archive.__new__() missing 1 required positional argument: 'bucket'"),
        (lambda: S3Archive("b", prefix=None), TypeError,
         "argument 'prefix': 'NoneType' object cannot be converted to 'str'"),
        (lambda: S3Archive("b", compression=None), TypeError,
         "argument 'compression': 'NoneType' object cannot be converted to 'str'"),
        (lambda: S3Archive(bucket=b"b"), TypeError,
         "argument 'bucket': 'bytes' object cannot be converted to 'str'"),
    ],
)
def test_destination_refused(make, exc, message):
    with pytest.raises(exc) as err:
        make()
    assert str(err.value) == message


def test_archive_is_copied_into_the_clickhouse_object():
    archive = S3Archive("b")
    target = ClickHouse("u", archive=archive)
    del archive
    assert repr(target) == 'ClickHouse(url="u", database="default")'


# --- API sources ------------------------------------------------------------------------------


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


COLUMN_COUNTS = [
    ({"id": "INT64", "name": "STRING"}, 2),
    ([("id", "INT64"), ("ts", "TIMESTAMP", "meta.ts")], 2),
    ((("a", "STRING"),), 1),
    ([TupleSub(("a", "STRING"))], 1),
    ([(StrSub("a"), "STRING")], 1),
    ([("a", "STRING"), ("a", "STRING")], 2),  # duplicates pass here
    ([("a", "NOT_A_TYPE")], 1),
    (iter([("a", "STRING")]), 1),
    ((c for c in [("a", "S"), ("b", "S"), ("c", "S", "x.y")]), 3),
]


@pytest.mark.parametrize("columns,count", COLUMN_COUNTS, ids=lambda v: repr(v)[:40])
def test_columns_accepted(columns, count):
    obj = HttpApi("https://api", columns)
    assert repr(obj) == f'HttpApi(url="https://api", method="GET", columns={count}, headers=***)'


EACH_COLUMN = "each column must be (name, type) or (name, type, path), or use a {name: type} dict"
EMPTY_COLUMNS = "columns is empty; declare at least one column"

COLUMN_ERRORS = [
    ([["id", "INT64"]], RuntimeError, EACH_COLUMN),
    ([("id", "INT64", None)], RuntimeError, EACH_COLUMN),
    ([("id",)], RuntimeError, EACH_COLUMN),
    ([("id", "INT64", "p", "q")], RuntimeError, EACH_COLUMN),
    ([("id", 1)], RuntimeError, EACH_COLUMN),
    ([("id", "INT64"), None], RuntimeError, EACH_COLUMN),
    ("id", RuntimeError, EACH_COLUMN),
    ({}, RuntimeError, EMPTY_COLUMNS),
    ([], RuntimeError, EMPTY_COLUMNS),
    ("", RuntimeError, EMPTY_COLUMNS),
    (None, TypeError, "'NoneType' object is not iterable"),
    (5, TypeError, "'int' object is not iterable"),
    # Dict entries use the str conversion error, naming no parameter.
    ({"id": 1}, TypeError, "'int' object cannot be converted to 'str'"),
    ({1: "INT64"}, TypeError, "'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("columns,exc,message", COLUMN_ERRORS, ids=lambda v: repr(v)[:40])
def test_columns_refused(columns, exc, message):
    for make in [
        lambda: HttpApi("u", columns),
        lambda: AppsFlyer("t", "app", "installs", columns),
        lambda: CleverTap("acc", "pass", "evt", columns),
    ]:
        with pytest.raises(exc) as err:
            make()
        assert type(err.value) is exc
        assert str(err.value) == message


def test_columns_iteration_error_passes_unchanged():
    def gen():
        yield ("a", "STRING")
        raise KeyError("broken source")

    with pytest.raises(KeyError):
        HttpApi("u", gen())


def test_paths_must_be_a_dict_of_str():
    with pytest.raises(TypeError) as err:
        HttpApi("u", COLS, paths={"id": 1})
    assert str(err.value) == "argument 'paths': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as err:
        CleverTap("a", "p", "e", COLS, paths=[("id", "x")])
    assert str(err.value) == "argument 'paths': 'list' object cannot be converted to 'dict'"
    # Unknown names in paths are ignored.
    HttpApi("u", COLS, paths={"nope": "a.b"})


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"format": "xml"}, "invalid format \"xml\"; expected 'json' or 'csv'"),
        ({"format": "XML"}, "invalid format \"xml\"; expected 'json' or 'csv'"),
        ({"format": " json"}, "invalid format \" json\"; expected 'json' or 'csv'"),
        ({"format": ""}, "invalid format \"\"; expected 'json' or 'csv'"),
        ({"format": "J\u00c9SON"}, "invalid format \"j\u00c9son\"; expected 'json' or 'csv'"),
        ({"cursor_param": "cursor"},
         "next_cursor_path and cursor_param must be set together for cursor pagination"),
        ({"next_cursor_path": "meta.next"},
         "next_cursor_path and cursor_param must be set together for cursor pagination"),
        # The format is checked before the cursor pair.
        ({"format": "xml", "cursor_param": "c"}, "invalid format \"xml\"; expected 'json' or 'csv'"),
    ],
)
def test_httpapi_checks(kwargs, message):
    with pytest.raises(RuntimeError) as err:
        HttpApi("u", COLS, **kwargs)
    assert str(err.value) == message


def test_httpapi_columns_error_comes_before_the_format_check():
    with pytest.raises(RuntimeError) as err:
        HttpApi("u", [], format="xml")
    assert str(err.value) == EMPTY_COLUMNS


@pytest.mark.parametrize(
    "kwargs",
    [{"format": "JSON"}, {"format": "Csv", "records_path": "data"},
     {"format": "csv", "next_cursor_path": "n", "cursor_param": "c"},
     {"next_cursor_path": "", "cursor_param": ""}, {"method": "post", "body": "{from}"},
     {"headers": {"Authorization": "Bearer x"}, "lookback_days": 2**32 - 1}],
    ids=repr,
)
def test_httpapi_accepted(kwargs):
    HttpApi("u", COLS, **kwargs)


@pytest.mark.parametrize(
    "make,exc,message",
    [
        (lambda: HttpApi("u", COLS, method=None), TypeError,
         "argument 'method': 'NoneType' object cannot be converted to 'str'"),
        (lambda: HttpApi("u", COLS, format=None), TypeError,
         "argument 'format': 'NoneType' object cannot be converted to 'str'"),
        (lambda: HttpApi("u", COLS, lookback_days=None), TypeError,
         "argument 'lookback_days': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: HttpApi("u", COLS, lookback_days=-1), OverflowError,
         "argument 'lookback_days': -1 is out of range (0 to 4294967295)"),
        (lambda: HttpApi("u", COLS, headers={"a": None}), TypeError,
         "argument 'headers': 'NoneType' object cannot be converted to 'str'"),
        (lambda: HttpApi("u"), TypeError,
         "HttpApi.__new__() missing 1 required positional argument: 'columns'"),
        (lambda: AppsFlyer("t", "a", "r", COLS, base_url=None), TypeError,
         "argument 'base_url': 'NoneType' object cannot be converted to 'str'"),
        (lambda: AppsFlyer("t", "a", "r", COLS, extra_params={"k": 1}), TypeError,
         "argument 'extra_params': 'int' object cannot be converted to 'str'"),
        (lambda: AppsFlyer("t", "a", "r"), TypeError,
         "AppsFlyer.__new__() missing 1 required positional argument: 'columns'"),
        (lambda: AppsFlyer(), TypeError,
         "AppsFlyer.__new__() missing 4 required positional arguments: 'api_token', 'app_id', "
         "'report_type', and 'columns'"),
        (lambda: CleverTap("a", "p", "e", COLS, region=None, base_url="https://x"), TypeError,
         "argument 'region': 'NoneType' object cannot be converted to 'str'"),
        (lambda: CleverTap("a", "p", "e", COLS, batch_size=2**32), OverflowError,
         "argument 'batch_size': 4294967296 is out of range (0 to 4294967295)"),
        (lambda: CleverTap("a", "p", "e", COLS, batch_size=-1), OverflowError,
         "argument 'batch_size': -1 is out of range (0 to 4294967295)"),
        (lambda: CleverTap(None, "p", "e", COLS), TypeError,
         "argument 'account_id': 'NoneType' object cannot be converted to 'str'"),
        # Every argument converts before columns are parsed.
        (lambda: CleverTap("a", "p", "e", [], lookback_days="x"), TypeError,
         "argument 'lookback_days': 'str' object cannot be interpreted as an integer"),
        (lambda: CleverTap("a", "p", "e", COLS, "eu1"), TypeError,
         "CleverTap.__new__() takes 4 positional arguments but 5 were given"),
    ],
)
def test_api_sources_refused(make, exc, message):
    with pytest.raises(exc) as err:
        make()
    assert type(err.value) is exc
    assert str(err.value) == message


@pytest.mark.parametrize(
    "make,expected",
    [
        # Neither the query (keys travel there) nor the user info (a key may be the user name)
        # is shown, as in the source's error texts.
        (lambda: HttpApi("https://api.example/v1?from={from}&api_key=k", COLS * 3),
         'HttpApi(url="https://api.example/v1", method="GET", columns=3, headers=***)'),
        (lambda: HttpApi("https://user:tok@api.example/", COLS, method="post",
                         headers={"X-Key": "secret"}),
         'HttpApi(url="https://api.example/", method="post", columns=1, headers=***)'),
        (lambda: HttpApi('u"\t', COLS),
         'HttpApi(url="u\\"\\t", method="GET", columns=1, headers=***)'),
        (lambda: AppsFlyer("secret-token", "id123", "installs_report", {"a": "STRING",
                                                                        "b": "INT64"}),
         'AppsFlyer(app_id="id123", report_type="installs_report", columns=2, api_token=***)'),
        (lambda: AppsFlyer("", "", "", COLS),
         'AppsFlyer(app_id="", report_type="", columns=1, api_token=***)'),
        (lambda: CleverTap("ACC-1", "pass", "App Launched", COLS),
         'CleverTap(event_name="App Launched", columns=1, account_id=***, passcode=***)'),
        (lambda: CleverTap("", "", "e\x00", COLS, region="eu1", batch_size=0, lookback_days=0),
         'CleverTap(event_name="e\\0", columns=1, account_id=***, passcode=***)'),
    ],
)
def test_api_printed_forms(make, expected):
    assert repr(make()) == expected


# --- no printed form shows a secret -----------------------------------------------------------

# Raw passwords holding each URL delimiter, and percent-encoded ones: no piece of them prints.
SECRETS = [f"Kx7{d}Pq4" for d in "/?#@:"] + ["Kx7%2FPq4", "Kx7%40Pq4", "Kx7%3F%23Pq4"]

SECRET_HOLDERS = {
    "ClickHouse url": lambda s: ClickHouse(f"http://etl:{s}@ch:8123/"),
    "ClickHouse url query": lambda s: ClickHouse(f"http://ch:8123/?user=etl&password={s}"),
    "ClickHouse fields": lambda s: ClickHouse(
        "http://ch:8123", user="etl", password=s,
        archive=S3Archive("b", access_key_id="ak", secret_access_key=s,
                          endpoint=f"http://ak:{s}@minio:9000/")),
    "S3Archive": lambda s: S3Archive("b", access_key_id="ak", secret_access_key=s,
                                     endpoint=f"http://ak:{s}@minio:9000/"),
    "S3Archive endpoint query": lambda s: S3Archive("b", endpoint=f"http://minio:9000/?k={s}"),
    "HttpApi url password": lambda s: HttpApi(f"https://u:{s}@api/v1", COLS),
    "HttpApi url user": lambda s: HttpApi(f"https://{s}@api/v1", COLS),
    "HttpApi query": lambda s: HttpApi(f"https://api/v1?day=1&api_key={s}", COLS,
                                       headers={"Authorization": s}, body=s),
    "HttpApi fragment": lambda s: HttpApi(f"https://api/v1#{s}", COLS),
    "Postgres dsn": lambda s: Postgres(f"postgresql://u:{s}@db/x?password={s}"),
    "Postgres parts": lambda s: Postgres(host="db", user="u", password=s),
    "MySQL dsn": lambda s: MySQL(f"mysql://u:{s}@db/x"),
    "MySQL parts": lambda s: MySQL(host="db", user="u", password=s),
    "BigQuery": lambda s: BigQuery("p", credentials_json=s, credentials_file=s, dataset_id="d"),
    "AppsFlyer": lambda s: AppsFlyer(s, "app", "r", COLS, base_url=f"https://u:{s}@af",
                                     extra_params={"k": s}),
    "CleverTap": lambda s: CleverTap(s, s, "e", COLS, base_url=f"https://u:{s}@ct"),
}


@pytest.mark.parametrize("secret", SECRETS)
@pytest.mark.parametrize("make", SECRET_HOLDERS.values(), ids=SECRET_HOLDERS.keys())
def test_printed_forms_show_no_secret(make, secret):
    shown = repr(make(secret))
    assert "Kx7" not in shown and "Pq4" not in shown, shown
