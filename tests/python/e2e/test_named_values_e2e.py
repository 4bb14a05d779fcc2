"""What a ClickHouse column holds is the form its values arrive in: time stamps floored to a
coarser column's precision, a naive time stamp's wall clock placed in the column's zone, texts a
UUID or FixedString(N) column holds, and a TINYINT as a Bool. Whether the column exists or is
named by `type_overrides`, the engine does the conversion (or NULLs and counts, or fails the run
naming the value) instead of leaving it to ClickHouse; ClickHouse's values are read back from the
embedded ClickHouse the stand-in runs."""
import datetime

import pytest

from _docs_helpers import prose
from conftest import ClickHouseStandIn, dest, warn_lines
from test_bq_source import source as bq_source, table as bq_table
from test_existing_types_e2e import MODES, source_with

UTC = datetime.timezone.utc
UUID = "0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b"


def micros(text, zone=UTC):
    """The dump's form of a time stamp: microseconds since 1970-01-01 UTC of `text` in `zone`."""
    at = datetime.datetime.fromisoformat(text).replace(tzinfo=zone)
    return str((at - datetime.datetime(1970, 1, 1, tzinfo=UTC)) // datetime.timedelta(microseconds=1))


KOLKATA = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

TEXTS_WARNING = ("text value(s) their destination column cannot hold (not a UUID, for a UUID "
                 "column; longer than its N bytes, for a FixedString(N)) set to NULL")
GAPS_WARNING = ("date and time value(s) that never show on the clocks of their destination "
                "column's time zone (skipped when its clocks go forward) set to NULL")
DATES_WARNING = "unrepresentable or out-of-range date/datetime value(s)"
BOOLS_WARNING = "tinyint(1) value(s) outside {0, 1} were flattened to a boolean 0/1"

# (the ClickHouse column type, source, its type, values (SQL literals), options, what lands in the
# dump's form, the warning that counts the values that became NULL or changed: its kind, and
# optionally more of its text)
CASES = {
    "DateTime64(3) floors a timestamptz": (
        "DateTime64(3, 'UTC')", "pg", "timestamptz",
        ["'1969-12-31 23:59:59.999999+00'", "'2024-05-06 07:08:09.123456+00'"], {},
        [micros("1969-12-31 23:59:59.999"), micros("2024-05-06 07:08:09.123")], None),
    "DateTime64(0) floors a MariaDB DATETIME(6)": (
        "DateTime64(0)", "mariadb", "DATETIME(6)",
        ["'1969-12-31 23:59:59.999999'", "'2024-05-06 07:08:09.999999'"], {},
        [micros("1969-12-31 23:59:59"), micros("2024-05-06 07:08:09")], None),
    "DateTime floors a timestamp": (
        "DateTime('UTC')", "pg", "timestamp",
        ["'1970-01-01 00:00:00.5'", "'2106-02-07 06:28:15.999999'", "'1969-12-31 23:59:59.5'"],
        {}, ["0", micros("2106-02-07 06:28:15"), None], DATES_WARNING),
    "DateTime64(9) holds to 2262-04-11 23:47:16.854775807": (
        "DateTime64(9, 'UTC')", "pg", "timestamp",
        ["'2262-04-11 23:47:16.854775'", "'2262-04-11 23:47:16.854776'", "'1900-01-01'"], {},
        [micros("2262-04-11 23:47:16.854775"), None, micros("1900-01-01 00:00:00")],
        (DATES_WARNING, "values outside ClickHouse's DateTime64(9) range 1900-01-01 00:00:00 to "
                        "2262-04-11 23:47:16.854775807 UTC like '2262-04-11 23:47:16.854776'")),
    "a timestamp's wall clock shows the same in Asia/Kolkata": (
        "DateTime64(6, 'Asia/Kolkata')", "pg", "timestamp",
        ["'2024-01-01 10:00:00'", "'1969-12-31 23:59:59.999999'"], {},
        [micros("2024-01-01 10:00:00", KOLKATA), micros("1969-12-31 23:59:59.999999", KOLKATA)],
        None),
    "a timestamptz is the instant it is in Asia/Kolkata": (
        "DateTime64(6, 'Asia/Kolkata')", "pg", "timestamptz", ["'2024-01-01 10:00:00+00'"], {},
        [micros("2024-01-01 10:00:00")], None),
    "a wall clock Europe/Berlin skips is NULL": (
        "DateTime64(3, 'Europe/Berlin')", "pg", "timestamp",
        ["'2024-03-31 02:30:00'", "'2024-03-31 03:00:00.0009'"], {},
        [None, micros("2024-03-31 01:00:00")], GAPS_WARNING),
    "a text into UUID": (
        "UUID", "pg", "text", [f"'{UUID}'", f"'{UUID.upper().replace('-', '')}'", "'not a uuid'",
                               "''"], {},
        [UUID, UUID, None, None], TEXTS_WARNING),
    "a MariaDB VARCHAR into UUID": (
        "UUID", "mariadb", "VARCHAR(40)", [f"'{UUID}'", f"'{{{UUID}}}'"], {}, [UUID, None],
        TEXTS_WARNING),
    "a text into FixedString(4)": (
        "FixedString(4)", "pg", "text", ["'abcd'", "'ab'", "'abcde'", "'éé'", "'ééé'"], {},
        ["abcd", "ab\0\0", None, "éé", None], TEXTS_WARNING),
    "a bytea into FixedString(2)": (
        "FixedString(2)", "pg", "bytea", ["'\\x0102'::bytea", "'\\x010203'::bytea"], {},
        ["\x01\x02", None], TEXTS_WARNING),
    "a uuid into FixedString(16) is its 16 bytes": (
        "FixedString(16)", "pg", "uuid", [f"'{UUID}'"], {}, ["\\x" + UUID.replace("-", "")],
        None),
    "a uuid into FixedString(36) is its text": (
        "FixedString(36)", "pg", "uuid", [f"'{UUID}'"], {}, [UUID], None),
    "a TINYINT into Bool flattens its other values, counted": (
        "Bool", "mariadb", "TINYINT", ["0", "1", "2", "-1"], {"tinyint1_as_bool": False},
        [False, True, True, True], BOOLS_WARNING),
    "a TINYINT UNSIGNED into Bool": (
        "Bool", "mariadb", "TINYINT UNSIGNED", ["0", "255", "7"], {}, [False, True, True],
        BOOLS_WARNING),
}


def run_case(bp, request, clickhouse, unique_name, column, kind, sql_type, values, options, how,
             mode="full"):
    src = source_with(bp, request, kind, unique_name, sql_type, values)
    named = dict(options)
    if how == "existing":
        clickhouse.execute(f"CREATE TABLE `default`.`t` (id Int32, v Nullable({column})) "
                           f"ENGINE = MergeTree ORDER BY id")
    else:
        named["type_overrides"] = {"v": column}
    return bp.sync(src, dest(bp, clickhouse), "t", source_table=unique_name, **MODES[mode],
                   **named)


@pytest.mark.parametrize("how", ["existing", "override"])
@pytest.mark.parametrize("column, kind, sql_type, values, options, lands, warning",
                         CASES.values(), ids=CASES)
def test_clickhouse_columns_take_values_in_the_form_they_hold(
        bp, request, clickhouse, unique_name, capfd, how, column, kind, sql_type, values, options,
        lands, warning):
    text = prose("types.md")
    for said in (
            "Time stamps into `DateTime` (whole seconds) or `DateTime64(P)` with P below 6 are "
            "floored to the column's precision, toward the past, as a clock shows them: "
            "`1969-12-31 23:59:59.999999` lands in a `DateTime64(3)` as "
            "`1969-12-31 23:59:59.999`",
            "`DateTime64(9)` from 1900-01-01 00:00:00 to 2262-04-11 23:47:16.854775807 UTC",
            "into a column whose zone is another than UTC (`DateTime64(6, 'Asia/Kolkata')`) it is "
            "stored as the instant at which that zone's clocks show it, so it reads the same there",
            "A wall clock the zone skips when its clocks go forward (`2024-03-31 02:30:00` in "
            "`Europe/Berlin`) becomes NULL",
            "An instant (`timestamptz`, `TIMESTAMP`, and MySQL's `DATETIME` and `TIMESTAMP`, read "
            "in a UTC session) is stored as it is, whatever the column's zone.",
            "A text into a `UUID` column must be a UUID: 32 hex digits, bare or grouped 8-4-4-4-12 "
            "by hyphens, in either letter case.",
            "ClickHouse pads a shorter one with zero bytes (`ab` lands in a `FixedString(4)` as "
            "`ab\\0\\0`)",
            "A PostgreSQL `uuid` goes into a `FixedString(16)` as its 16 bytes and into a "
            "`FixedString(36)` or wider as its text",
            "A MySQL `TINYINT` (also `TINYINT(1)` with `tinyint1_as_bool=False`) into a `Bool` "
            "column is read as a boolean, as `tinyint1_as_bool` reads it: a value other than 0 and "
            "1 becomes `true`, with the same warning. A `Bool` column is refused for any other "
            "integer."):
        assert said in text, said
    run_case(bp, request, clickhouse, unique_name, column, kind, sql_type, values, options, how)
    [v] = [c["type"] for c in clickhouse.table("t")["columns"] if c["name"] == "v"]
    assert v == f"Nullable({column})"
    got = {int(r["id"]): r["v"] for r in clickhouse.rows("t")}
    assert got == dict(enumerate(lands, 1))
    err = capfd.readouterr().err
    kind, *more = (warning,) if isinstance(warning, str) or warning is None else warning
    for text in (TEXTS_WARNING, GAPS_WARNING, DATES_WARNING, BOOLS_WARNING):
        assert len(warn_lines(err, text)) == (text == kind), err
    if kind:
        [line] = warn_lines(err, kind)
        changed = sum(1 for x in lands if x is None) if kind != BOOLS_WARNING else 2
        assert f": {changed} " in line and all(m in line for m in more), line


@pytest.mark.parametrize("mode", MODES)
def test_an_existing_column_holds_the_values_in_every_mode(bp, request, clickhouse, unique_name,
                                                           mode):
    run_case(bp, request, clickhouse, unique_name, "DateTime64(3, 'Asia/Kolkata')", "pg",
             "timestamp", ["'2024-01-01 10:00:00.123456'", "'2024-03-31 02:30:00'"], {},
             "existing", mode)
    got = {int(r["id"]): r["v"] for r in clickhouse.rows("t")}
    assert got == {1: micros("2024-01-01 10:00:00.123", KOLKATA), 2: micros("2024-03-31 02:30:00",
                                                                              KOLKATA)}


# (a NOT NULL ClickHouse column, source type, the value it cannot hold, what the error says of it)
NOT_NULL = {
    "UUID": ("UUID", "text", "'not a uuid'", "the source value 'not a uuid' is not a UUID"),
    "FixedString(2)": ("FixedString(2)", "text", "'abc'",
                       "the source value 'abc' is longer than the destination's FixedString(2) "
                       "holds"),
    "Europe/Berlin": ("DateTime64(6, 'Europe/Berlin')", "timestamp", "'2024-03-31 02:30:00'",
                      "the source value '2024-03-31 02:30:00' never shows on the clocks of the "
                      "destination column's time zone 'Europe/Berlin' (skipped when they go "
                      "forward)"),
    "DateTime64(9)": ("DateTime64(9, 'UTC')", "timestamp", "'2262-04-12 00:00:00'",
                      "the source value '2262-04-12 00:00:00' is outside ClickHouse's "
                      "DateTime64(9) range 1900-01-01 00:00:00 to 2262-04-11 23:47:16.854775807 "
                      "UTC"),
}


@pytest.mark.parametrize("column, sql_type, value, why", NOT_NULL.values(), ids=NOT_NULL)
def test_a_not_null_column_fails_the_run_naming_the_value(bp, pg, clickhouse, unique_name, column,
                                                          sql_type, value, why):
    assert ("In a NOT NULL column each of these fails the run instead, naming the column and the "
            "value: ``decode error: column 'v' is NOT NULL in the destination table but a value "
            "became NULL: the source value 'not a uuid' is not a UUID``") in prose("types.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int NOT NULL, v {sql_type}); "
               f"INSERT INTO {unique_name} VALUES (1, {value})")
    clickhouse.execute(f"CREATE TABLE `default`.`t` (id Int32, v {column}) "
                       f"ENGINE = MergeTree ORDER BY id")
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), dest(bp, clickhouse), "t", source_table=unique_name)
    assert str(err.value).endswith(
        f"decode error: column 'v' is NOT NULL in the destination table but a value became NULL: "
        f"{why}"), str(err.value)
    assert clickhouse.rows("t") == []


