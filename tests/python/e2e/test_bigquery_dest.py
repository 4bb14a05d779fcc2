"""PostgreSQL -> BigQuery (stand-in) end to end through `import brindlepot`, with both write
methods: full loads (swap transaction), incremental loads (staging + MERGE), schema evolution, the
state table, and the faults each writer must ride out or report."""
import datetime
import decimal
import json
import re

import pytest

from _docs_helpers import prose
from _pg_helpers import make_mixed

PROJECT = "standin-project"
DATASET = "ds"
METHODS = ["insert_all", "storage_write"]


def dest(bp, bq, method):
    return bp.BigQuery(PROJECT, dataset_id=DATASET, credentials_json=bq.credentials(),
                       write_method=method)


def table(bq, name):
    return bq.control("GET", f"table?project={PROJECT}&dataset={DATASET}&table={name}")


def tables(bq, names):
    return [n for n in names if _exists(bq, n)]


def _exists(bq, name):
    try:
        table(bq, name)
        return True
    except Exception:
        return False


def by_id(rows):
    return {int(r["id"]): r for r in rows}


def micros(v):
    """A TIMESTAMP/DATETIME as either writer stores it (µs digits or ISO text) -> µs."""
    s = str(v)
    if s.lstrip("-").isdigit():
        return int(s)
    t = datetime.datetime.fromisoformat(s.rstrip("Z")).replace(tzinfo=datetime.timezone.utc)
    # Exact integer arithmetic: float seconds would truncate instants before 1970 toward zero.
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (t - epoch) // datetime.timedelta(microseconds=1)


def days(v):
    s = str(v)
    return int(s) if s.lstrip("-").isdigit() else (datetime.date.fromisoformat(s) - datetime.date(1970, 1, 1)).days


def statements(bq):
    return bq.control("GET", "statements")


@pytest.mark.parametrize("method", METHODS)
def test_full_load_swaps_staged_rows_in(bp, pg, bq, unique_name, method):
    make_mixed(pg, unique_name, 1, 300)
    res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "mixed",
                  source_table=unique_name, mode="full", parallelism=2,
                  numeric_as_decimal="numeric")
    assert (res.rows_read, res.rows_written) == (300, 300)
    assert res.bytes_written > 0
    t = table(bq, "mixed")
    types = {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]}
    assert types == {"id": "INTEGER", "k": "INTEGER", "name": "STRING", "amount": "NUMERIC",
                     "ratio": "FLOAT", "flag": "BOOLEAN", "small": "INTEGER", "day": "DATE",
                     "created": "TIMESTAMP", "updated_at": "DATETIME", "payload": "STRING",
                     "blob": "BYTES", "tag": "STRING"}
    rows = by_id(t["rows"])
    assert sorted(rows) == list(range(1, 301))
    want = pg.execute(f"""SELECT id, k, name, amount::text, ratio, flag, small,
                                 day - DATE '1970-01-01',
                                 (extract(epoch FROM created) * 1000000)::bigint,
                                 (extract(epoch FROM updated_at) * 1000000)::bigint,
                                 encode(blob, 'base64'), tag::text
                          FROM {unique_name} WHERE id IN (1, 7, 10, 123)""")
    for (i, k, name, amount, ratio, flag, small, day, created, updated, blob, tag) in want:
        r = rows[i]
        assert (r["k"] is None) == (k is None) and (k is None or int(r["k"]) == k)
        assert r["name"] == name
        assert decimal.Decimal(r["amount"]) == decimal.Decimal(amount)
        assert float(r["ratio"]) == ratio
        assert r["flag"] in (flag, str(flag).lower())
        assert int(r["small"]) == small
        assert days(r["day"]) == day
        assert micros(r["created"]) == created
        assert micros(r["updated_at"]) == updated
        assert r["blob"] == blob
        assert r["tag"] == tag
    swaps = [s for s in statements(bq) if s.startswith("BEGIN TRANSACTION;")]
    cols = ", ".join(f"`{c}`" for c in types)
    assert len(swaps) == 1
    m = re.fullmatch(
        f"BEGIN TRANSACTION; TRUNCATE TABLE `{PROJECT}`.`{DATASET}`.`mixed`; INSERT INTO "
        f"`{PROJECT}`.`{DATASET}`.`mixed` \\({cols}\\) SELECT {cols} FROM "
        f"`{PROJECT}`.`{DATASET}`.`(mixed_brindlepot_tmp_[^`]+)`; COMMIT TRANSACTION;", swaps[0])
    assert m, swaps[0]
    assert not _exists(bq, m.group(1))

    # A second full load replaces the rows through a staging table cloned from the destination.
    pg.execute(f"DELETE FROM {unique_name} WHERE id > 100")
    res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "mixed",
                  source_table=unique_name, mode="full")
    assert res.rows_written == 100
    assert sorted(by_id(table(bq, "mixed")["rows"])) == list(range(1, 101))
    assert any(s.startswith("CREATE TABLE ") and " LIKE " in s for s in statements(bq))


