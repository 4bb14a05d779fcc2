"""BigQuery source -> BigQuery destination end to end, both through the one stand-in: the source
table is served as Arrow by Storage Read sessions, the destination's rows are read back from the
stand-in's own dump of what each writer delivered (insertAll JSON, Storage Write rows)."""
import base64
import decimal
import re

import pytest

from test_bigquery_dest import METHODS, _exists, by_id, days, dest, micros, statements
from test_bigquery_dest import table as dest_table
from test_bq_source import ALL_KINDS, sessions
from test_bq_source import source as bq_source
from test_bq_source import table as source_table

B64 = lambda raw: base64.b64encode(raw).decode()

# Source values (REST texts) and what the destination must hold; None = NULL. Every date BigQuery
# holds arrives as it left (years 0001..9999, ClickHouse's 1900..2299 play no part); decimals
# beyond Decimal(38, 9) arrive as NULL by design.
CASES = {
    1: dict(f=(0.1, 0.1), b=(True, True), s=("é'\"\\\n\r`", "é'\"\\\n\r`"),
            y=(B64(b"\x00\xff\n"), B64(b"\x00\xff\n")), d=("1900-01-01", -25567),
            ts=("1969-12-31 23:59:59.999999", -1),
            dt=("2299-12-31 23:59:59.999999", 10413791999999999),
            tm=("13:05:09", "13:05:09"),
            n=("-99999999999999999999999999999.999999999",
               "-99999999999999999999999999999.999999999"),
            bn=("12345678901234567890.123456789", "12345678901234567890.123456789")),
    2: dict(f=(-2.5e-300, -2.5e-300), b=(False, False), s=("", ""), y=("", ""),
            d=("2299-12-31", 120529), ts=("2299-12-31 23:59:59.999999", 10413791999999999),
            dt=("1900-01-01 00:00:00", -2208988800000000),
            tm=("13:05:09.000001", "13:05:09.000001"), n=("0.000000001", "0.000000001"),
            # The tenth fraction digit rounds half away from zero.
            bn=("-1.0000000005", "-1.000000001")),
    3: {name: (None, None) for name in ("f", "b", "s", "y", "d", "ts", "dt", "tm", "n", "bn")},
    4: dict(f=(1.7976931348623157e308, 1.7976931348623157e308), b=(True, True), s=("x", "x"),
            y=(B64(b"y"), B64(b"y")), d=("1899-12-31", -25568),
            ts=("2300-01-01 00:00:00", 10413792000000000),
            dt=("1899-12-31 23:59:59.999999", -2208988800000001),
            tm=("23:59:59.999999", "23:59:59.999999"),
            n=("99999999999999999999999999999.999999999",
               "99999999999999999999999999999.999999999"),
            bn=("1" + "0" * 29, None)),
    5: dict(d=("0001-01-01", -719162), ts=("9999-12-31 23:59:59.999999", 253402300799999999),
            dt=("0001-01-01 00:00:00", -62135596800000000)),
    6: dict(d=("9999-12-31", 2932896), ts=("0001-01-01 00:00:00", -62135596800000000),
            dt=("9999-12-31 23:59:59.999999", 253402300799999999)),
}


def stored(name, value):
    """A destination value in comparable form, whatever writer stored it."""
    if value is None:
        return None
    if name == "f":
        return float(value)
    if name == "b":
        return value in (True, "true")
    if name == "d":
        return days(value)
    if name in ("ts", "dt"):
        return micros(value)
    if name in ("n", "bn"):
        return decimal.Decimal(str(value))
    return value


def expected(name, value):
    if value is None:
        return None
    return decimal.Decimal(value) if name in ("n", "bn") else value


def leftovers(bq):
    """Staging tables named by the run's statements that still exist."""
    names = {n for s in statements(bq) for n in re.findall(r"`(\w+_brindlepot_tmp_\d+)`", s)}
    assert names
    return [n for n in names if _exists(bq, n)]


@pytest.mark.parametrize("method", METHODS)
def test_full_every_kind_round_trips(bp, bq, unique_name, method):
    rows = [{"id": str(i), **{k: v[0] for k, v in case.items()}} for i, case in CASES.items()]
    source_table(bq, unique_name, ALL_KINDS, rows, per_batch=3)
    res = bp.sync(bq_source(bp, bq), dest(bp, bq, method), "kinds",
                  source_table=f"src.{unique_name}", mode="full", numeric_as_decimal="numeric",
                  batch_rows=2, insert_bytes=1)  # batches of two rows, concurrent uploads
    assert (res.rows_read, res.rows_written, res.new_watermark) == (len(CASES), len(CASES), None)

    t = dest_table(bq, "kinds")
    fields = {f["name"]: (f["type"], f["mode"]) for f in t["resource"]["schema"]["fields"]}
    assert fields == {"id": ("INTEGER", "REQUIRED"), "f": ("FLOAT", "NULLABLE"),
                      "b": ("BOOLEAN", "NULLABLE"), "s": ("STRING", "NULLABLE"),
                      "y": ("BYTES", "NULLABLE"), "d": ("DATE", "NULLABLE"),
                      "ts": ("TIMESTAMP", "NULLABLE"), "dt": ("DATETIME", "NULLABLE"),
                      "tm": ("STRING", "NULLABLE"), "n": ("NUMERIC", "NULLABLE"),
                      "bn": ("NUMERIC", "NULLABLE")}
    assert sorted(int(r["id"]) for r in t["rows"]) == sorted(CASES)
    got = by_id(t["rows"])
    for i, case in CASES.items():
        for name, (_, want) in case.items():
            assert stored(name, got[i].get(name)) == expected(name, want), (i, name, got[i])
    assert leftovers(bq) == []