def test_a_zone_the_engine_does_not_know_is_refused_before_anything_is_created(
        bp, pg, clickhouse, unique_name):
    assert ("a `type_overrides` entry naming another (`\"DateTime64(6, 'Mars/Olympus')\"`) is "
            "refused before anything is created: ``configuration error: type_overrides['v'] names "
            "DateTime64(6, 'Mars/Olympus') for column 'v', whose time zone 'Mars/Olympus' is none "
            "the engine knows: name a zone of the tz database, such as 'UTC' or "
            "'Europe/Berlin'``") in prose("types.md")
    assert "a zone must be one of the tz database (`'Mars/Olympus'` is refused before anything " \
        "is created)" in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, v timestamptz); "
               f"INSERT INTO {unique_name} VALUES (1, now())")
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), dest(bp, clickhouse), "t", source_table=unique_name,
                type_overrides={"v": "DateTime64(6, 'Mars/Olympus')"})
    assert str(err.value).endswith(
        "configuration error: type_overrides['v'] names DateTime64(6, 'Mars/Olympus') for column "
        "'v', whose time zone 'Mars/Olympus' is none the engine knows: name a zone of the tz "
        "database, such as 'UTC' or 'Europe/Berlin'")
    assert clickhouse.table_names() == []


def test_the_engine_names_utc_on_the_column_of_a_naive_time_stamp(bp, pg, clickhouse, unique_name):
    assert ("The column `sync` creates for a naive time stamp names UTC (`DateTime64(6, 'UTC')`), "
            "so its wall clock reads the same on any server") in prose("types.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, v timestamp); "
               f"INSERT INTO {unique_name} VALUES (1, '2024-01-01 10:00:00')")
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, clickhouse), "t", source_table=unique_name)
    [v] = [c["type"] for c in clickhouse.table("t")["columns"] if c["name"] == "v"]
    assert v == "Nullable(DateTime64(6, 'UTC'))"
    assert [r["v"] for r in clickhouse.rows("t")] == [micros("2024-01-01 10:00:00")]


