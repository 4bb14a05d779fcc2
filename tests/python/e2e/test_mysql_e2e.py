"""MySQL (MariaDB 10.11) -> ClickHouse end to end through `import brindlepot`: every column type,
full and incremental mode, table and query sources, range partitions with NULL keys, the session
settings, a killed connection retried, cancellation of sibling partitions and bad input."""
import re
import socket
import time

import pytest

from conftest import check_transform, coerced_decimals, dest, ids

TYPES_DDL = """
CREATE TABLE {t} (
  id INT PRIMARY KEY,
  ti TINYINT, tu TINYINT UNSIGNED, b TINYINT(1),
  si SMALLINT, su SMALLINT UNSIGNED, mi MEDIUMINT, mu MEDIUMINT UNSIGNED,
  i INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED,
  f FLOAT, d DOUBLE, n DECIMAL(12, 3),
  dt DATE, dtt DATETIME(6), ts TIMESTAMP(6) NULL, tm TIME(6), y YEAR,
  c CHAR(3), vc VARCHAR(20), tx TEXT, bl BLOB, vb VARBINARY(8), bt BIT(8),
  e ENUM('a', 'b'), st SET('x', 'y'), j JSON
)"""

LONG_TEXT = "long " * 1000  # longer than the decoder's first buffer

TYPES_ROWS = [
    "(1, -128, 0, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0,"
    " -1.5, -1e300, -123456789.123, '1900-01-01', '1900-01-01 00:00:00', '1970-01-01 00:00:01',"
    " '-838:59:59', 1901, 'abc', '', '', x'', x'00', b'0', 'a', '', '[]')",
    "(2, 127, 255, 1, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295,"
    " 9223372036854775807, 18446744073709551615, 3.5, 1e300, 999999999.999, '2299-12-31',"
    " '2299-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', '838:59:59.000001', 2155,"
    f" 'xyz', 'héllo wörld', '{LONG_TEXT}', x'00ff', x'0102', b'10100101', 'b', 'x,y',"
    " '{\"k\": [1, 2]}')",
    # Zero dates are NULL and counted.
    "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
    " '0000-00-00', '0000-00-00 00:00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
    " NULL, NULL, NULL)",
    # A tinyint(1) outside {0, 1}; years past ClickHouse's window.
    "(4, NULL, NULL, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
    " '9999-12-31', '9999-12-31 00:00:00', NULL, '00:00:00.5', NULL, NULL, NULL, NULL, NULL, NULL,"
    " NULL, NULL, NULL, NULL)",
]

EXPECTED_TYPES = {
    "id": "Int32", "ti": "Nullable(Int8)", "tu": "Nullable(UInt8)", "b": "Nullable(Bool)",
    "si": "Nullable(Int16)", "su": "Nullable(UInt16)", "mi": "Nullable(Int32)",
    "mu": "Nullable(UInt32)", "i": "Nullable(Int32)", "iu": "Nullable(UInt32)",
    "bi": "Nullable(Int64)", "bu": "Nullable(UInt64)", "f": "Nullable(Float32)",
    "d": "Nullable(Float64)", "n": "Nullable(Float64)", "dt": "Nullable(Date32)",
    "dtt": "Nullable(DateTime64(6, 'UTC'))", "ts": "Nullable(DateTime64(6, 'UTC'))",
    "tm": "Nullable(String)", "y": "Nullable(UInt16)", "c": "Nullable(String)",
    "vc": "Nullable(String)", "tx": "Nullable(String)", "bl": "Nullable(String)",
    "vb": "Nullable(String)", "bt": "Nullable(String)", "e": "Nullable(String)",
    "st": "Nullable(String)", "j": "Nullable(String)",
}


def source(bp, mariadb, **kw):
    return bp.MySQL(mariadb.url, **kw)


def sql(mariadb, statement):
    return mariadb.sql(statement, database="test")


def make_numbered(mariadb, name, count, key="k INT NULL"):
    sql(mariadb, f"CREATE TABLE {name} (id INT PRIMARY KEY, {key}, v VARCHAR(40))")
    sql(mariadb, f"INSERT INTO {name} SELECT seq, seq, CONCAT('v', seq) FROM seq_1_to_{count}")


