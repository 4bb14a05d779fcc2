// Writes an Arrow IPC stream of one record batch, made with apache-arrow from a JSON description
// read on stdin, to stdout: the tests send it to the ClickHouse stand-in as an insert body of their
// own, to see what ClickHouse does with a given Arrow type and value.
//
//   echo '[{"name": "v", "type": "Int64", "values": ["3000000000", null]}]' | node make_stream.mjs
//
// Types: Int32, Int64 (values as decimal strings), Float64, Utf8, Date32 (days), Timestamp(us)
// (microseconds as decimal strings, no zone). Every column is nullable; null is NULL.
import * as A from 'apache-arrow';

const TYPES = {
    Int32: () => new A.Int32(),
    Int64: () => new A.Int64(),
    Float64: () => new A.Float64(),
    Utf8: () => new A.Utf8(),
    Date32: () => new A.DateDay(),
    'Timestamp(us)': () => new A.TimestampMicrosecond(),
};

const read = async () => {
    const chunks = [];
    for await (const c of process.stdin) chunks.push(c);
    return JSON.parse(Buffer.concat(chunks).toString('utf8'));
};

const columns = await read();
const vectors = {};
for (const c of columns) {
    const make = TYPES[c.type];
    if (!make) throw new Error(`make_stream: unknown type ${c.type}`);
    const type = make();
    const n = c.values.length;
    if (c.type === 'Utf8') {
        const builder = A.makeBuilder({ type, nullValues: [null] });
        for (const v of c.values) builder.append(v);
        vectors[c.name] = builder.finish().toVector();
        continue;
    }
    const wide = c.type === 'Int64' || c.type === 'Timestamp(us)';
    const data = wide ? new BigInt64Array(n) : c.type === 'Float64' ? new Float64Array(n) : new Int32Array(n);
    const nullBitmap = new Uint8Array(Math.ceil(n / 8));
    let nullCount = 0;
    c.values.forEach((v, i) => {
        if (v === null) {
            nullCount += 1;
            return;
        }
        nullBitmap[i >> 3] |= 1 << (i & 7);
        data[i] = wide ? BigInt(v) : v;
    });
    vectors[c.name] = A.makeVector(A.makeData({ type, length: n, nullCount, nullBitmap, data }));
}
process.stdout.write(A.tableToIPC(new A.Table(vectors), 'stream'));
