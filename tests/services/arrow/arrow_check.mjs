// Independent decoder/encoder for the Arrow IPC tests: decodes streams with apache-arrow and prints
// every value in a canonical JSON form, and writes streams that the C++ reader must decode.
//
//   node arrow_check.mjs read <file>     print the stream at <file> as canonical JSON
//   node arrow_check.mjs write <file>    write a stream of every supported type to <file>,
//                                        then print it (as read back by apache-arrow)
//   node arrow_check.mjs write-wide <file>   the same for the read-only types (Time, Date64,
//                                            Decimal256, LargeUtf8, FixedSizeBinary)
//   node arrow_check.mjs write-list <file>   a stream with a List<Int32> column (unsupported)
//   node arrow_check.mjs write-dict <file>   a stream with a dictionary-encoded column
//
// Canonical form: {"schema":{"fields":[{name,type,nullable,metadata}],"metadata":{}},
//                  "batches":[{"rows":n,"columns":[[v,...],...]}]}
// Values: null; Boolean true/false; 8..32-bit integers and Date32 as numbers; 64-bit integers,
// timestamps and decimal mantissas as decimal strings; floats as numbers ("NaN", "Infinity",
// "-Infinity" as strings); Utf8 as strings; Binary as lower-case hex.
import { readFileSync, writeFileSync } from 'node:fs';
import * as A from 'apache-arrow';

const UNITS = ['s', 'ms', 'us', 'ns'];

function typeName(t) {
  switch (t.typeId) {
    case A.Type.Bool: return 'Boolean';
    case A.Type.Int: return `${t.isSigned ? 'Int' : 'UInt'}${t.bitWidth}`;
    case A.Type.Float: return t.precision === A.Precision.SINGLE ? 'Float32'
      : t.precision === A.Precision.DOUBLE ? 'Float64' : 'Float16';
    case A.Type.Utf8: return 'Utf8';
    case A.Type.Binary: return 'Binary';
    case A.Type.LargeUtf8: return 'LargeUtf8';
    case A.Type.LargeBinary: return 'LargeBinary';
    case A.Type.Date: return t.unit === A.DateUnit.DAY ? 'Date32' : 'Date64';
    case A.Type.Timestamp: return `Timestamp(${UNITS[t.unit]}, ${t.timezone ?? 'none'})`;
    case A.Type.Decimal: return `Decimal${t.bitWidth}(${t.precision}, ${t.scale})`;
    case A.Type.Time: return `Time${t.bitWidth}(${UNITS[t.unit]})`;
    case A.Type.FixedSizeBinary: return `FixedSizeBinary(${t.byteWidth})`;
    default: return `unsupported:${A.Type[t.typeId]}`;
  }
}

function bit(bytes, i) { return (bytes[i >> 3] >> (i & 7)) & 1; }

function decimalString(words, at, count) {
  let v = 0n;
  for (let k = count - 1; k >= 0; --k) v = (v << 32n) | BigInt(words[at + k]);
  const bits = BigInt(count * 32);
  if (v >> (bits - 1n)) v -= 1n << bits;  // two's complement
  return v.toString();
}

function hex(bytes) { return Buffer.from(bytes).toString('hex'); }

const utf8 = new TextDecoder('utf-8', { fatal: true });

function columnValues(vec) {
  const out = [];
  for (const d of vec.data) {
    const t = d.type;
    for (let i = 0; i < d.length; ++i) {
      const j = d.offset + i;
      if (d.nullCount > 0 && d.nullBitmap && d.nullBitmap.length > 0 && !bit(d.nullBitmap, j)) {
        out.push(null);
        continue;
      }
      switch (t.typeId) {
        case A.Type.Bool: out.push(bit(d.values, j) === 1); break;
        case A.Type.Int:
          out.push(t.bitWidth === 64 ? d.values[j].toString() : d.values[j]);
          break;
        case A.Type.Float: {
          const x = d.values[j];
          out.push(Number.isFinite(x) ? x : String(x));
          break;
        }
        case A.Type.Utf8: case A.Type.LargeUtf8:
          out.push(utf8.decode(d.values.subarray(Number(d.valueOffsets[j]), Number(d.valueOffsets[j + 1]))));
          break;
        case A.Type.Binary: case A.Type.LargeBinary:
          out.push(hex(d.values.subarray(Number(d.valueOffsets[j]), Number(d.valueOffsets[j + 1]))));
          break;
        case A.Type.Date:
          out.push(t.unit === A.DateUnit.DAY ? d.values[j] : d.values[j].toString());
          break;
        case A.Type.Timestamp: out.push(d.values[j].toString()); break;
        case A.Type.Time: out.push(t.bitWidth === 64 ? d.values[j].toString() : d.values[j]); break;
        case A.Type.FixedSizeBinary:
          out.push(hex(d.values.subarray(j * t.byteWidth, (j + 1) * t.byteWidth)));
          break;
        case A.Type.Decimal: {
          const words = t.bitWidth / 32;
          out.push(decimalString(d.values, j * words, words));
          break;
        }
        default: throw new Error(`no canonical form for ${t}`);
      }
    }
  }
  return out;
}

