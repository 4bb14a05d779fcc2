// Discard-mode worker of the ClickHouse stand-in: takes in the pieces of insert bodies as they
// arrive ({id, encoding, keep} starts one, {id, chunk} feeds it, {id, end} or {id, drop} ends it)
// and answers at the end with its size, row count and the milliseconds spent on it, or the
// ClickHouse error the body deserves. A body started with `keep` is also decoded whole with
// apache-arrow after its answer, off the answer's path: {sample: {rows, error}}. The bytes it has
// checked are added up in workerData.checked[workerData.slot] as they are checked.
import { parentPort, workerData } from 'node:worker_threads';
import { ChError, StreamedBody } from './body.mjs';

const scratch = Buffer.allocUnsafe(1 << 20);
const bodies = new Map();
const { checked, slot } = workerData;
const onChecked = (n) => Atomics.add(checked, slot, BigInt(n));

parentPort.on('message', (m) => {
    if (m.encoding !== undefined) {
        bodies.set(m.id, { body: new StreamedBody(m.encoding, scratch, m.keep, onChecked), ms: 0 });
        return;
    }
    const b = bodies.get(m.id);
    if (!b) return;
    if (m.chunk) {
        const t0 = performance.now();
        b.body.push(Buffer.from(m.chunk));
        b.ms += performance.now() - t0;
        return;
    }
    bodies.delete(m.id);
    if (m.end) finish(m.id, b);
});

async function finish(id, { body, ms }) {
    const t0 = performance.now();
    let ok = false;
    try {
        const { bytes, rows } = await body.end();
        parentPort.postMessage({ id, bytes, rows, ms: ms + performance.now() - t0 });
        ok = true;
    } catch (e) {
        if (!(e instanceof ChError)) throw e;
        parentPort.postMessage({ id, error: { code: e.code, name: e.chName, message: e.message, status: e.status } });
    }
    if (!ok || !body.kept) return;
    const expected = body.check.rows;
    let sample;
    try {
        const rows = body.decodeKept();
        sample = rows === expected ? { rows } : { rows, error: `decoded ${rows} rows, counted ${expected}` };
    } catch (e) {
        sample = { rows: 0, error: e.message };
    }
    parentPort.postMessage({ sample });
}
