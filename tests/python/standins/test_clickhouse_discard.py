"""The ClickHouse stand-in's discard mode, which the benchmarks measure against: every insert is
decompressed and decoded before it is answered, and a body that does not decompress is refused as
ClickHouse refuses it."""
import http.client
import json
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import SERVICES, ClickHouseStandIn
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
    # The first body and one in 16 after it are decoded whole after their answer too.
    assert stats["sampled"] >= 1
    assert stats["sample_errors"] == 0
    if compression == "none":
        assert stats["insert_bytes"] == stats["arrow_bytes"]
    else:
        assert stats["insert_bytes"] < stats["arrow_bytes"]


INSERT = "/?query=" + urllib.request.quote("INSERT INTO `default`.`d` FORMAT ArrowStream")


def post(url, body, encoding):
    req = urllib.request.Request(
        url + INSERT,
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


# Arrow IPC streams made with apache-arrow, written to files in DIR with their gzip and zstd forms:
# large.* holds LARGE_BATCHES copies of one 50,000-row batch, small.* three batches of 1,000 rows,
# and small-unended.zstd the small stream without its end-of-stream marker.
MAKE_BODIES = r"""
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import * as arrow from 'apache-arrow';
import { compress } from 'zstd-napi';
const [dir, largeBatches] = process.argv.slice(1);
function stream(rows, copies) {
    const batch = new arrow.Table({
        id: arrow.vectorFromArray(BigInt64Array.from({ length: rows }, (_, i) => BigInt(i))),
        text: arrow.vectorFromArray(Array.from({ length: rows }, (_, i) => `row ${i} ${'x'.repeat(i % 40)}`),
                                    new arrow.Utf8()),
    }).batches[0];
    const w = new arrow.RecordBatchStreamWriter();
    w.reset(undefined, batch.schema);
    for (let i = 0; i < copies; i++) w.write(batch);
    w.finish();
    return Buffer.from(w.toUint8Array(true));
}
for (const [name, plain] of [['large', stream(50000, Number(largeBatches))], ['small', stream(1000, 3)]]) {
    fs.writeFileSync(path.join(dir, `${name}.arrow`), plain);
    fs.writeFileSync(path.join(dir, `${name}.gzip`), zlib.gzipSync(plain));
    fs.writeFileSync(path.join(dir, `${name}.zstd`), compress(plain));
    if (name === 'small') fs.writeFileSync(path.join(dir, 'small-unended.zstd'), compress(plain.subarray(0, -8)));
}
"""
LARGE_BATCHES = 10


@pytest.fixture(scope="module")
def bodies(tmp_path_factory):
    """{"large": {"": plain, "gzip": ..., "zstd": ...}, "small": {...}, "small-unended": {...}}"""
    out = tmp_path_factory.mktemp("bodies")
    subprocess.run(["node", "--input-type=module", "-e", MAKE_BODIES, str(out), str(LARGE_BATCHES)],
                   cwd=SERVICES, check=True)
    found = {}
    for f in out.iterdir():
        name, ext = f.name.rsplit(".", 1)
        found.setdefault(name, {})["" if ext == "arrow" else ext] = f.read_bytes()
    # Gone before the kernel writes them out: ~25 MB written back during the session's teardown
    # slowed the servers' data directories' removal by seconds.
    shutil.rmtree(out)
    return found


def post_in_pieces(url, body, encoding, pieces, before_last):
    """Sends `body` chunked: all but its last 64 bytes in `pieces`, then `before_last()` is called,
    then those 64 bytes; (status, answer)."""
    conn = http.client.HTTPConnection(url.removeprefix("http://"), timeout=60)
    headers = {"X-ClickHouse-User": "default", "Transfer-Encoding": "chunked"}
    if encoding:
        headers["Content-Encoding"] = encoding
    conn.putrequest("POST", INSERT, skip_accept_encoding=True)
    for k, v in headers.items():
        conn.putheader(k, v)
    conn.endheaders()
    head, tail = body[:-64], body[-64:]
    step = -(-len(head) // pieces)
    for piece in [head[at:at + step] for at in range(0, len(head), step)] + [None, tail]:
        if piece is None:
            before_last()
        else:
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
    conn.send(b"0\r\n\r\n")
    resp = conn.getresponse()
    answer = resp.read().decode()
    conn.close()
    return resp.status, answer


@pytest.mark.parametrize("encoding", ["", "gzip", "zstd"])
def test_a_body_sent_in_pieces_is_checked_before_its_last_byte(discard, bodies, encoding):
    discard.reset()
    large = bodies["large"]
    plain = len(large[""])
    checked = []

    # The answer can follow the last byte at once only if what came before it is already taken
    # in: while the last 64 bytes are held back, the stand-in must check all but the little they
    # decompress to. One that waited for the end would never get there.
    def taken_in():
        deadline = time.monotonic() + 30
        while (n := discard.stats()["checked_bytes"]) < plain - (1 << 20):
            assert time.monotonic() < deadline, f"{n} of {plain} bytes checked before the end"
            time.sleep(0.01)
        checked.append(n)

    status, answer = post_in_pieces(discard.url, large[encoding], encoding, 16, taken_in)
    assert (status, answer) == (200, "")
    stats = discard.stats()
    assert (stats["rows"], stats["arrow_bytes"]) == (LARGE_BATCHES * 50000, plain)
    assert checked[0] < stats["checked_bytes"] == plain


def test_cut_or_corrupt_arrow_streams_are_refused(discard, bodies):
    small = bodies["small"]
    plain = small[""]
    n = 8 + int.from_bytes(plain[4:8], "little")  # the schema message, which has no body
    eos = b"\xff\xff\xff\xff\x00\x00\x00\x00"
    cases = [
        ("", plain[:-8], "33", "end-of-stream marker"),  # cut before the marker
        ("", plain[:len(plain) // 2], "33", "end-of-stream marker"),  # cut inside a batch
        ("", plain[n:], "33", "without schema"),  # batches without their schema
        ("", plain[:n] + plain[:n] + eos, "33", "second schema"),
        ("", plain + b"\x00" * 8, "33", "after the end-of-stream marker"),
        ("", b"\xff\xff\xff\xff\x10\x00\x00\x00" + b"\xee" * 16 + eos, "33", "Arrow"),  # no message
        ("zstd", small["zstd"][:-100], "271", "Cannot decompress zstd body"),  # cut frame
        ("zstd", bodies["small-unended"]["zstd"], "33", "end-of-stream marker"),
        ("gzip", small["gzip"][:-100], "271", "Cannot decompress gzip body"),
    ]
    for encoding, body, code, text in cases:
        status, got_code, answer = post(discard.url, body, encoding)
        assert (status, got_code) == (400, code), (encoding, text, answer)
        assert text in answer, answer


# Feeds StreamedBody the same Arrow stream cut into pieces at every boundary of a small body and
# at random places in a large one. zstd bodies are flushed every few bytes, as a streaming
# compressor that flushes per pull makes them, so decompressed pieces end inside messages too;
# two bodies share one decompression scratch buffer as they do on a worker. Prints the failures.
CUT_BODIES = r"""
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import * as arrow from 'apache-arrow';
import { StreamedBody } from './clickhouse/body.mjs';

function stream(rows, perBatch) {
    const table = arrow.tableFromArrays({
        id: BigInt64Array.from({ length: rows }, (_, i) => BigInt(i)),
        text: Array.from({ length: rows }, (_, i) => `row ${i} ${'x'.repeat(i % 40)}`),
    });
    const w = new arrow.RecordBatchStreamWriter();
    w.reset(undefined, table.schema);
    for (let at = 0; at < rows; at += perBatch) for (const b of table.slice(at, at + perBatch).batches) w.write(b);
    w.finish();
    return Buffer.from(w.toUint8Array(true));
}

const zstd = createRequire(import.meta.url)('zstd-napi/binding');

function zstdFlushedEvery(plain, step) {
    const c = new zstd.CCtx();
    const out = Buffer.allocUnsafe(1 << 17);
    const parts = [];
    for (let at = 0; at < plain.length; at += step) {
        const last = at + step >= plain.length;
        let src = plain.subarray(at, at + step);
        for (;;) {
            const [left, wrote, read] = c.compressStream2(out, src, last ? zstd.EndDirective.end : zstd.EndDirective.flush);
            parts.push(Buffer.from(out.subarray(0, wrote)));
            src = src.subarray(read);
            if (src.length === 0 && left === 0) break;
        }
    }
    return Buffer.concat(parts);
}

const encode = { '': (p) => p, gzip: (p) => zlib.gzipSync(p), zstd: (p) => zstdFlushedEvery(p, 7) };
const scratch = Buffer.allocUnsafe(1 << 20);
const failures = [];

async function feed(label, rows, encoding, pieces) {
    const b = new StreamedBody(encoding, scratch);
    for (const p of pieces) b.push(p);
    try {
        const got = await b.end();
        if (got.rows !== rows) failures.push(`${label}: ${got.rows} rows of ${rows}`);
    } catch (e) {
        failures.push(`${label}: ${e.message}`);
    }
}

let seed = 7;
const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };

const smallPlain = stream(40, 15), largePlain = stream(60000, 7000);
for (const encoding of Object.keys(encode)) {
    const small = encode[encoding](smallPlain);
    for (let cut = 1; cut < small.length; cut++) {
        await feed(`${encoding} small cut at ${cut}`, 40, encoding, [small.subarray(0, cut), small.subarray(cut)]);
    }
    const large = encode[encoding](largePlain);
    for (let round = 0; round < 8; round++) {
        const pieces = [];
        for (let at = 0; at < large.length;) {
            const n = 1 + random(40000);
            pieces.push(large.subarray(at, at + n));
            at += n;
        }
        await feed(`${encoding} large round ${round}`, 60000, encoding, pieces);
    }
    // Two bodies taken in piece by piece in turn.
    const a = new StreamedBody(encoding, scratch), b = new StreamedBody(encoding, scratch);
    for (let at = 0; at < small.length; at += 5) {
        a.push(small.subarray(at, at + 5));
        b.push(small.subarray(at, at + 5));
    }
    for (const [name, body] of [['a', a], ['b', b]]) {
        try {
            if ((await body.end()).rows !== 40) failures.push(`${encoding} interleaved ${name}: rows`);
        } catch (e) {
            failures.push(`${encoding} interleaved ${name}: ${e.message}`);
        }
    }
}
process.stdout.write(JSON.stringify(failures.slice(0, 10)));
"""


def test_a_body_is_checked_alike_wherever_its_pieces_are_cut():
    out = subprocess.run(["node", "--input-type=module", "-e", CUT_BODIES], cwd=SERVICES,
                         check=True, capture_output=True, text=True).stdout
    assert json.loads(out) == []