def test_every_column_type(bp, mariadb, clickhouse, unique_name, capfd):
    sql(mariadb, TYPES_DDL.format(t=unique_name))
    sql(mariadb, f"INSERT INTO {unique_name} VALUES " + ", ".join(TYPES_ROWS))
    res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "types", source_table=unique_name)
    assert (res.rows_read, res.rows_written) == (4, 4)
    table = clickhouse.table("types")
    assert {c["name"]: c["type"] for c in table["columns"]} == EXPECTED_TYPES
    rows = {r["id"]: r for r in clickhouse.rows("types")}
    assert rows[1] == {
        "id": 1, "ti": -128, "tu": 0, "b": False, "si": -32768, "su": 0, "mi": -8388608,
        "mu": 0, "i": -2147483648, "iu": 0, "bi": "-9223372036854775808", "bu": "0",
        "f": -1.5, "d": -1e300, "n": -123456789.123, "dt": -25567,
        "dtt": "-2208988800000000", "ts": "1000000", "tm": "-838:59:59", "y": 1901,
        "c": "abc", "vc": "", "tx": "", "bl": "", "vb": "\x00", "bt": "\x00", "e": "a",
        "st": "", "j": "[]"}
    assert rows[2] == {
        "id": 2, "ti": 127, "tu": 255, "b": True, "si": 32767, "su": 65535, "mi": 8388607,
        "mu": 16777215, "i": 2147483647, "iu": 4294967295, "bi": "9223372036854775807",
        "bu": "18446744073709551615", "f": 3.5, "d": 1e300, "n": 999999999.999, "dt": 120529,
        "dtt": "10413791999999999", "ts": "2147483647999999", "tm": "838:59:59.000001",
        "y": 2155, "c": "xyz", "vc": "héllo wörld", "tx": LONG_TEXT, "bl": "\\x00ff",
        "vb": "\x01\x02", "bt": "\\xa5", "e": "b", "st": "x,y", "j": '{"k": [1, 2]}'}
    assert all(v is None for k, v in rows[3].items() if k != "id")
    assert rows[4]["b"] is True and rows[4]["tm"] == "00:00:00.500000"
    assert rows[4]["dt"] is None and rows[4]["dtt"] is None
    err = capfd.readouterr().err
    assert ("partition 'all': 4 unrepresentable or out-of-range date/datetime value(s)" in err)
    assert ("partition 'all': 1 tinyint(1) value(s) outside {0, 1} were flattened to a boolean "
            "0/1, losing their original value." in err)


def test_tinyint1_as_integer_and_binary_kept_binary(bp, mariadb, clickhouse, unique_name):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, b TINYINT(1) UNSIGNED NOT NULL,"
                 f" vb VARBINARY(4) NOT NULL, bl LONGBLOB)")
    sql(mariadb, f"INSERT INTO {unique_name} VALUES (1, 200, x'ff00', x'c3')")
    bp.sync(source(bp, mariadb), dest(bp, clickhouse), "asint", source_table=unique_name,
            tinyint1_as_bool=False)
    table = clickhouse.table("asint")
    assert [c["type"] for c in table["columns"]] == ["Int32", "UInt8", "String",
                                                     "Nullable(String)"]
    assert clickhouse.rows("asint") == [{"id": 1, "b": 200, "vb": "\\xff00", "bl": "\\xc3"}]


def test_query_source_and_transforms(bp, mariadb, clickhouse, unique_name, capfd):
    make_numbered(mariadb, unique_name, 100)
    res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "q",
                  source_query=f"SELECT id, v FROM {unique_name} WHERE id > 60",
                  column_transforms={"v": "UPPER(v)"}, parallelism=4)
    assert res.rows_written == 40
    rows = sorted(clickhouse.rows("q"), key=lambda r: r["id"])
    assert rows[0] == {"id": 61, "v": "V61"}
    # Without partition_source_expr a query is read in one stream.
    assert "computed 1 partition(s)" in capfd.readouterr().err


# A DECIMAL(65, 30) value arrives as text with 30 places: 40 and more digits, beyond 128 bits.
# Digits past the scale of Decimal(38, 9) are rounded off first, so only a value that does not
# fit once rounded is NULL and counted. (value, what lands; None: NULL)
WIDE_DECIMALS = [
    ("12345678901234567890.123456789012345678901234567890", "12345678901234567890.123456789"),
    ("-1234567890.123456789500000000000000000001", "-1234567890.123456790"),
    ("99999999999999999999999999999.999999999499999999999999999999",
     "99999999999999999999999999999.999999999"),
    ("123456789012345678901234567890.5", None),
]


