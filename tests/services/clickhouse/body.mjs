// Insert bodies of the ClickHouse stand-in: decompression and Arrow decoding, shared by the
// server and its discard-mode workers.
import { createRequire } from 'node:module';
import zlib from 'node:zlib';
import * as arrow from 'apache-arrow';

// zstd-napi's low-level binding: a native streaming decompression context per body.
const require = createRequire(import.meta.url);
const zstd = require('zstd-napi/binding');

export class ChError extends Error {
    constructor(code, name, message, status) {
        super(message);
        this.code = code;
        this.chName = name;
        this.status = status;
    }
}
export const chErr = (code, name, message, status = 500) => new ChError(code, name, message, status);

const cannotDecompress = (encoding, e) =>
    chErr(271, 'CANNOT_DECOMPRESS', `Cannot decompress ${encoding} body: ${e.message}`, 400);
const unknownEncoding = (encoding) =>
    chErr(86, 'UNKNOWN_COMPRESSION_METHOD', `Unknown Content-Encoding ${encoding}`, 400);
const cannotRead = (message) => chErr(33, 'CANNOT_READ_ALL_DATA', message, 400);

// Decompressed output is taken from zstd this much at a time.
const ZSTD_OUT = 1 << 20;

// zstd frames fed piece by piece; `out` is a scratch buffer, each piece handed to `emit` is
// valid only during that call.
class ZstdStream {
    constructor(out) {
        this.dctx = new zstd.DCtx();
        this.out = out;
        this.inFrame = false;
    }

    push(chunk, emit) {
        let src = chunk;
        for (;;) {
            const [ret, produced, consumed] = this.dctx.decompressStream(this.out, src);
            if (produced > 0) emit(this.out.subarray(0, produced));
            src = src.subarray(consumed);
            this.inFrame = ret !== 0;
            if (src.length === 0 && produced < this.out.length) return;
        }
    }

    end() {
        if (this.inFrame) throw new Error('the body ends inside a zstd frame');
    }
}

// The body without its Content-Encoding.
export function decodeBody(raw, encoding) {
    if (!encoding) return raw;
    try {
        if (encoding === 'gzip') return zlib.gunzipSync(raw);
        if (encoding === 'zstd') {
            const parts = [];
            const z = new ZstdStream(Buffer.allocUnsafe(ZSTD_OUT));
            z.push(raw, (b) => parts.push(Buffer.from(b)));
            z.end();
            return Buffer.concat(parts);
        }
    } catch (e) {
        throw cannotDecompress(encoding, e);
    }
    throw unknownEncoding(encoding);
}

// The decoded Arrow table of an insert body.
export function readArrow(body) {
    const eos = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);
    if (body.length < 8 || !body.subarray(body.length - 8).equals(eos)) {
        throw cannotRead('Arrow stream does not end with the end-of-stream marker');
    }
    let table;
    try {
        table = arrow.tableFromIPC(body);
    } catch (e) {
        throw cannotRead(`Error while reading Arrow data: ${e.message}`);
    }
    if (!table.schema) throw cannotRead('Arrow stream without schema');
    return table;
}

// The framing of an Arrow IPC stream checked as its bytes come: a schema message first, every
// message's metadata decoded (apache-arrow), record batch buffers inside their bodies, rows
// counted, and the end-of-stream marker last. Bodies are skipped, not decoded.
class ArrowStreamCheck {
    constructor() {
        this.rows = 0;
        this.bytes = 0;
        this.messages = 0;
        this.eos = false;
        this.want = 'prefix'; // prefix | length | metadata | body
        this.need = 4; // bytes still wanted for the current item
        this.held = []; // the current item's pieces (prefix, length, metadata)
        this.heldLen = 0;
    }

    feed(bytes) {
        this.bytes += bytes.length;
        let at = 0;
        while (at < bytes.length) {
            if (this.eos) throw cannotRead('Error while reading Arrow data: bytes after the end-of-stream marker');
            const take = Math.min(this.need, bytes.length - at);
            if (this.want !== 'body') {
                // A copy: a decompressor hands out views of one scratch buffer, which its next
                // piece (of this body or another) overwrites while an item is still incomplete.
                this.held.push(Buffer.from(bytes.subarray(at, at + take)));
                this.heldLen += take;
            }
            at += take;
            this.need -= take;
            if (this.need === 0) this.itemDone();
        }
    }

    heldBytes() {
        const b = this.held.length === 1 ? this.held[0] : Buffer.concat(this.held, this.heldLen);
        this.held = [];
        this.heldLen = 0;
        return b;
    }