@pytest.fixture
def kolkata_server(monkeypatch):
    """A ClickHouse stand-in whose own time zone is Asia/Kolkata, as a server configured so."""
    monkeypatch.setenv("TZ", "Asia/Kolkata")
    server = ClickHouseStandIn()
    try:
        server.reset()
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("how", ["existing", "override"])
def test_a_column_without_a_zone_shows_the_servers(bp, pg, kolkata_server, unique_name, how):
    """A DateTime64 that names no zone shows its instants in the server's: a naive time stamp's
    wall clock is placed in that zone, so it reads the same there."""
    assert ("A column that names no zone (`DateTime64(6)`) shows its instants in the server's time "
            "zone, which the run asks the server for (`SELECT timezone()`) before anything is "
            "created, where such a column takes a naive time stamp, and the wall clock is placed "
            "in that zone.") in prose("types.md")
    assert kolkata_server.execute("SELECT timezone()") == "Asia/Kolkata\n"
    pg.execute(f"CREATE TABLE {unique_name} (id int, v timestamp); "
               f"INSERT INTO {unique_name} VALUES (1, '2024-01-01 10:00:00')")
    options = {}
    if how == "existing":
        kolkata_server.execute("CREATE TABLE `default`.`t` (id Nullable(Int32), "
                               "v Nullable(DateTime64(6))) ENGINE = MergeTree ORDER BY tuple()")
    else:
        options["type_overrides"] = {"v": "DateTime64(6)"}
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, kolkata_server), "t", source_table=unique_name,
            **options)
    assert [r["v"] for r in kolkata_server.rows("t")] == [micros("2024-01-01 10:00:00", KOLKATA)]
    assert kolkata_server.execute("SELECT toString(v) FROM `default`.`t`") == \
        "2024-01-01 10:00:00.000000\n"


