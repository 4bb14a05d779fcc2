// Discard-mode worker of the ClickHouse stand-in: one insert body a message (the first `len`
// bytes of `buf`), decompressed and decoded; answers its size, row count and the milliseconds it
// took, or the ClickHouse error the body deserves, and hands `buf` back for the next body.
import { parentPort } from 'node:worker_threads';
import { ChError, decodedRows, zstdReady } from './body.mjs';

// Messages wait in the port meanwhile.
await zstdReady;

parentPort.on('message', ({ id, buf, len, encoding }) => {
    let answer;
    try {
        const t0 = performance.now();
        const { bytes, rows } = decodedRows(Buffer.from(buf, 0, len), encoding);
        answer = { id, bytes, rows, ms: performance.now() - t0 };
    } catch (e) {
        if (!(e instanceof ChError)) throw e;
        answer = { id, error: { code: e.code, name: e.chName, message: e.message, status: e.status } };
    }
    parentPort.postMessage({ ...answer, buf }, [buf]);
});