@pytest.mark.parametrize("method", METHODS)
def test_incremental_merges_by_key_and_keeps_the_watermark(bp, pg, bq, unique_name, method):
    make_mixed(pg, unique_name, 1, 50)
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "inc",
                          source_table=unique_name, mode="incremental", watermark="updated_at",
                          key=["id"], evolve_schema=True)
    first = run()
    assert first.rows_written == 50
    state = table(bq, "_brindlepot_state")
    assert [f["mode"] for f in state["resource"]["schema"]["fields"]] == ["REQUIRED"] * 5
    assert [(r["source_table"], r["dest_table"], r["last_watermark"], int(r["rows"]))
            for r in state["rows"]] == [(unique_name, "inc", first.new_watermark, 50)]

    # Updated rows replace theirs, new keys are added, a new column is evolved in.
    pg.execute(f"ALTER TABLE {unique_name} ADD COLUMN extra text")
    pg.execute(f"UPDATE {unique_name} SET name = 'changed', extra = 'x', "
               f"updated_at = updated_at + INTERVAL '1 year' WHERE id IN (3, 4)")
    make_more = f"""INSERT INTO {unique_name} (id, name, updated_at, extra)
                    VALUES (51, 'new', TIMESTAMP '2030-01-01', 'y')"""
    pg.execute(make_more)
    second = run()
    assert second.rows_read == 3
    t = table(bq, "inc")
    assert [f["name"] for f in t["resource"]["schema"]["fields"]][-1] == "extra"
    rows = by_id(t["rows"])
    assert sorted(rows) == list(range(1, 52))
    assert (rows[3]["name"], rows[3]["extra"], rows[51]["extra"]) == ("changed", "x", "y")
    assert rows[5]["name"] == "name 5" and rows[5].get("extra") is None
    merges = [s for s in statements(bq) if s.startswith("MERGE INTO ")]
    assert len(merges) == 2
    assert " ON T.`id` = S.`id` AND T.`id` BETWEEN 3 AND 51 WHEN MATCHED THEN UPDATE SET " in merges[1]
    assert "ORDER BY `updated_at` DESC" in merges[1]
    state = table(bq, "_brindlepot_state")["rows"]
    assert len(state) == 2
    assert bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "inc", source_table=unique_name,
                   mode="incremental", watermark="updated_at", key=["id"]).rows_read == 0


@pytest.mark.parametrize("method", METHODS)
def test_of_rows_with_one_key_and_watermark_the_last_read_wins(bp, pg, bq, unique_name, method):
    said = ("of a key's rows with the same watermark in one run, the one read last is kept, as a "
            "ClickHouse `ReplacingMergeTree` keeps the one inserted last")
    assert said in prose("options.md")
    assert f"Into BigQuery, {said}." in prose("README.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, v text, w int); INSERT INTO {unique_name} "
               f"VALUES (1, 'first', 5), (1, 'second', 5), (2, 'only', 5)")
    kw = dict(source_table=unique_name, mode="incremental", watermark="w", key=["id"])
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "tie", **kw)
    # Into an existing table, and as one upload per row, so that uploads run side by side.
    pg.execute(f"INSERT INTO {unique_name} SELECT 3, 'v' || g, 6 FROM generate_series(1, 40) g")
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "tie", batch_rows=1, insert_bytes=1,
            **kw)
    t = table(bq, "tie")
    assert [f["name"] for f in t["resource"]["schema"]["fields"]] == ["id", "v", "w"]
    assert {int(r["id"]): r["v"] for r in t["rows"]} == {1: "second", 2: "only", 3: "v40"}


@pytest.mark.parametrize("method", METHODS)
def test_a_renamed_watermark_still_picks_a_keys_newest_row(bp, pg, bq, unique_name, method):
    """Of (1, 'new', 9) and (1, 'old', 5), read in that order, the merge keeps the newer one: it
    looked for the watermark under its source name, found no such column and kept the one read
    last."""
    assert ("a merge into BigQuery keeps, of a key's rows read in one run, the one with the "
            "greatest watermark, found under its name after `rename`") in prose("options.md")
    pg.execute(f"CREATE TABLE {unique_name} (id int, v text, upd int); INSERT INTO {unique_name} "
               f"VALUES (1, 'new', 9), (1, 'old', 5), (2, 'only', 1)")
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "renamed",
            source_query=f"SELECT * FROM {unique_name} ORDER BY upd DESC", state_key=unique_name,
            mode="incremental", watermark="upd", key=["id"], rename={"upd": "version"},
            parallelism=1)
    assert {int(r["id"]): (r["v"], int(r["version"])) for r in table(bq, "renamed")["rows"]} == \
        {1: ("new", 9), 2: ("only", 1)}
    merge = next(x for x in statements(bq) if x.startswith("MERGE INTO "))
    assert "ORDER BY `version` DESC" in merge, merge


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("column, rename", [("_bp_read_order", {}), ("n", {"n": "_bp_read_order"}),
                                            ("_BP_Read_Order", {})],
                         ids=["named so", "renamed so", "in other letters"])