def test_bigquery_source_values_take_the_form_their_column_holds(bp, bigquery, clickhouse,
                                                                unique_name, capfd):
    fields = [{"name": "id", "type": "INT64"}, {"name": "ts", "type": "TIMESTAMP"},
              {"name": "dt", "type": "DATETIME"}, {"name": "s", "type": "STRING"}]
    bq_table(bigquery, unique_name, fields, [
        {"id": "1", "ts": "1969-12-31 23:59:59.999999", "dt": "2024-01-01 10:00:00", "s": UUID},
        {"id": "2", "ts": "2024-05-06 07:08:09.123456", "dt": "2024-03-31 02:30:00", "s": "x"}])
    bp.sync(bq_source(bp, bigquery), dest(bp, clickhouse), "t",
            source_table=f"standin-project.src.{unique_name}",
            type_overrides={"ts": "DateTime64(3)", "dt": "DateTime64(6, 'Europe/Berlin')",
                            "s": "UUID"})
    rows = {int(r["id"]): (r["ts"], r["dt"], r["s"]) for r in clickhouse.rows("t")}
    berlin = datetime.timezone(datetime.timedelta(hours=1))
    assert rows == {1: (micros("1969-12-31 23:59:59.999"), micros("2024-01-01 10:00:00", berlin),
                        UUID),
                    2: (micros("2024-05-06 07:08:09.123"), None, None)}
    err = capfd.readouterr().err
    assert len(warn_lines(err, TEXTS_WARNING)) == 1 and len(warn_lines(err, GAPS_WARNING)) == 1


