// Reads a Parquet file with hyparquet (an independent reader) and prints what it holds as JSON:
// the footer facts tests check, the embedded Arrow schema decoded by apache-arrow, and every row
// with values in an exact, JSON-safe form.
//
//   node parquet_check.mjs FILE [--pick I,J,...]   (FILE "-" reads standard input)
//
// --pick reports only those rows (by index), plus row_count: large files stay cheap to check.
//
// Exact forms: 64-bit integers and timestamps as decimal strings of their raw stored value,
// dates as day numbers, decimals as exact decimal text, binary as "hex:..", NaN/±Infinity/-0 as
// strings, nulls as null.
import { readFileSync } from 'node:fs'
import { parquetMetadata, parquetReadObjects } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'
import * as arrow from 'apache-arrow'

const path = process.argv[2]
const pickAt = process.argv.indexOf('--pick')
const pick = pickAt > 0 ? process.argv[pickAt + 1].split(',').map(Number) : null
const bytes = path === '-' ? readFileSync(0) : readFileSync(path)
const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)

if (bytes.subarray(0, 4).toString() !== 'PAR1') throw new Error('file does not start with PAR1')
const meta = parquetMetadata(buf)
const leaves = meta.schema.slice(1)

// Decimals are read as their raw bytes and turned into exact text here.
const decimals = new Map()
const logical = leaves.map((e) => e.logical_type)
for (const e of leaves) {
  if (e.converted_type === 'DECIMAL') {
    decimals.set(e.name, e.scale ?? 0)
    e.converted_type = undefined
    e.logical_type = undefined
  }
}

function decimalText(b, scale) {
  let v = 0n
  for (const x of b) v = v * 256n + BigInt(x)
  if (b.length && b[0] & 0x80) v -= 1n << BigInt(b.length * 8)
  const neg = v < 0n
  let digits = (neg ? -v : v).toString()
  if (scale > 0) {
    digits = digits.padStart(scale + 1, '0')
    digits = digits.slice(0, -scale) + '.' + digits.slice(-scale)
  }
  return (neg ? '-' : '') + digits
}

function exact(v) {
  if (v === null || v === undefined) return null
  if (typeof v === 'bigint') return v.toString()
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return 'NaN'
    if (v === Infinity) return 'Infinity'
    if (v === -Infinity) return '-Infinity'
    if (Object.is(v, -0)) return '-0'
    return v
  }
  if (v instanceof Uint8Array) return 'hex:' + Buffer.from(v).toString('hex')
  return v
}

const raw = (x) => (x === null || x === undefined ? null : String(x))
const parsers = {
  timestampFromMilliseconds: raw,
  timestampFromMicroseconds: raw,
  timestampFromNanoseconds: raw,
  dateFromDays: (d) => d,
}

const objects = await parquetReadObjects({ file: buf, metadata: meta, compressors, parsers, utf8: false })
const chosen = pick ? pick.map((i) => objects[i]) : objects
const rows = chosen.map((o) =>
  leaves.map((e) => {
    const v = o[e.name]
    if (decimals.has(e.name) && v instanceof Uint8Array) return decimalText(v, decimals.get(e.name))
    if (v instanceof Uint8Array && (e.converted_type === 'UTF8' || e.logical_type?.type === 'STRING')) {
      return new TextDecoder('utf-8', { fatal: true }).decode(v)
    }
    return exact(v)
  }),
)

const kv = Object.fromEntries((meta.key_value_metadata ?? []).map((x) => [x.key, x.value]))
let arrowSchema = null
if (kv['ARROW:schema']) {
  const msg = Buffer.from(kv['ARROW:schema'], 'base64')
  const eos = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])
  const table = arrow.tableFromIPC(Buffer.concat([msg, eos]))
  arrowSchema = table.schema.fields.map((f) => ({ name: f.name, type: String(f.type), nullable: f.nullable }))
}

const out = {
  version: meta.version,
  num_rows: Number(meta.num_rows),
  created_by: meta.created_by,
  kv_keys: Object.keys(kv),
  arrow_schema: arrowSchema,
  columns: leaves.map((e, i) => ({
    name: e.name,
    type: e.type,
    type_length: e.type_length ?? null,
    repetition: e.repetition_type,
    converted_type: e.converted_type ?? (decimals.has(e.name) ? 'DECIMAL' : null),
    logical_type: logical[i] ? JSON.parse(JSON.stringify(logical[i], (k, x) => (typeof x === 'bigint' ? x.toString() : x))) : null,
    codecs: [...new Set(meta.row_groups.map((rg) => rg.columns[i].meta_data.codec))],
    null_count: meta.row_groups.reduce((n, rg) => n + Number(rg.columns[i].meta_data.statistics?.null_count ?? 0), 0),
    stats: meta.row_groups.map((rg) => {
      const s = rg.columns[i].meta_data.statistics
      return s ? { min: exact(s.min_value), max: exact(s.max_value) } : null
    }),
  })),
  row_groups: meta.row_groups.map((rg) => Number(rg.num_rows)),
  row_count: objects.length,
  rows,
}
process.stdout.write(JSON.stringify(out) + '\n')