def test_wide_decimals_land_rounded_to_the_decimal_scale(bp, mariadb, clickhouse, unique_name,
                                                         capfd):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, n DECIMAL(65, 30))")
    sql(mariadb, f"INSERT INTO {unique_name} VALUES " +
        ", ".join(f"({i}, {v})" for i, (v, _) in enumerate(WIDE_DECIMALS)))
    bp.sync(source(bp, mariadb), dest(bp, clickhouse), "wide", source_table=unique_name,
            numeric_as_decimal="Decimal(38, 9)")
    assert {r["id"]: r["n"] for r in clickhouse.rows("wide")} == \
        {i: want for i, (_, want) in enumerate(WIDE_DECIMALS)}
    assert coerced_decimals(capfd.readouterr().err) == 1


TRANSFORMS = [
    # (column_transforms, column_transform_types, rows of w, or the type the refusal names)
    ({"w": "w + 1"}, {}, [2, 5]),
    ({"w": "w / 3"}, {"w": "Float64"}, [0.3333, 1.3333]),  # DECIMAL with 4 places
    ({"w": "CAST(w AS CHAR)"}, {"w": "Utf8"}, ["1", "4"]),
    ({"w": "NULL"}, {}, [None, None]),
    ({"w": "w / 3"}, {}, "MySQL MYSQL_TYPE_NEWDECIMAL"),
    ({"w": "'abc'"}, {}, "MySQL MYSQL_TYPE_VAR_STRING"),
    ({"w": "w"}, {"w": "Date32"}, "MySQL MYSQL_TYPE_LONG"),
]


@pytest.mark.parametrize("transforms, types, expected", TRANSFORMS,
                         ids=[repr(c[:2]) for c in TRANSFORMS])
def test_transform_that_changes_the_type(bp, mariadb, clickhouse, unique_name, transforms, types,
                                         expected):
    # Such a transform failed as "internal error (this indicates a brindlepot bug ...):
    # unexpected MySQL value Bytes(\"0.3333\")"; it is the caller's configuration.
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, w INT NULL)")
    sql(mariadb, f"INSERT INTO {unique_name} VALUES (1, 1), (2, 4)")
    check_transform(bp, source(bp, mariadb), clickhouse, unique_name, transforms, types,
                    expected)


@pytest.mark.parametrize("key, first, extra_nulls, partitions", [
    ("k INT NULL", 1, 7, 5),
    ("k INT NOT NULL", 1, 0, 4),
    ("k BIGINT UNSIGNED NULL", 18446744073709550616, 3, 5),  # keys up to 2^64 - 1
])
def test_range_partitions_read_every_row_once(bp, mariadb, clickhouse, unique_name, capfd, key,
                                              first, extra_nulls, partitions):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, {key}, v VARCHAR(40))")
    sql(mariadb, f"INSERT INTO {unique_name} SELECT seq, {first - 1} + seq, CONCAT('v', seq)"
                 f" FROM seq_1_to_1000")
    if extra_nulls:
        sql(mariadb, f"INSERT INTO {unique_name} SELECT 1000 + seq, NULL, 'null key'"
                     f" FROM seq_1_to_{extra_nulls}")
    res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "ranged", source_table=unique_name,
                  parallelism=4, partition_column="k", batch_rows=64)
    total = 1000 + extra_nulls
    assert res.rows_written == total
    assert ids(clickhouse.rows("ranged")) == list(range(1, total + 1))
    err = capfd.readouterr().err
    assert f"computed {partitions} partition(s)" in err
    assert ("partition 'null-key' complete" in err) == (partitions == 5)


def test_query_partitions_on_partition_source_expr(bp, mariadb, clickhouse, unique_name, capfd):
    make_numbered(mariadb, unique_name, 500)
    res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "qp",
                  source_query=f"SELECT id, k AS k_raw, v FROM {unique_name}",
                  partition_source_expr="k_raw", partition_column="k_raw", parallelism=3)
    assert res.rows_written == 500
    assert ids(clickhouse.rows("qp")) == list(range(1, 501))
    assert "computed 4 partition(s)" in capfd.readouterr().err  # 3 ranges and the NULL key


