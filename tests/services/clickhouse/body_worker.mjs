// Discard-mode worker of the ClickHouse stand-in: one insert body a message, decompressed and
// decoded; answers its size, row count and the milliseconds it took, or the ClickHouse error the
// body deserves.
import { parentPort } from 'node:worker_threads';
import { ChError, decodeBody, readArrow, zstdReady } from './body.mjs';

// Messages wait in the port meanwhile.
await zstdReady;

parentPort.on('message', ({ id, raw, encoding }) => {
    try {
        const t0 = performance.now();
        const body = decodeBody(Buffer.from(raw.buffer, raw.byteOffset, raw.byteLength), encoding);
        const rows = readArrow(body).numRows;
        parentPort.postMessage({ id, bytes: body.length, rows, ms: performance.now() - t0 });
    } catch (e) {
        if (!(e instanceof ChError)) throw e;
        parentPort.postMessage({ id, error: { code: e.code, name: e.chName, message: e.message, status: e.status } });
    }
});
