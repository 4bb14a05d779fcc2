// Insert bodies of the ClickHouse stand-in: decompression and Arrow decoding, shared by the
// server and its discard-mode workers.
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

// A view that can be handed over without a copy: pooled small buffers share their memory.
export function transferable(bytes) {
    return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : new Uint8Array(bytes);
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