@pytest.mark.parametrize("method", METHODS)
def test_incremental_merges_rows_past_the_watermark(bp, bq, unique_name, method):
    fields = [{"name": "id", "type": "INT64", "mode": "REQUIRED"},
              {"name": "v", "type": "STRING"}, {"name": "amount", "type": "NUMERIC"},
              {"name": "ts", "type": "TIMESTAMP"}]
    rows = [{"id": str(i), "v": f"v{i}", "amount": f"{i}.000000001",
             "ts": f"2024-05-01 10:00:0{i}"} for i in range(1, 6)]
    source_table(bq, unique_name, fields, rows)
    kw = dict(source_table=f"src.{unique_name}", mode="incremental", watermark="ts", key=["id"],
              numeric_as_decimal="numeric", lookback_seconds=2)
    first = bp.sync(bq_source(bp, bq), dest(bp, bq, method), "inc", **kw)
    assert (first.rows_written, first.new_watermark) == (5, "2024-05-01 10:00:05+00")
    state = dest_table(bq, "_brindlepot_state")["rows"]
    assert [(r["dest_table"], r["last_watermark"], int(r["rows"])) for r in state] == [
        ("inc", "2024-05-01 10:00:05+00", 5)]

    # Row 2 changes after the watermark, row 6 is new, row 3 changes without moving its
    # timestamp before the lookback window (so it is not read again); rows 4 and 5 are read
    # again by the lookback and merged without duplicates.
    rows[1] = {**rows[1], "v": "changed", "amount": "-0.5", "ts": "2024-05-01 10:00:07.25"}
    rows[2] = {**rows[2], "v": "unseen"}
    rows.append({"id": "6", "v": "v6", "amount": None, "ts": "2024-05-01 10:00:06"})
    source_table(bq, unique_name, fields, rows)
    second = bp.sync(bq_source(bp, bq), dest(bp, bq, method), "inc", **kw)
    assert (second.rows_read, second.rows_written) == (4, 4)
    assert second.new_watermark == "2024-05-01 10:00:07.25+00"
    assert sessions(bq)[-1]["restriction"] == (
        "`ts` > TIMESTAMP_SUB(TIMESTAMP '2024-05-01 10:00:05+00', INTERVAL 2 SECOND) AND "
        "`ts` <= CAST('2024-05-01 10:00:07.25+00' AS TIMESTAMP)")

    merged = dest_table(bq, "inc")["rows"]
    assert sorted(int(r["id"]) for r in merged) == [1, 2, 3, 4, 5, 6]
    got = by_id(merged)
    assert [got[i]["v"] for i in (2, 3, 6)] == ["changed", "v3", "v6"]
    assert decimal.Decimal(str(got[2]["amount"])) == decimal.Decimal("-0.5")
    assert decimal.Decimal(str(got[5]["amount"])) == decimal.Decimal("5.000000001")
    assert got[6].get("amount") is None
    assert micros(got[2]["ts"]) == 1714557607250000  # 2024-05-01 10:00:07.25 UTC
    assert len([s for s in statements(bq) if s.startswith("MERGE INTO ")]) == 2
    assert [r["last_watermark"] for r in dest_table(bq, "_brindlepot_state")["rows"]] == [
        "2024-05-01 10:00:05+00", "2024-05-01 10:00:07.25+00"]
    assert leftovers(bq) == []


def test_rejected_or_failed_loads_leave_the_table_and_no_staging(bp, bq, unique_name):
    fields = [{"name": "id", "type": "INT64"}, {"name": "v", "type": "STRING"}]
    source_table(bq, unique_name, fields, [{"id": str(i), "v": f"v{i}"} for i in range(3)])
    seen = []
    run = lambda validate: bp.sync(bq_source(bp, bq), dest(bp, bq, "storage_write"), "checked",
                                   source_table=f"src.{unique_name}", validate=validate)
    assert run(seen.append).rows_written == 3
    [info] = seen
    assert (info.dest_kind, info.database, info.rows_written) == ("bigquery", "ds", 3)
    assert info.staging_table.startswith("checked_brindlepot_tmp_")

    def reject(info):
        seen.append(info)
        raise ValueError("bad rows")

    source_table(bq, unique_name, fields, [{"id": str(i), "v": f"v{i}"} for i in range(5)])
    with pytest.raises(RuntimeError) as err:
        run(reject)
    assert str(err.value).endswith(
        "data-quality validation rejected the staged data: ValueError: bad rows")
    assert seen[1].rows_written == 5
    # The destination keeps the first load; the rejected staging table is gone.
    assert sorted(int(r["id"]) for r in dest_table(bq, "checked")["rows"]) == [0, 1, 2]
    assert not _exists(bq, seen[1].staging_table)

    # A failed upload ends the read the same way.
    bq.control("POST", "faults", {"kind": "row_errors", "indexes": [1], "match": "AppendRows"})
    with pytest.raises(RuntimeError) as err:
        run(None)
    staging = re.search(r"rejected 1 row\(s\) into ds\.(checked_brindlepot_tmp_\d+): ",
                        str(err.value))
    assert staging, str(err.value)
    assert not _exists(bq, staging.group(1))
    assert sorted(int(r["id"]) for r in dest_table(bq, "checked")["rows"]) == [0, 1, 2]