def test_the_read_order_name_is_refused_before_anything_is_made(bp, pg, bq, unique_name, method,
                                                                 column, rename):
    """Its staging table keeps each row's place in the read in a column of that name: a source
    column that meets it failed the run at the merge (or after retrying the refusal of the rows),
    every time, after the destination and the state table were made."""
    assert ("so does, in an incremental run into BigQuery, a destination column named "
            "`_bp_read_order` (in any letter case, after `rename`), the name of the column in "
            "which its staging table keeps each row's place in the read") in prose("options.md")
    pg.execute(f'CREATE TABLE {unique_name} (id int PRIMARY KEY, upd int NOT NULL, "{column}" '
               f"int); INSERT INTO {unique_name} VALUES (1, 1, 1)")
    run = lambda mode, **kw: bp.sync(  # noqa: E731
        bp.Postgres(pg.dsn()), dest(bp, bq, method), "order", source_table=unique_name, mode=mode,
        key=["id"], rename=rename, **kw)
    with pytest.raises(RuntimeError) as refused:
        run("incremental", watermark="upd")
    named = rename.get(column, column)
    assert str(refused.value).endswith(
        f"configuration error: source column '{column}' would become destination column "
        f"'{named}' (after rename), the name of the column in which an incremental run into "
        "BigQuery stages each row's place in the read; rename it, or leave it out with exclude")
    assert bq.control("GET", "tables") == []
    # A full run merges nothing: the name is its own.
    assert run("full").rows_written == 1
    assert [f["name"] for f in table(bq, "order")["resource"]["schema"]["fields"]] == \
        ["id", "upd", named]


def test_hostile_names_are_quoted_in_every_statement(bp, pg, bq, unique_name):
    # Column and table names with a backtick, a backslash, quotes, a line break and non-ASCII
    # letters go through the swap, the staged MERGE and the state table as themselves.
    wm, other = "up`d\\t", "it's \"q\"\n\u00e9"
    pg.execute(f'''CREATE TABLE {unique_name} (id int PRIMARY KEY, "{wm}" timestamp NOT NULL,
                                                "{other.replace('"', '""')}" text)''')
    pg.execute(f"INSERT INTO {unique_name} SELECT i, TIMESTAMP '2024-01-01' + i * INTERVAL "
               f"'1 hour', 'v' || i FROM generate_series(1, 5) i")
    dest_table = "in`c\\x"
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), dest_table,
                          source_table=unique_name, mode="incremental", watermark=wm, key=["id"])
    assert run().rows_written == 5
    pg.execute(f"UPDATE {unique_name} SET \"{wm}\" = TIMESTAMP '2030-01-01' WHERE id = 2")
    pg.execute(f"INSERT INTO {unique_name} VALUES (6, TIMESTAMP '2030-01-02', 'v6')")
    assert run().rows_read == 2
    t = table(bq, dest_table)
    assert [f["name"] for f in t["resource"]["schema"]["fields"]] == ["id", wm, other]
    rows = by_id(t["rows"])
    assert {i: r[other] for i, r in rows.items()} == {i: f"v{i}" for i in range(1, 7)}
    assert micros(rows[2][wm]) == micros("2030-01-01T00:00:00")
    q_wm = "`up\\`d\\\\t`"
    merges = [x for x in statements(bq) if x.startswith("MERGE INTO ")]
    assert len(merges) == 2
    merge = merges[-1]
    assert merge.startswith("MERGE INTO `standin-project`.`ds`.`in\\`c\\\\x` T USING ")
    assert f"ORDER BY {q_wm} DESC" in merge and "`it's \"q\"\\n\u00e9`" in merge
    state = table(bq, "_brindlepot_state")["rows"]
    assert {r["dest_table"] for r in state} == {dest_table}


