// The Arrow IPC stream of an insert body, decoded with npm apache-arrow.
import * as arrow from 'apache-arrow';
import { chErr } from './body.mjs';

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
