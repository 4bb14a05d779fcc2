"""Shared pieces of the TLS tests of the relational sources."""
import pytest


def sync_or_refuse(bp, src, clickhouse, source_table, rows, expected):
    """Copies `source_table` into "tls_dest" and checks the row count when `expected` is None;
    otherwise checks that the transfer fails with a text containing `expected` and creates
    nothing."""
    target = bp.ClickHouse(clickhouse.url, database="default")
    if expected is None:
        res = bp.sync(src, target, "tls_dest", source_table=source_table)
        assert res.rows_written == rows
        return
    with pytest.raises(RuntimeError) as err:
        bp.sync(src, target, "tls_dest", source_table=source_table)
    assert expected in str(err.value)
    assert clickhouse.table_names() == []