def test_incremental_delete_stale_in_window(bp, pg, bq, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, day date NOT NULL, "
               f"v text, updated_at timestamp NOT NULL)")
    pg.execute(f"""INSERT INTO {unique_name} SELECT g, DATE '2024-05-01' + (g / 5),
                   'v' || g, TIMESTAMP '2024-05-01' FROM generate_series(1, 10) g""")
    opts = dict(source_table=unique_name, mode="incremental", watermark="updated_at", key=["id"],
                merge_prune_partition_by="day", delete_stale_in_window=True)
    assert bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "storage_write"), "win", **opts).rows_written == 10
    # Only ids 1..3 (day 2024-05-01) come again: ids 1..4 share that day, so 4 goes.
    pg.execute(f"UPDATE {unique_name} SET v = 'again', updated_at = TIMESTAMP '2024-06-01' "
               f"WHERE id IN (1, 2, 3)")
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "storage_write"), "win", **opts)
    rows = by_id(table(bq, "win")["rows"])
    assert sorted(rows) == [1, 2, 3] + list(range(5, 11))
    assert rows[1]["v"] == "again" and rows[5]["v"] == "v5"
    merge = [s for s in statements(bq) if s.startswith("MERGE INTO ")][-1]
    assert merge.endswith('WHEN NOT MATCHED BY SOURCE AND T.`day` BETWEEN DATE "2024-05-01" AND '
                          'DATE "2024-05-01" THEN DELETE')


def test_insert_all_rides_out_503_and_reports_row_errors(bp, pg, bq, unique_name):
    make_mixed(pg, unique_name, 1, 20)
    bq.control("POST", "faults", {"kind": "status", "status": 503, "match": "insertAll", "count": 2})
    res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), "flaky",
                  source_table=unique_name, mode="full")
    assert res.rows_written == 20
    assert sorted(by_id(table(bq, "flaky")["rows"])) == list(range(1, 21))
    posts = [r for r in bq.control("GET", "requests") if r["path"].endswith("/insertAll")]
    assert len(posts) == 3

    bq.control("POST", "faults", {"kind": "row_errors", "indexes": [3, 7], "match": "insertAll"})
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), "flaky",
                source_table=unique_name, mode="full", retry_max_attempts=1)
    text = str(err.value)
    assert re.search(r"bigquery insertAll rejected 20 row\(s\) into ds\.flaky_brindlepot_tmp_\w+: ", text)
    assert "row 3: invalid: forced row error" in text and "row 4: stopped: " in text


# A 200 answer of another shape than the documented object: the rows may not be in, so the
# request is retried (with the same insert ids) as an answer that is not JSON at all would be.
@pytest.mark.parametrize("body, shape", [
    ({"insertErrors": {}}, "insertErrors is an object, expected an array"),
    ([], "the answer is an array, expected an object"),
    ({"insertErrors": [{"index": True, "errors": []}]},
     r"insertErrors\[0\]\.index is a boolean, expected an unsigned integer"),
    ({"insertErrors": [{"index": 0, "errors": [{"message": 5}]}]},
     r"insertErrors\[0\]\.errors\[0\]\.message is a number, expected a string"),
], ids=["object-for-array", "array-for-answer", "boolean-index", "number-message"])
def test_insert_all_answer_of_another_shape_is_retried(bp, pg, bq, unique_name, capfd, body, shape):
    make_mixed(pg, unique_name, 1, 20)
    bq.control("POST", "faults", {"kind": "status", "status": 200, "body": json.dumps(body),
                                  "match": "insertAll"})
    capfd.readouterr()
    res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), "odd",
                  source_table=unique_name, mode="full", retry_max_attempts=1)
    assert res.rows_written == 20
    assert sorted(by_id(table(bq, "odd")["rows"])) == list(range(1, 21))
    err = capfd.readouterr().err
    assert re.search(r"bigquery insert into ds\.odd_brindlepot_tmp_\w+ attempt 1 failed \(bigquery "
                     r"insertAll: bigquery tabledata\.insertAll: unexpected answer: " + shape, err), err


def test_insert_error_without_message_is_reported(bp, pg, bq, unique_name):
    make_mixed(pg, unique_name, 1, 20)
    refused = {"insertErrors": [{"index": 2, "errors": [{"reason": "invalid", "message": None}]},
                                {"index": 3, "errors": None}]}
    bq.control("POST", "faults", {"kind": "status", "status": 200, "body": json.dumps(refused),
                                  "match": "insertAll"})
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), "odd",
                source_table=unique_name, mode="full", retry_max_attempts=1)
    assert re.search(r"bigquery insertAll rejected 2 row\(s\) into ds\.odd_brindlepot_tmp_\w+: "
                     r"row 2: invalid:  \| row 3: $", str(err.value)), str(err.value)


