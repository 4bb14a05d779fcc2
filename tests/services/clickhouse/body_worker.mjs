// Decompression worker of the ClickHouse stand-in: one insert body a message. Answers the
// decompressed bytes, or with count only their size and row count (discard mode), with the
// milliseconds it took; or the ClickHouse error the body deserves.
import { parentPort, workerData } from 'node:worker_threads';
import { init as zstdInit } from '@bokuweb/zstd-wasm';
import { ChError, decodeBody, transferable } from './body.mjs';

// Messages wait in the port meanwhile.
await zstdInit();
const { readArrow } = workerData.count ? await import('./arrow_stream.mjs') : {};

parentPort.on('message', ({ id, raw, encoding, count }) => {
    try {
        const t0 = performance.now();
        const body = decodeBody(Buffer.from(raw.buffer, raw.byteOffset, raw.byteLength), encoding);
        if (count) {
            const rows = readArrow(body).numRows;
            parentPort.postMessage({ id, bytes: body.length, rows, ms: performance.now() - t0 });
        } else {
            const out = transferable(body);
            parentPort.postMessage({ id, body: out, ms: performance.now() - t0 }, [out.buffer]);
        }
    } catch (e) {
        if (!(e instanceof ChError)) throw e;
        parentPort.postMessage({ id, error: { code: e.code, name: e.chName, message: e.message, status: e.status } });
    }
});