def test_incremental_reads_only_new_rows(bp, mariadb, clickhouse, unique_name, capfd):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, updated_at DATETIME NULL)")
    sql(mariadb, f"INSERT INTO {unique_name} SELECT seq, '2024-01-01' + INTERVAL seq MINUTE"
                 f" FROM seq_1_to_100")
    sql(mariadb, f"INSERT INTO {unique_name} VALUES (1000, NULL)")
    kw = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"])
    first = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "inc", **kw)
    assert first.new_watermark == "2024-01-01 01:40:00"
    # The NULL-watermark row is read by neither run, and said so.
    assert first.rows_written == 100
    assert ("watermark column 'updated_at' is nullable and 1 row(s) currently have a NULL value"
            in capfd.readouterr().err)
    sql(mariadb, f"INSERT INTO {unique_name} SELECT 100 + seq, '2024-01-01 02:00:00'"
                 f" + INTERVAL seq SECOND FROM seq_1_to_50")
    second = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "inc", **kw)
    assert second.rows_written == 50
    assert second.new_watermark == "2024-01-01 02:00:50"
    assert ids(clickhouse.rows("inc")) == list(range(1, 151))
    # Nothing new: no rows, the watermark stays.
    third = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "inc", **kw)
    assert third.rows_written == 0 and third.new_watermark == "2024-01-01 02:00:50"


@pytest.mark.parametrize("lookback, reread", [
    (86400 * 10**6, None),  # a day written in microseconds: before year 1000
    (10**12, None),
    (3600, 65),  # 00:40 to 01:40 again, and the five new rows
])
def test_lookback_beyond_the_datetime_range_is_refused(bp, mariadb, clickhouse, unique_name,
                                                       lookback, reread):
    # MariaDB computes such a bound as NULL: `w > NULL` read nothing, the run reported success
    # and stored the new watermark, and the rows since the last run were never copied.
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, w DATETIME NOT NULL)")
    sql(mariadb, f"INSERT INTO {unique_name} SELECT seq, '2024-01-01' + INTERVAL seq MINUTE"
                 f" FROM seq_1_to_100")
    kw = dict(source_table=unique_name, mode="incremental", watermark="w", key=["id"])
    bp.sync(source(bp, mariadb), dest(bp, clickhouse), "lb", **kw)
    sql(mariadb, f"INSERT INTO {unique_name} SELECT 100 + seq, '2024-01-01 02:00:00'"
                 f" + INTERVAL seq SECOND FROM seq_1_to_5")
    if reread is not None:
        res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "lb", lookback_seconds=lookback,
                      **kw)
        assert res.rows_written == reread
        return
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, mariadb), dest(bp, clickhouse), "lb", lookback_seconds=lookback, **kw)
    assert (f": configuration error: lookback_seconds={lookback} moves the lower watermark bound "
            f"\"2024-01-01 01:40:00\" back before 1000-01-01 00:00:00, the earliest MySQL "
            f"DATETIME; choose a smaller lookback_seconds") in str(err.value)
    assert [r["last_watermark"] for r in clickhouse.rows("_brindlepot_state")] == [
        "2024-01-01 01:40:00"]
    assert len(clickhouse.rows("lb")) == 100
    assert bp.sync(source(bp, mariadb), dest(bp, clickhouse), "lb", **kw).rows_written == 5


def test_timestamps_are_read_in_utc_whatever_the_server_zone(bp, mariadb, clickhouse,
                                                              unique_name):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, ts TIMESTAMP NULL)")
    sql(mariadb, f"SET time_zone = '+05:00'; INSERT INTO {unique_name} VALUES"
                 f" (1, '2024-05-01 17:00:00')")
    mariadb.sql("SET GLOBAL time_zone = '+05:00'")
    try:
        res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "utc", source_table=unique_name,
                      mode="incremental", watermark="ts", key=["id"])
    finally:
        mariadb.sql("SET GLOBAL time_zone = SYSTEM")
    assert clickhouse.rows("utc") == [{"id": 1, "ts": "1714564800000000"}]
    assert res.new_watermark == "2024-05-01 12:00:00"


def test_statement_time_limit_on_mariadb(bp, mariadb, clickhouse, unique_name):
    make_numbered(mariadb, unique_name, 3)
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, mariadb, statement_timeout_secs=1), dest(bp, clickhouse), "slow",
                source_query=f"SELECT id, SLEEP(3) AS s FROM {unique_name}")
    assert "max_statement_time exceeded" in str(err.value)


