// Insert bodies of the ClickHouse stand-in: decompression, shared by the server and its
// decompression workers (which load nothing else unless they count rows: apache-arrow takes a
// while to load).
import zlib from 'node:zlib';
import { decompress as zstdDecompress } from '@bokuweb/zstd-wasm';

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

// The body without its Content-Encoding; zstd only where the wasm decoder is ready (workers).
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
