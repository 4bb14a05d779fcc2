"""The ClickHouse stand-in's discard mode, which the benchmarks measure against: every insert is
decompressed and decoded before it is answered, and a body that does not decompress is refused as
ClickHouse refuses it."""
import urllib.error
import urllib.request

import pytest

from conftest import ClickHouseStandIn
from _pg_helpers import make_mixed, source

ROWS = 30000


@pytest.fixture(scope="module")
def discard():
    ch = ClickHouseStandIn(discard=True)
    try:
        yield ch
    finally:
        ch.stop()


@pytest.mark.parametrize("compression", ["none", "gzip", "zstd"])
def test_every_inserted_row_is_decoded(bp, pg, discard, unique_name, compression):
    make_mixed(pg, unique_name, 1, ROWS)
    discard.reset()
    dest = bp.ClickHouse(discard.url, database="default", compression=compression)
    res = bp.sync(source(bp, pg), dest, "d", source_table=unique_name, batch_rows=4000,
                  insert_bytes=1 << 16)
    stats = discard.stats()
    assert res.rows_written == ROWS
    assert stats["rows"] == ROWS
    assert stats["inserts"] > 1
    if compression == "none":
        assert stats["insert_bytes"] == stats["arrow_bytes"]
    else:
        assert stats["insert_bytes"] < stats["arrow_bytes"]


def post(url, body, encoding):
    req = urllib.request.Request(
        url + "/?query=" + urllib.request.quote("INSERT INTO `default`.`d` FORMAT ArrowStream"),
        data=body, method="POST", headers={"Content-Encoding": encoding, "X-ClickHouse-User": "default"})
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req)
    return e.value.code, e.value.headers["X-ClickHouse-Exception-Code"], e.value.read().decode()


@pytest.mark.parametrize("encoding,body,code,text", [
    ("zstd", b"\x28\xb5\x2f\xfd not a frame", "271", "Cannot decompress zstd body"),
    ("gzip", b"\x1f\x8b not gzip", "271", "Cannot decompress gzip body"),
    ("br", b"whatever", "86", "Unknown Content-Encoding br"),
])
def test_a_body_that_does_not_decompress_is_refused(discard, encoding, body, code, text):
    status, got_code, answer = post(discard.url, body, encoding)
    assert (status, got_code) == (400, code)
    assert text in answer