# Answers whose members have other types than the service documents: the call and the member are
# named, and nothing counts as done.
@pytest.mark.parametrize("match, count, body, error", [
    (f"POST /projects/{PROJECT}/jobs", 1, {"jobReference": {"jobId": 5}, "status": {"state": "DONE"}},
     r"bigquery [\w-]+ job error: bigquery jobs\.insert: unexpected answer: jobReference\.jobId is a "
     r"number, expected a string"),
    (f"POST /projects/{PROJECT}/jobs", 1, {"status": "DONE"},
     r"bigquery [\w-]+ job error: bigquery jobs\.insert: unexpected answer: status is a string, "
     r"expected an object"),
    (f"POST /projects/{PROJECT}/queries", 1, {"jobComplete": "yes"},
     r"bigquery query error: bigquery jobs\.query: unexpected answer: jobComplete is a string, "
     r"expected a boolean"),
    # Asked three times: whether the table is there, before the stored watermark is used and
    # again before it is written to, then for its columns.
    (f"GET /projects/{PROJECT}/datasets/{DATASET}/tables/typed", 3,
     {"schema": {"fields": [{"name": 5, "type": "STRING"}]}},
     r"bigquery table get \(evolve\) error: bigquery tables\.get: unexpected answer: "
     r"schema\.fields\[0\]\.name is a number, expected a string"),
], ids=["job-id", "job-status", "query-complete", "field-name"])
def test_answer_members_of_other_types_name_the_call_and_member(bp, pg, bq, unique_name, match,
                                                                count, body, error):
    make_mixed(pg, unique_name, 1, 5)
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), "typed",
                          source_table=unique_name, mode="incremental", watermark="updated_at",
                          key=["id"], evolve_schema=True, retry_max_attempts=1)
    run()
    bq.control("POST", "faults", {"kind": "status", "status": 200, "body": json.dumps(body),
                                  "match": match, "count": count})
    with pytest.raises(RuntimeError) as err:
        run()
    assert re.search(": " + error + "$", str(err.value)), str(err.value)


def test_storage_write_retries_at_the_same_offset(bp, pg, bq, unique_name):
    make_mixed(pg, unique_name, 1, 20)
    bq.control("POST", "faults", [
        {"kind": "grpc", "code": 14, "match": "AppendRows"},
        # Rows in, answer lost: the retry at the same offset is told AlreadyExists.
        {"kind": "grpc", "code": 14, "match": "AppendRows", "after_append": True},
    ])
    res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "storage_write"), "sw",
                  source_table=unique_name, mode="full", batch_rows=10, parallelism=1)
    assert res.rows_written == 20
    rows = table(bq, "sw")["rows"]
    assert sorted(int(r["id"]) for r in rows) == list(range(1, 21))

    bq.control("POST", "faults", {"kind": "row_errors", "indexes": [3, 7], "match": "AppendRows"})
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "storage_write"), "sw",
                source_table=unique_name, mode="full", retry_max_attempts=1)
    assert re.search(r"bigquery storage-write rejected 2 row\(s\) into ds\.sw_brindlepot_tmp_\w+: "
                     r"row 3: forced row error 3 \| row 7: forced row error 7", str(err.value))


def floats(v):
    """A FLOAT as the stand-in shows it (number, or NaN/±Infinity as text) -> its repr."""
    return None if v is None else repr(float(v))


@pytest.mark.parametrize("method", METHODS)
def test_wide_integers_and_special_floats_arrive_as_they_left(bp, pg, bq, unique_name, method):
    """Integers past 2^53 would be rounded by a reader holding JSON numbers as doubles, and NaN
    and the infinities are values, not NULLs."""
    assert ('`write_method="insert_all"` sends every 64-bit integer as a JSON string of its '
            'digits (a reader that holds JSON numbers as doubles would turn `9007199254740993` '
            'into `9007199254740992`) and the narrower ones, which a double holds exactly, as '
            'JSON numbers; it sends the NaN and infinities of a `FLOAT` as `"NaN"`, '
            '`"Infinity"` and `"-Infinity"`, as the Storage Write API keeps them too'
            in prose("types.md"))
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, big bigint, f float8, r real)")
    cases = {1: (9007199254740993, "'NaN'", "'NaN'", "nan"),
             2: (1234567890123456789, "'Infinity'", "'Infinity'", "inf"),
             3: (-9223372036854775808, "'-Infinity'", "'-Infinity'", "-inf"),
             4: (9223372036854775807, "0.1", "0.5", None)}
    pg.execute(f"INSERT INTO {unique_name} VALUES " + ", ".join(
        f"({i}, {big}, {f}, {r})" for i, (big, f, r, _) in cases.items()))
    bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "exact", source_table=unique_name,
            mode="full")
    rows = by_id(table(bq, "exact")["rows"])
    got = {i: (int(r["big"]), floats(r["f"]), floats(r["r"])) for i, r in rows.items()}
    assert got == {i: (big, special or "0.1", special or "0.5")
                   for i, (big, _, _, special) in cases.items()}
    if method == "insert_all":  # the stand-in keeps each JSON value as it was sent
        assert {(type(r["id"]), type(r["big"])) for r in rows.values()} == {(int, str)}