    itemDone() {
        if (this.want === 'body') return this.expect('prefix', 4);
        const b = this.heldBytes();
        const word = b.readInt32LE(0);
        if (this.want === 'prefix' && word !== -1) return this.metadataLength(word); // legacy framing
        if (this.want === 'prefix') return this.expect('length', 4);
        if (this.want === 'length') return this.metadataLength(word);
        this.message(b);
    }

    metadataLength(n) {
        if (n === 0) {
            this.eos = true;
            return this.expect('prefix', 0);
        }
        if (n < 0) throw cannotRead(`Error while reading Arrow data: metadata length ${n}`);
        this.expect('metadata', n);
    }

    message(metadata) {
        let m;
        try {
            m = arrow.Message.decode(metadata);
        } catch (e) {
            throw cannotRead(`Error while reading Arrow data: ${e.message}`);
        }
        const first = this.messages++ === 0;
        const type = m.headerType;
        if (first !== (type === arrow.MessageHeader.Schema)) {
            throw cannotRead(first ? 'Arrow stream without schema' : 'Error while reading Arrow data: a second schema message');
        }
        const bodyLength = Number(m.bodyLength);
        if (type === arrow.MessageHeader.RecordBatch || type === arrow.MessageHeader.DictionaryBatch) {
            const h = m.header();
            const data = type === arrow.MessageHeader.RecordBatch ? h : h.data;
            for (const r of data.buffers) {
                if (r.offset < 0 || r.length < 0 || r.offset + r.length > bodyLength) {
                    throw cannotRead('Error while reading Arrow data: a buffer reaches past its message body');
                }
            }
            if (type === arrow.MessageHeader.RecordBatch) this.rows += Number(h.length);
        } else if (type !== arrow.MessageHeader.Schema) {
            throw cannotRead(`Error while reading Arrow data: unexpected message type ${type}`);
        }
        if (bodyLength > 0) this.expect('body', bodyLength);
        else this.expect('prefix', 4);
    }

    expect(what, n) {
        this.want = what;
        this.need = n;
    }

    end() {
        if (this.messages === 0) throw cannotRead('Arrow stream without schema');
        if (!this.eos) throw cannotRead('Arrow stream does not end with the end-of-stream marker');
    }
}

// One insert body taken in piece by piece: decompressed and its Arrow stream checked as the
// pieces come, so that its answer is ready right after its last byte. `keep` keeps the
// decompressed bytes for a full decode afterwards; `onChecked` is told the size of each piece of
// them once it is checked. The first error is kept and later pieces are ignored; end() throws it.
export class StreamedBody {
    constructor(encoding, scratch, keep = false, onChecked = () => {}) {
        this.encoding = encoding;
        this.check = new ArrowStreamCheck();
        this.kept = keep ? [] : null;
        this.error = null;
        this.pending = Promise.resolve();
        const emit = (b) => {
            if (this.kept) this.kept.push(Buffer.from(b));
            this.check.feed(b);
            onChecked(b.length);
        };
        this.emit = emit;
        if (!encoding) {
            this.inflate = { push: (c) => emit(c), end: () => {} };
        } else if (encoding === 'zstd') {
            this.inflate = new ZstdStream(scratch);
        } else if (encoding === 'gzip') {
            // zlib inflates on libuv's threads; its output is checked in order as it comes.
            const g = zlib.createGunzip();
            g.on('data', (b) => this.guard(() => emit(b)));
            this.gunzip = new Promise((resolve, reject) => {
                g.on('end', resolve);
                g.on('error', (e) => reject(cannotDecompress(encoding, e)));
            });
            this.gunzip.catch((e) => this.fail(e));
            this.inflate = { push: (c) => g.write(c), end: () => g.end() };
        } else {
            this.error = unknownEncoding(encoding);
        }
    }

    fail(e) {
        if (!this.error) this.error = e instanceof ChError ? e : cannotDecompress(this.encoding, e);
    }

    guard(f) {
        if (this.error) return;
        try {
            f();
        } catch (e) {
            this.fail(e);
        }
    }

    push(chunk) {
        this.guard(() => this.inflate.push(chunk, this.emit));
    }

    // {bytes, rows} of the whole body, or its ClickHouse error.
    async end() {
        this.guard(() => this.inflate.end());
        if (this.gunzip && !this.error) await this.gunzip.catch(() => {});
        this.guard(() => this.check.end());
        if (this.error) throw this.error;
        return { bytes: this.check.bytes, rows: this.check.rows };
    }

    // The kept bytes decoded as a whole: its row count, or an error.
    decodeKept() {
        return readArrow(Buffer.concat(this.kept)).numRows;
    }
}