function metadataObject(m) {
  const o = {};
  for (const [k, v] of m ?? []) o[k] = v;
  return o;
}

function describe(bytes) {
  const reader = A.RecordBatchReader.from(bytes);
  reader.open();
  const schema = reader.schema;
  if (!schema) throw new Error('stream has no schema');
  const batches = [];
  for (const batch of reader) {
    batches.push({
      rows: batch.numRows,
      columns: batch.schema.fields.map((_, i) => columnValues(batch.getChildAt(i))),
    });
  }
  return {
    schema: {
      fields: schema.fields.map((f) => ({
        name: f.name, type: typeName(f.type), nullable: f.nullable, metadata: metadataObject(f.metadata),
      })),
      metadata: metadataObject(schema.metadata),
    },
    batches,
  };
}

// ---- writing

function validity(values) {
  const bytes = new Uint8Array(Math.ceil(values.length / 8));
  let nulls = 0;
  values.forEach((v, i) => { if (v === null) ++nulls; else bytes[i >> 3] |= 1 << (i & 7); });
  return { nullBitmap: nulls ? bytes : undefined, nullCount: nulls };
}

function column(type, values) {
  const { nullBitmap, nullCount } = validity(values);
  const n = values.length;
  const common = { type, length: n, nullCount, nullBitmap };
  switch (type.typeId) {
    case A.Type.Bool: {
      const bits = new Uint8Array(Math.ceil(n / 8));
      values.forEach((v, i) => { if (v) bits[i >> 3] |= 1 << (i & 7); });
      return A.makeData({ ...common, data: bits });
    }
    case A.Type.Utf8: case A.Type.Binary: case A.Type.LargeUtf8: {
      const large = type.typeId === A.Type.LargeUtf8;
      const parts = values.map((v) => (v === null ? new Uint8Array(0)
        : typeof v === 'string' ? new TextEncoder().encode(v) : Uint8Array.from(v)));
      const ends = [0];
      parts.forEach((p) => ends.push(ends[ends.length - 1] + p.length));
      const offsets = large ? BigInt64Array.from(ends.map(BigInt)) : Int32Array.from(ends);
      const data = new Uint8Array(ends[n]);
      parts.forEach((p, i) => data.set(p, ends[i]));
      return A.makeData({ ...common, valueOffsets: offsets, data });
    }
    case A.Type.FixedSizeBinary: {
      const data = new Uint8Array(n * type.byteWidth);
      values.forEach((v, i) => { if (v !== null) data.set(v, i * type.byteWidth); });
      return A.makeData({ ...common, data });
    }
    case A.Type.Decimal: {
      const per = type.bitWidth / 32;
      const words = new Uint32Array(n * per);
      values.forEach((v, i) => {
        let x = BigInt.asUintN(type.bitWidth, BigInt(v ?? 0));
        for (let k = 0; k < per; ++k) { words[i * per + k] = Number(x & 0xffffffffn); x >>= 32n; }
      });
      return A.makeData({ ...common, data: words });
    }
    default: {
      const Ctor = type.ArrayType;
      const big = Ctor === BigInt64Array || Ctor === BigUint64Array;
      const data = new Ctor(n);
      values.forEach((v, i) => { data[i] = big ? BigInt(v ?? 0) : (v ?? 0); });
      return A.makeData({ ...common, data });
    }
  }
}

function batch(schema, columns) {
  const length = columns.length ? columns[0].length : 0;
  const struct = A.makeData({ type: new A.Struct(schema.fields), length, nullCount: 0, children: columns });
  return new A.RecordBatch(schema, struct);
}

function writeStream(defs, schemaMetadata, batches) {
  const fields = defs.map(([name, type, nullable], i) =>
    new A.Field(name, type, nullable, i === 0 ? new Map([['origin', 'node']]) : null));
  const schema = new A.Schema(fields, schemaMetadata);
  const writer = new A.RecordBatchStreamWriter();
  for (const pick of batches) writer.write(batch(schema, defs.map(([, type, , values]) => column(type, pick(values)))));
  writer.finish();
  return writer.toUint8Array(true);
}