@pytest.mark.parametrize("into", ["ClickHouse", "BigQuery"])
def test_an_unsupported_type_names_the_runs_destination(bp, pg, clickhouse, bq, unique_name, into):
    pg.execute(f"CREATE TABLE {unique_name} (id int, span interval)")
    target = bp.ClickHouse(clickhouse.url) if into == "ClickHouse" else dest(bp, bq, "insert_all")
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.Postgres(pg.dsn()), target, "unmapped", source_table=unique_name)
    assert ("unsupported PostgreSQL type `interval` for column `span` — brindlepot doesn't know "
            f"how to map it to {into} yet.") in str(err.value)


@pytest.mark.parametrize("method, writer", [("insert_all", "bigquery insertAll"),
                                            ("storage_write", "bigquery storage-write")])
def test_unsigned_past_the_integer_range_is_refused_unsent(bp, mariadb, bq, unique_name, method,
                                                            writer):
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, u BIGINT UNSIGNED)",
                database="test")
    mariadb.sql(f"INSERT INTO {unique_name} VALUES (1, 9223372036854775807), "
                "(2, 18446744073709551615)", database="test")
    # Into the INTEGER column a new table gives it, the value past 2^63 - 1 fails the run.
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.MySQL(mariadb.url), dest(bp, bq, method), "wide", source_table=unique_name,
                mode="full", retry_max_attempts=1)
    assert (f"{writer}: value 18446744073709551615 of UInt64 column 'u' does not fit its "
            "INTEGER column whole; a NUMERIC, BIGNUMERIC or STRING column holds every value "
            '(type_overrides={"u": "NUMERIC"} for a table the run creates)') in str(err.value)
    # The table the failed run created is gone again, so the advice can be followed.
    assert not _exists(bq, "wide")
    # A FLOAT column holds its integers exactly only up to 2^53: refused before anything is made.
    with pytest.raises(RuntimeError) as err:
        bp.sync(bp.MySQL(mariadb.url), dest(bp, bq, method), "wide_float",
                source_table=unique_name, mode="full", retry_max_attempts=1,
                type_overrides={"u": "FLOAT64"})
    assert str(err.value).endswith(
        "configuration error: type_overrides['u'] names FLOAT64 for column 'u', which cannot hold "
        "every value of its source type MySQL BIGINT UNSIGNED: a 64-bit float holds integers "
        "exactly only up to 2^53")
    assert not _exists(bq, "wide_float")
    assert [r for r in bq.control("GET", "requests")
            if r.get("rpc") == "AppendRows" or r.get("path", "").endswith("/insertAll")] == []
    assert bp.sync(bp.MySQL(mariadb.url), dest(bp, bq, method), "wide_INTEGER",
                   source_table=unique_name, mode="full",
                   type_overrides={"u": "NUMERIC"}).rows_written == 2
    assert {f["name"]: f["type"] for f in table(bq, "wide_INTEGER")["resource"]["schema"]["fields"]
            }["u"] == "NUMERIC"


@pytest.mark.parametrize("method", METHODS)
def test_unsigned_lands_whole_in_a_column_that_holds_it(bp, mariadb, bq, unique_name, method,
                                                        capfd):
    """Into a NUMERIC, BIGNUMERIC or STRING column a BIGINT UNSIGNED goes as its digits; the
    column the table has decides, also when a later run gives no override. The table's columns
    are read as an upload request is sent: a failure worth it gets another attempt."""
    assert ("a MySQL `BIGINT UNSIGNED` above 2^63−1 lands whole in a column that `type_overrides` "
            "makes `NUMERIC`, `BIGNUMERIC` or `STRING` (into an `INTEGER` column it is refused)"
            ) in prose("README.md")
    mariadb.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, n BIGINT UNSIGNED, "
                "b BIGINT UNSIGNED, s BIGINT UNSIGNED, i BIGINT UNSIGNED)", database="test")
    top = 2**64 - 1
    mariadb.sql(f"INSERT INTO {unique_name} VALUES (1, {top}, {top}, {top}, 5), "
                f"(2, 0, {2**63}, 7, {2**63 - 1}), (3, NULL, NULL, NULL, NULL)", database="test")
    run = lambda **kw: bp.sync(bp.MySQL(mariadb.url), dest(bp, bq, method), "unsigned",  # noqa: E731
                               source_table=unique_name, mode="full", retry_max_attempts=1, **kw)
    want = {1: (str(top), str(top), str(top), 5), 2: ("0", str(2**63), "7", 2**63 - 1),
            3: (None, None, None, None)}
    bq.control("POST", "faults", {"kind": "status", "status": 503, "match":
                                  f"GET /projects/{PROJECT}/datasets/{DATASET}/tables/unsigned_"})
    for overrides in [{"n": "NUMERIC", "b": "BIGNUMERIC", "s": "STRING"}, None]:
        assert run(type_overrides=overrides).rows_written == 3
        t = table(bq, "unsigned")
        assert {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]} == {
            "id": "INTEGER", "n": "NUMERIC", "b": "BIGNUMERIC", "s": "STRING", "i": "INTEGER"}
        got = {i: (r.get("n"), r.get("b"), r.get("s"), r.get("i") and int(r["i"]))
               for i, r in by_id(t["rows"]).items()}
        assert got == want, overrides
    assert re.search(r"WARN.* bigquery table get of ds\.unsigned_brindlepot_tmp_\d+ attempt 1 "
                     r"failed \(bigquery table get: .*\); retrying in 250ms",
                     capfd.readouterr().err)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("source", ["postgres", "mysql"])