def test_killed_connection_is_retried_without_duplicates(bp, mariadb, clickhouse, unique_name,
                                                         capfd):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, v VARCHAR(60))")
    sql(mariadb, f"INSERT INTO {unique_name} SELECT seq, REPEAT('x', 50) FROM seq_1_to_3000")
    slow = f"{unique_name}_slow"
    sql(mariadb, f"CREATE FUNCTION {slow}(i INT) RETURNS INT NOT DETERMINISTIC"
                 f" RETURN i + SLEEP(0.001)")
    killed = []

    def kill_the_reader(progress):
        # The first upload is done; the read is still going.
        if killed:
            return
        for conn_id in mariadb.sql(f"SELECT id FROM information_schema.processlist WHERE info"
                                   f" LIKE '%{slow}(id) AS%' AND id <> CONNECTION_ID()").split():
            mariadb.sql(f"KILL {conn_id}")
            killed.append(conn_id)

    res = bp.sync(source(bp, mariadb), dest(bp, clickhouse), "retried",
                  source_query=f"SELECT {slow}(id) AS id, v FROM {unique_name}", batch_rows=100,
                  insert_bytes=1, retry_max_attempts=3, on_progress=kill_the_reader)
    assert killed, "the read finished before it could be interrupted"
    assert res.rows_written == 3000
    assert ids(clickhouse.rows("retried")) == list(range(1, 3001))
    assert re.search(r"attempt 1/3 failed with a transient source error \(reading mysql row: "
                     r"mysql error: Lost connection", capfd.readouterr().err)


def test_failing_partition_cancels_its_siblings(bp, mariadb, clickhouse, unique_name):
    """range-0 fails at its fifth row while range-1 is blocked reading a row that takes 20 s; its
    connection is shut down, so the call returns with the first error promptly."""
    make_numbered(mariadb, unique_name, 2000, key="x INT NOT NULL")
    boom, slow = f"{unique_name}_boom", f"{unique_name}_slow"
    sql(mariadb, f"CREATE FUNCTION {boom}(i INT) RETURNS INT NOT DETERMINISTIC"
                 f" RETURN IF(i = 5, (SELECT 1 UNION SELECT 2), i)")
    sql(mariadb, f"CREATE FUNCTION {slow}(i INT) RETURNS INT NOT DETERMINISTIC"
                 f" RETURN i + SLEEP(20)")
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, mariadb), dest(bp, clickhouse), "cancelled", source_table=unique_name,
                parallelism=2, partition_column="id", batch_rows=10,
                column_transforms={"x": f"IF(id <= 1000, {boom}(x), {slow}(x))"})
    assert "reading mysql row: mysql error: ERROR 1242: Subquery returns more than 1 row" \
        in str(err.value)
    assert time.monotonic() - started < 10
    # The server notices the closed connection only when it next writes; stop it here.
    for conn_id in mariadb.sql(f"SELECT id FROM information_schema.processlist WHERE info"
                               f" LIKE '%{slow}(x)%' AND id <> CONNECTION_ID()").split():
        mariadb.sql(f"KILL {conn_id}")