// Types that only foreign streams carry (BigQuery Storage Read: TIME, BIGNUMERIC, ...).
function wideStream() {
  const big = '9'.repeat(76);
  const defs = [
    ['t64', new A.TimeMicrosecond(), true, ['0', '86399999999', null]],
    ['t32', new A.TimeMillisecond(), true, [0, null, 86399999]],
    ['d64', new A.DateMillisecond(), true, ['-86400000', '0', null]],
    ['big', new A.Decimal(38, 76, 256), true, [big, '-' + big, null]],
    ['lu', new A.LargeUtf8(), false, ['large', '', 'ü']],
    ['fsb', new A.FixedSizeBinary(4), true, [[1, 2, 3, 4], null, [255, 0, 255, 0]]],
  ];
  return writeStream(defs, null, [(v) => v]);
}

function sampleStream() {
  const defs = [
    ['b', new A.Bool(), true, [true, false, null, true]],
    ['i8', new A.Int8(), true, [-128, 127, null, 0]],
    ['i16', new A.Int16(), false, [-32768, 32767, 1, 0]],
    ['i32', new A.Int32(), true, [-2147483648, 2147483647, null, 7]],
    ['i64', new A.Int64(), true, ['-9223372036854775808', '9223372036854775807', null, '42']],
    ['u8', new A.Uint8(), true, [255, 0, null, 1]],
    ['u16', new A.Uint16(), true, [65535, 0, 1, null]],
    ['u32', new A.Uint32(), true, [4294967295, 0, null, 3]],
    ['u64', new A.Uint64(), true, ['18446744073709551615', '0', null, '5']],
    ['f32', new A.Float32(), true, [1.5, -0.25, null, Infinity]],
    ['f64', new A.Float64(), true, [0.1, -1e300, NaN, null]],
    ['s', new A.Utf8(), true, ['héllo', '', null, 'a"b\\c\n']],
    ['bin', new A.Binary(), true, [[0, 255, 16], [], null, [1]]],
    ['d', new A.DateDay(), true, [0, -25567, 120529, null]],
    ['ts', new A.TimestampMicrosecond(), true, ['-2208988800000000', '0', null, '1700000000123456']],
    ['tsz', new A.TimestampMicrosecond('UTC'), true, ['1', null, '-1', '253402300799999999']],
    ['dec', new A.Decimal(2, 10, 128), true, ['12345', '-12345', null, '-1']],
    ['dec38', new A.Decimal(0, 38, 128), false,
      ['99999999999999999999999999999999999999', '-99999999999999999999999999999999999999', '0', '1']],
  ];
  const fields = defs.map(([name, type, nullable], i) =>
    new A.Field(name, type, nullable, i === 0 ? new Map([['origin', 'node']]) : null));
  const schema = new A.Schema(fields, new Map([['writer', 'apache-arrow'], ['k', 'v']]));
  const full = batch(schema, defs.map(([, type, , values]) => column(type, values)));
  const empty = batch(schema, defs.map(([, type]) => column(type, [])));
  const tail = batch(schema, defs.map(([, type, , values]) => column(type, values.slice(1, 2))));
  const writer = new A.RecordBatchStreamWriter();
  writer.write(full);
  writer.write(empty);
  writer.write(tail);
  writer.finish();
  return writer.toUint8Array(true);
}

const [mode, file] = process.argv.slice(2);
if (mode === 'read') {
  process.stdout.write(JSON.stringify(describe(readFileSync(file))) + '\n');
} else if (mode === 'write') {
  const bytes = sampleStream();
  writeFileSync(file, bytes);
  process.stdout.write(JSON.stringify(describe(bytes)) + '\n');
} else if (mode === 'write-wide') {
  const bytes = wideStream();
  writeFileSync(file, bytes);
  process.stdout.write(JSON.stringify(describe(bytes)) + '\n');
} else if (mode === 'write-list') {
  const vec = A.vectorFromArray([[1, 2], [3]], new A.List(new A.Field('item', new A.Int32(), true)));
  writeFileSync(file, A.tableToIPC(new A.Table({ l: vec }), 'stream'));
} else if (mode === 'write-dict') {
  const vec = A.vectorFromArray(['a', 'b', 'a'], new A.Dictionary(new A.Utf8(), new A.Int32()));
  writeFileSync(file, A.tableToIPC(new A.Table({ d: vec }), 'stream'));
} else {
  process.stderr.write('usage: arrow_check.mjs read|write|write-wide|write-list|write-dict <file>\n');
  process.exit(2);
}
