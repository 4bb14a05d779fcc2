// Insert bodies of the ClickHouse stand-in: decompression and Arrow decoding, shared by the
// server and its discard-mode workers.
import { createRequire } from 'node:module';
import path from 'node:path';
import zlib from 'node:zlib';
import * as arrow from 'apache-arrow';
import { decompress as zstdDecompress, init as zstdInit } from '@bokuweb/zstd-wasm';

// Decompressing zstd waits for this.
export const zstdReady = zstdInit();

export class ChError extends Error {
    constructor(code, name, message, status) {
        super(message);
        this.code = code;
        this.chName = name;
        this.status = status;
    }
}
export const chErr = (code, name, message, status = 500) => new ChError(code, name, message, status);

// zstd's one-shot decoder needs room for the whole output, which a streamed frame does not
// announce: start at 16 times the input and double while zstd answers "destination too small".
const ZSTD_DST_TOO_SMALL = /code -70$/;

function unzstd(raw) {
    for (let room = Math.max(1 << 20, raw.length * 16); ; room *= 2) {
        try {
            return zstdDecompress(raw, { defaultHeapSize: room });
        } catch (e) {
            if (!ZSTD_DST_TOO_SMALL.test(e.message) || room >= 2 ** 31) throw e;
        }
    }
}

// The body without its Content-Encoding.
export function decodeBody(raw, encoding) {
    try {
        if (!encoding) return raw;
        if (encoding === 'gzip') return zlib.gunzipSync(raw);
        if (encoding === 'zstd') {
            const out = unzstd(raw);
            return Buffer.from(out.buffer, out.byteOffset, out.byteLength);
        }
    } catch (e) {
        throw chErr(271, 'CANNOT_DECOMPRESS', `Cannot decompress ${encoding} body: ${e.message}`, 400);
    }
    throw chErr(86, 'UNKNOWN_COMPRESSION_METHOD', `Unknown Content-Encoding ${encoding}`, 400);
}

// The decoder's own module (its memory and functions), so that discard mode can read a body where
// zstd wrote it: copying tens of megabytes out into a fresh buffer per insert cost more than the
// decompression itself on these machines (every fresh page faults).
const require = createRequire(import.meta.url);
const zstdModule = require(path.join(path.dirname(require.resolve('@bokuweb/zstd-wasm')), 'module.js')).Module;
const ZSTD_DST_TOO_SMALL_CODE = -70;

// `use` of the decompressed bytes of a zstd body, viewed in the decoder's memory (valid only
// during `use`).
function withUnzstd(raw, use) {
    const m = zstdModule;
    const alloc = (n) => {
        const at = m._malloc(n);
        if (!at) throw new Error(`no room for ${n} bytes`);
        return at;
    };
    const src = alloc(raw.length);
    try {
        m.HEAPU8.set(raw, src);
        for (let room = Math.max(1 << 20, raw.length * 16); ; room *= 2) {
            const dst = alloc(room);
            try {
                const n = m._ZSTD_decompress(dst, room, src, raw.length);
                if (!m._ZSTD_isError(n)) return use(Buffer.from(m.HEAPU8.buffer, dst, n));
                if (n !== ZSTD_DST_TOO_SMALL_CODE || room >= 2 ** 30) throw new Error(`zstd error code ${n}`);
            } finally {
                m._free(dst);
            }
        }
    } finally {
        m._free(src);
    }
}

// {bytes, rows} of an insert body decompressed and decoded, then dropped (discard mode).
export function decodedRows(raw, encoding) {
    const count = (body) => ({ bytes: body.length, rows: readArrow(body).numRows });
    if (encoding !== 'zstd') return count(decodeBody(raw, encoding));
    try {
        return withUnzstd(raw, count);
    } catch (e) {
        if (e instanceof ChError) throw e;
        throw chErr(271, 'CANNOT_DECOMPRESS', `Cannot decompress ${encoding} body: ${e.message}`, 400);
    }
}

// The decoded Arrow table of an insert body.
export function readArrow(body) {
    const eos = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);
    if (body.length < 8 || !body.subarray(body.length - 8).equals(eos)) {
        throw chErr(33, 'CANNOT_READ_ALL_DATA', 'Arrow stream does not end with the end-of-stream marker', 400);
    }
    let table;
    try {
        table = arrow.tableFromIPC(body);
    } catch (e) {
        throw chErr(33, 'CANNOT_READ_ALL_DATA', `Error while reading Arrow data: ${e.message}`, 400);
    }
    if (!table.schema) throw chErr(33, 'CANNOT_READ_ALL_DATA', 'Arrow stream without schema', 400);
    return table;
}