BAD_INPUT = [
    ("port out of range", dict(dsn="mysql://root:secret@127.0.0.1:0/test"),
     dict(source_table="{t}"),
     "configuration error: invalid MySQL DSN: the port must be a number from 1 to 65535"),
    ("unknown DSN parameter", dict(dsn="mysql://root:secret@127.0.0.1:{port}/test?tls=1"),
     dict(source_table="{t}"),
     "configuration error: invalid MySQL DSN: unknown URL parameter 'tls' (supported: "
     "ssl-mode)"),
    ("certificate without key", dict(dsn="not a dsn", client_cert_file="/x.pem"),
     dict(source_table="{t}"),
     "configuration error: client_cert_file and client_key_file must be provided together for "
     "mTLS"),
    ("refused login", dict(dsn="mysql://nobody:secret@127.0.0.1:{port}/test"),
     dict(source_table="{t}"),
     "connecting to mysql: mysql error: ERROR 1045: Access denied for user 'nobody'@'localhost' "
     "(using password: YES)"),
    ("nothing listening", dict(dsn="mysql://root@127.0.0.1:1/test"), dict(source_table="{t}"),
     "connecting to mysql: mysql error: Can't connect to server on '127.0.0.1'"),
    ("unencoded '/' in the password", dict(dsn="mysql://root:sec/ret@127.0.0.1:{port}/test"),
     dict(source_table="{t}"),
     "configuration error: invalid MySQL DSN: an '@' follows a '/' or '?': reserved characters "
     "in the user name or password must be percent-encoded"),
    ("missing table", {}, dict(source_table="no_such_table"),
     "resolving mysql columns: mysql error: ERROR 1146: Table 'test.no_such_table' doesn't "
     "exist"),
    ("query syntax", {}, dict(source_query="SELEC 1"),
     "resolving mysql columns: mysql error: ERROR 1064: You have an error in your SQL syntax"),
    ("unsupported type", {}, dict(source_table="{t}"),
     "unsupported MySQL type `MYSQL_TYPE_GEOMETRY` for column `g` — brindlepot doesn't know how "
     "to map it to ClickHouse yet. Work around it with `exclude=[\"g\"]`"),
    ("bad watermark", {}, dict(source_table="{t}", mode="incremental", watermark="nope",
                               key=["id"], exclude=["g"]),
     "configuration error: watermark column 'nope' not found in source; available columns: id, "
     "name"),
    ("lookback on a text watermark", {}, dict(source_table="{t}", mode="incremental",
                                              watermark="name", key=["id"], exclude=["g"],
                                              lookback_seconds=60),
     "configuration error: lookback_seconds requires the watermark column 'name' to be a date or "
     "timestamp type"),
    ("non-integer partition expression", {},
     dict(source_query="SELECT id, name FROM {t}", partition_source_expr="name",
          partition_column="name", parallelism=4),
     "configuration error: partition_source_expr='name' resolves to a non-integer column, which "
     "cannot be split into numeric ranges."),
    ("partition expression that cannot be probed", {},
     dict(source_query="SELECT id FROM {t}", partition_source_expr="nope + 1",
          partition_column="id", parallelism=4),
     "configuration error: partition_source_expr='nope + 1' could not be probed for a MIN/MAX "
     "range: mysql error: ERROR 1054: Unknown column 'nope' in "),
    ("chunked reads on a nullable key", {},
     dict(source_table="{t}", mode="incremental", watermark="id", partition_column="name",
          key=["id"], exclude=["g"], chunk_rows=10),
     "configuration error: keyset column 'name' must be an integer type for chunk_rows resumable "
     "reads (found Utf8); pick a NOT NULL integer column"),
]


@pytest.mark.parametrize("case, src_kw, kwargs, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_a_clear_error_and_changes_nothing(bp, mariadb, clickhouse, unique_name,
                                                         case, src_kw, kwargs, message):
    sql(mariadb, f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, name VARCHAR(10), g POINT)")
    src_kw = {k: (v.format(port=mariadb.port) if isinstance(v, str) else v)
              for k, v in src_kw.items()}
    src_kw.setdefault("dsn", mariadb.url)
    kwargs = {k: (v.format(t=unique_name) if isinstance(v, str) else v) for k, v in kwargs.items()}
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.MySQL(**src_kw), dest(bp, clickhouse), "bad", **kwargs)
    assert message in str(err.value)
    assert "secret" not in str(err.value)
    assert clickhouse.table_names() == []


def test_refused_connection_names_the_cause_and_the_port(bp, clickhouse):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.MySQL(dsn=f"mysql://root@127.0.0.1:{port}/test"), dest(bp, clickhouse),
                "refused", source_table="t")
    assert (f"connecting to mysql: mysql error: Can't connect to server on '127.0.0.1', "
            f"port {port}: Connection refused") in str(err.value)


@pytest.mark.parametrize("opts, step", [
    ({}, "preparing mysql statement"),
    (dict(mode="incremental", watermark="id", key=["id"], chunk_rows=5),
     "preparing mysql keyset statement"),
], ids=["partition", "keyset"])
def test_statement_that_fails_in_the_reader_drops_its_staging(bp, mariadb, clickhouse,
                                                              unique_name, opts, step):
    make_numbered(mariadb, unique_name, 10)
    with pytest.raises(RuntimeError) as err:
        bp.sync(source(bp, mariadb), dest(bp, clickhouse), "prep", source_table=unique_name,
                column_transforms={"v": "no_such_fn(v)"}, **opts)
    assert (f"{step}: mysql error: ERROR 1305: FUNCTION test.no_such_fn does not exist"
            in str(err.value))
    assert all(not n.startswith("prep_") for n in clickhouse.table_names())