def test_decimals_wider_than_numeric_land_in_bignumeric(bp, pg, mariadb, bq, unique_name, method,
                                                        source):
    """NUMERIC holds 9 decimals and 29 integer digits: a wider decimal gets a BIGNUMERIC column
    and lands whole; a type_overrides entry still wins."""
    assert ("Into BigQuery, a Decimal with more than 9 decimals or 29 integer digits gets a "
            "`BIGNUMERIC` column") in prose("README.md")
    assert ("A decimal wider than BigQuery's `NUMERIC` (29 integer digits and 9 decimals), such as "
            '`numeric_as_decimal="Decimal(38, 20)"` gives, gets a `BIGNUMERIC` column, which holds '
            'every `Decimal(38, S)` whole; a `type_overrides` entry still wins, and `"NUMERIC"` '
            "reads the values as `Decimal(38, 9)`." in prose("types.md"))
    values = ["123456789012345678.12345678901234567891", "-0.00000000000000000001",
              "1.00000000050000000000"]
    rows = ", ".join(f"({i}, {v})" for i, v in enumerate(values))
    if source == "postgres":
        pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY, n numeric, o numeric); "
                   f"INSERT INTO {unique_name} (id, n) VALUES {rows}; UPDATE {unique_name} SET o = n")
        src = bp.Postgres(pg.dsn())
    else:
        mariadb.sql(f"CREATE TABLE {unique_name} (id INT PRIMARY KEY, n DECIMAL(38, 20), "
                    "o DECIMAL(38, 20))", database="test")
        mariadb.sql(f"INSERT INTO {unique_name} (id, n) VALUES {rows}", database="test")
        mariadb.sql(f"UPDATE {unique_name} SET o = n", database="test")
        src = bp.MySQL(mariadb.url)
    bp.sync(src, dest(bp, bq, method), "wide", source_table=unique_name, mode="full",
            numeric_as_decimal="Decimal(38, 20)", type_overrides={"o": "NUMERIC"},
            retry_max_attempts=1)
    t = table(bq, "wide")
    assert {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]} == {
        "id": "INTEGER", "n": "BIGNUMERIC", "o": "NUMERIC"}
    got = {i: (decimal.Decimal(r["n"]), decimal.Decimal(str(r["o"])))
           for i, r in by_id(t["rows"]).items()}
    # 20 decimals in BIGNUMERIC; the NUMERIC override is read as Decimal(38, 9).
    assert got == {0: (decimal.Decimal("123456789012345678.12345678901234567891"),
                       decimal.Decimal("123456789012345678.123456789")),
                   1: (decimal.Decimal("-0.00000000000000000001"), decimal.Decimal("0")),
                   2: (decimal.Decimal("1.0000000005"), decimal.Decimal("1.000000001"))}


def test_missing_dataset_fails_at_create(bp, pg, bq, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id int)")
    with pytest.raises(RuntimeError, match="bigquery table create error: "):
        bp.sync(bp.Postgres(pg.dsn()), bp.BigQuery(PROJECT, dataset_id="nope",
                credentials_json=bq.credentials()), "t", source_table=unique_name, mode="full",
                retry_max_attempts=1)