def test_http_source_values_take_the_form_their_column_holds(bp, reporting, clickhouse,
                                                            unique_name, capfd):
    reporting.config(http={"records": [
        {"id": 1, "ts": "1969-12-31T23:59:59.999999Z", "dt": "2024-01-01 10:00:00", "s": UUID},
        {"id": 2, "ts": "2024-05-06T07:08:09.123456Z", "dt": "2024-03-31 02:30:00", "s": "x"}]})
    src = bp.HttpApi(reporting.url + "/records?from={from}&to={to}",
                     [("id", "INT64"), ("ts", "TIMESTAMP"), ("dt", "DATETIME"), ("s", "STRING")],
                     records_path="data", from_date="2024-01-01", to_date="2024-01-02",
                     headers={"X-Api-Key": "secret-key"})
    clickhouse.execute("CREATE TABLE `default`.`t` (id Nullable(Int64), "
                       "ts Nullable(DateTime64(3)), dt Nullable(DateTime64(6, 'Europe/Berlin')), "
                       "s Nullable(FixedString(4))) ENGINE = MergeTree ORDER BY tuple()")
    bp.sync(src, dest(bp, clickhouse), "t")
    rows = {int(r["id"]): (r["ts"], r["dt"], r["s"]) for r in clickhouse.rows("t")}
    berlin = datetime.timezone(datetime.timedelta(hours=1))
    assert rows == {1: (micros("1969-12-31 23:59:59.999"), micros("2024-01-01 10:00:00", berlin),
                        None),
                    2: (micros("2024-05-06 07:08:09.123"), None, "x\0\0\0")}
    err = capfd.readouterr().err
    assert len(warn_lines(err, TEXTS_WARNING)) == 1 and len(warn_lines(err, GAPS_WARNING)) == 1


def test_other_integers_into_bool_are_refused(bp, mariadb, clickhouse, unique_name):
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT, v SMALLINT)", database="test")
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.MySQL(mariadb.url), dest(bp, clickhouse), "t", source_table=unique_name,
                type_overrides={"v": "Bool"})
    assert str(err.value).endswith(
        "configuration error: type_overrides['v'] names Bool for column 'v', which cannot hold "
        "every value of its source type MySQL SMALLINT: only a TINYINT is read as a boolean")
    assert clickhouse.table_names() == []