def test_key_the_existing_table_lacks_is_a_warning(bp, pg, bq, unique_name, capfd):
    """Column names compare without case here, as BigQuery compares them."""
    pg.execute(f"CREATE TABLE {unique_name} AS SELECT g AS id FROM generate_series(1, 3) g")
    run = lambda **kw: bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"),  # noqa: E731
                               "keyed", source_table=unique_name, **kw).rows_written
    assert run() == 3
    capfd.readouterr()
    assert run(key=["ID", "idd"]) == 3
    warned = [line for line in capfd.readouterr().err.splitlines() if "key column" in line]
    assert len(warned) == 1 and "WARN" in warned[0], warned
    assert "key column 'idd' is not a column of the destination table 'keyed' (its columns: id)" \
        in warned[0]

    # The rows go into the table's columns as it describes them: a column list that cannot be
    # read fails the run. The next two tables.get answers (the existence check, which needs only a
    # 200, then the column list) hold a field without a name.
    unreadable = json.dumps({"schema": {"fields": [{"type": "INTEGER"}]}})
    tables_get = f"GET /projects/{PROJECT}/datasets/{DATASET}/tables/keyed"
    bq.control("POST", "faults", {"kind": "status", "status": 200, "count": 2, "body": unreadable,
                                  "match": tables_get})
    with pytest.raises(RuntimeError) as err:
        run(key=["idd"])
    assert re.search(r"listing the columns of the destination table 'keyed': bigquery table get "
                     r"error: .*name", str(err.value)), str(err.value)


def test_statement_job_failing_after_polls_keeps_the_destination(bp, pg, bq, unique_name):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY)")
    pg.execute(f"INSERT INTO {unique_name} SELECT generate_series(1, 5)")
    load = lambda: bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "insert_all"), "jobfail",
                           source_table=unique_name, mode="full", retry_max_attempts=1)
    load()
    pg.execute(f"INSERT INTO {unique_name} SELECT generate_series(6, 9)")
    # Following a running job until it is done is the destination's C++ job test.
    for fault, reason in [({"message": "Query exceeded resource limits"},
                           "Query exceeded resource limits"),
                          ({}, "unknown error"),
                          # An error result of another shape still fails the job.
                          ({"error_result": "Quota exceeded"}, "Quota exceeded"),
                          ({"error_result": 7}, "unknown error"),
                          ({"error_result": {"message": None}}, "unknown error")]:
        bq.control("POST", "faults", {"kind": "job_error", "match": "brindlepot_swap_", **fault})
        with pytest.raises(RuntimeError) as err:
            load()
        assert re.search(rf": bigquery job brindlepot_swap_jobfail_\d+ failed: {reason}$",
                         str(err.value)), str(err.value)
        assert sorted(by_id(table(bq, "jobfail")["rows"])) == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("method", METHODS)
def test_uploads_go_out_in_requests_of_at_most_5000_rows(bp, pg, bq, unique_name, method):
    pg.execute(f"CREATE TABLE {unique_name} (id int PRIMARY KEY)")
    pg.execute(f"INSERT INTO {unique_name} SELECT generate_series(1, 12010)")
    res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, method), "split", source_table=unique_name,
                  mode="full", parallelism=1, batch_rows=12000)
    assert res.rows_written == 12010
    assert sorted(by_id(table(bq, "split")["rows"])) == list(range(1, 12011))
    calls = [r for r in bq.control("GET", "requests")
             if r.get("rpc") == "AppendRows" or r.get("path", "").endswith("/insertAll")]
    # One upload of a 12,000-row batch and a 10-row batch.
    assert [c["rows"] for c in calls] == [5000, 5000, 2000, 10]
    if method == "storage_write":
        assert [c["offset"] for c in calls] == [0, 5000, 10000, 12000]


def test_storage_write_finalize_trouble_only_warns(bp, pg, bq, unique_name, capfd):
    make_mixed(pg, unique_name, 1, 20)
    cases = [
        ({"kind": "grpc", "code": 7, "message": "no finalizing today"},
         r"finalizing the write stream failed \(.*no finalizing today.*\); rows were already "
         r"committed, so this is harmless — the stream handle will expire on its own"),
        ({"kind": "row_count", "row_count": 19},
         r"stream finalized with 19 row\(s\) but 20 were appended — offsets may not have "
         r"deduplicated a retry as expected; check the destination for duplicate or missing rows"),
    ]
    for fault, warning in cases:
        capfd.readouterr()
        bq.control("POST", "faults", {"match": "FinalizeWriteStream", **fault})
        res = bp.sync(bp.Postgres(pg.dsn()), dest(bp, bq, "storage_write"), "fin",
                      source_table=unique_name, mode="full", parallelism=1, retry_max_attempts=1)
        assert res.rows_written == 20
        err = capfd.readouterr().err
        assert re.search(r"bigquery storage-write into ds\.fin_brindlepot_tmp_\w+: " + warning,
                         err), err
        assert sorted(by_id(table(bq, "fin")["rows"])) == list(range(1, 21))
