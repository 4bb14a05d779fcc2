// ClickHouse HTTP stand-in for the test suite and the benchmarks.
//
// It speaks the part of ClickHouse's HTTP interface that brindlepot uses, keeps tables in memory
// with the column types of their DDL, decodes every insert body with npm apache-arrow (gzip via
// node zlib, zstd via zstd-napi) and keeps it columnar until a dump asks for rows, and refuses
// every statement shape it does not know with HTTP 400 naming the statement, so that an engine
// change that alters SQL text shows up at once.
//
// CLI:
//   node tests/services/clickhouse/server.mjs [--port N] [--host H] [--user U] [--password P]
//                                             [--discard] [--watch-stdin]
//   Listens on H (default 127.0.0.1), port N (default 0 = a free port) and prints the port
//   number alone on the first line of stdout once listening. Requests must carry
//   X-ClickHouse-User = U (default "default") and X-ClickHouse-Key = P (default ""), else 516.
//   --discard: INSERT ... FORMAT ArrowStream bodies are decompressed and their Arrow stream
//   checked as they arrive (schema first, every message's metadata, rows counted, end-of-stream
//   marker last; one body in 16 is also decoded whole after its answer), then answered right
//   after their last byte, neither stored nor logged — for benchmarks; /__control/stats has the
//   counts.
//   Stops on SIGTERM/SIGINT, and with --watch-stdin also when its stdin closes (a parent that
//   holds the pipe and dies takes the stand-in along).
//
// Statements (exactly the shapes the engine sends; identifiers `quoted`, texts 'quoted'):
//   EXISTS TABLE `db`.`t`                                  -> "1\n" / "0\n"
//   CREATE TABLE IF NOT EXISTS `db`.`t`\n(\n    <col> <type>[ DEFAULT <expr>],...\n)\n
//       ENGINE = <engine>[\nPRIMARY KEY (...)][\nPARTITION BY <expr>]\nORDER BY (...)
//   CREATE TABLE `db`.`new` AS `db`.`src`
//   EXCHANGE TABLES `db`.`a` AND `db`.`b`
//   SELECT count() FROM `db`.`t`
//   DROP TABLE IF EXISTS `db`.`t`
//   SELECT name FROM system.columns WHERE database = '<db>' AND table = '<t>'
//   SELECT name, type FROM system.columns WHERE database = '<db>' AND table = '<t>'
//       ORDER BY position
//   ALTER TABLE `db`.`t` ADD COLUMN IF NOT EXISTS <col> <type>[ DEFAULT ''][, ADD COLUMN ...]
//   INSERT INTO `db`.`d` (<cols>) SELECT <cols> FROM `db`.`s`
//   SELECT last_watermark FROM `db`.`st` FINAL WHERE source_table = '..' AND dest_table = '..'
//       ORDER BY run_ts DESC LIMIT 1
//   SELECT chunk_cursor, chunk_upper, chunk_column FROM ... (same) ... LIMIT 1
//       FORMAT TabSeparated   (each of the three items may be '' instead)
//   INSERT INTO `db`.`st` (source_table, dest_table, last_watermark, rows, chunk_cursor,
//       chunk_upper[, chunk_column]) VALUES ('..', '..', '..', N, '..', '..'[, '..'])
//   INSERT INTO `db`.`t` FORMAT ArrowStream   (in the "query" parameter; the body is the
//       Arrow IPC stream, optionally Content-Encoding gzip or zstd; honours the
//       insert_deduplication_token parameter per table)
// Answers are TabSeparated with ClickHouse's escaping; errors are "Code: N. DB::Exception: ..."
// with a ClickHouse-like HTTP status (400 bad statement/data, 404 unknown table, 516 auth).
// Inserts are type-checked: an Arrow column must name a table column and its type must convert
// into the column's type; NULLs into a non-Nullable column are refused, and so are values outside
// a Date or DateTime column's range.
//
// Control API (no credentials; JSON answers):
//   GET  /__control/requests        every request so far: {id, method, path, params: [[k, v]..],
//                                   headers: {lower-case name: value}, statement, body_bytes
//                                   (bytes received, compressed if so), encoding, token, rows
//                                   (decoded insert rows), deduplicated, status, answer, fault}
//   GET  /__control/tables          [{database, name, columns: [{name, type}], engine, order_by,
//                                   primary_key, partition_by, rows: <count>}]
//   GET  /__control/table?database=D&name=T   one table with rows: [[v, ...]] in column order.
//                                   Values: Int64/UInt64/timestamps (microseconds) and decimals
//                                   as decimal strings, Date32 as days, binary as "\\x<hex>",
//                                   NaN/inf as "nan"/"inf"/"-inf", NULL as null
//   GET  /__control/stats           {requests, inserts, insert_bytes (as received), arrow_bytes
//                                   (decompressed), rows (decoded insert rows, deduplicated too),
//                                   decode_ms (decompressing; in discard mode checking too, on
//                                   worker threads), sampled, sample_errors (discard mode: bodies
//                                   decoded whole after their answer, and those that failed),
//                                   checked_bytes (discard mode: decompressed bytes checked so
//                                   far, those of bodies still arriving included)}
//   POST /__control/faults          one fault or an array, applied to the next matching
//                                   requests: {kind: "status"|"cut"|"slow", count: N (default 1),
//                                   match: substring of the statement (default: any), status,
//                                   body, apply: run the statement first (status faults),
//                                   early: act before reading the body (status/cut),
//                                   truncate: promise 16 more body bytes than sent, then
//                                   drop the connection (status), delay_ms (slow)}
//   POST /__control/reset           drops tables, requests, faults and stats
//   POST /__control/clear_requests  forgets the recorded requests only
import http from 'node:http';
import os from 'node:os';
import { Worker } from 'node:worker_threads';
import * as arrow from 'apache-arrow';
import { ChError, chErr, decodeBody, readArrow } from './body.mjs';

// ---------- command line ----------
const opts = { port: 0, host: '127.0.0.1', user: 'default', password: '', discard: false };
for (let i = 2; i < process.argv.length; i++) {
    const a = process.argv[i];
    const next = () => {
        if (i + 1 >= process.argv.length) throw new Error(`${a} needs a value`);
        return process.argv[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--host') opts.host = next();
    else if (a === '--user') opts.user = next();
    else if (a === '--password') opts.password = next();
    else if (a === '--discard') opts.discard = true;
    else if (a === '--watch-stdin') opts.watchStdin = true;
    else {
        console.error(`unknown option ${a}`);
        process.exit(2);
    }
}

// ---------- state ----------
let tables = new Map(); // "db\0name" -> table
let requestLog = [];
let faults = [];
const freshStats = () => ({
    requests: 0, inserts: 0, insert_bytes: 0, arrow_bytes: 0, rows: 0, decode_ms: 0, sampled: 0, sample_errors: 0,
});
let stats = freshStats();
let nextRequestId = 1;
let insertSeq = 0; // breaks run_ts ties in insertion order, as ReplacingMergeTree keeps the last

const tkey = (db, name) => `${db}\u0000${name}`;

const unknownTable = (db, t) =>
    chErr(60, 'UNKNOWN_TABLE', `Table ${db}.${t} does not exist`, 404);

// ---------- quoting ----------
const Q = '`(?:[^`\\\\]|\\\\[\\s\\S])*`';
const S = "'(?:[^'\\\\]|\\\\[\\s\\S]|'')*'";
const NAME = `(?:${Q}|[A-Za-z_][A-Za-z0-9_]*)`;
const QQ = `(${Q})\\.(${Q})`;

function unquoteIdent(text) {
    if (!text.startsWith('`')) return text;
    return text.slice(1, -1).replace(/\\([\s\S])/g, '$1');
}

function unquoteString(text) {
    const body = text.slice(1, -1);
    let out = '';
    for (let i = 0; i < body.length; i++) {
        const c = body[i];
        if (c === "'" && body[i + 1] === "'") {
            out += "'";
            i++;
        } else if (c === '\\' && i + 1 < body.length) {
            const n = body[++i];
            const map = { n: '\n', t: '\t', r: '\r', 0: '\0', b: '\b', f: '\f', a: '\x07', v: '\v' };
            if (n === 'x' && /^[0-9a-fA-F]{2}$/.test(body.slice(i + 1, i + 3))) {
                out += String.fromCharCode(parseInt(body.slice(i + 1, i + 3), 16));
                i += 2;
            } else out += n in map ? map[n] : n;
        } else out += c;
    }
    return out;
}

// TabSeparated output escaping.
function tsvEscape(text) {
    return text.replace(/[\\\t\n\r\0\b\f']/g, (c) =>
        ({ '\\': '\\\\', '\t': '\\t', '\n': '\\n', '\r': '\\r', '\0': '\\0', '\b': '\\b',
           '\f': '\\f', "'": "\\'" })[c]);
}

function splitTopLevel(text, sep) {
    const parts = [];
    let depth = 0, quote = null, start = 0;
    for (let i = 0; i < text.length; i++) {
        const c = text[i];
        if (quote) {
            if (c === '\\') i++;
            else if (c === quote) quote = null;
        } else if (c === "'" || c === '`') quote = c;
        else if (c === '(') depth++;
        else if (c === ')') depth--;
        else if (depth === 0 && text.startsWith(sep, i)) {
            parts.push(text.slice(start, i));
            i += sep.length - 1;
            start = i + 1;
        }
    }
    parts.push(text.slice(start));
    return parts;
}

// ---------- ClickHouse types ----------
const INT_RE = /^(U?)Int(8|16|32|64|128|256)$/;

function parseType(text) {
    const t = text.trim();
    let m;
    if ((m = /^Nullable\(([\s\S]*)\)$/.exec(t))) {
        const inner = parseType(m[1]);
        if (inner.nullable) throw chErr(43, 'ILLEGAL_TYPE_OF_ARGUMENT', `Nested type ${t} cannot be inside Nullable type`, 400);
        return { ...inner, nullable: true, text: `Nullable(${inner.text})` };
    }
    if ((m = /^LowCardinality\(([\s\S]*)\)$/.exec(t))) {
        const inner = parseType(m[1]);
        return { ...inner, text: `LowCardinality(${inner.text})` };
    }
    if ((m = INT_RE.exec(t))) return { kind: 'int', signed: m[1] === '', bits: Number(m[2]), text: t };
    if (t === 'Bool' || t === 'Boolean') return { kind: 'bool', text: t };
    if (t === 'Float32' || t === 'Float64') return { kind: 'float', text: t };
    if (t === 'String') return { kind: 'string', text: t };
    if ((m = /^FixedString\((\d+)\)$/.exec(t))) return { kind: 'fixed', n: Number(m[1]), text: t };
    if (t === 'UUID') return { kind: 'uuid', text: t };
    if (t === 'JSON') return { kind: 'string', text: t };
    // Date and DateTime are read in any letter case; each holds fewer dates than Date32 and
    // DateTime64: the days 0 to 65535 from 1970-01-01, the seconds 0 to 2^32 - 1.
    if (/^Date$/i.test(t)) return { kind: 'date', text: 'Date', range: [0, 65535] };
    if (t === 'Date32') return { kind: 'date', text: t };
    if ((m = /^DateTime(\('[^']*'\))?$/i.exec(t))) return { kind: 'datetime', text: `DateTime${m[1] ?? ''}`, range: [0, 4294967295] };
    if ((m = /^DateTime64\((\d)(, '[^']*')?\)$/.exec(t))) return { kind: 'datetime64', precision: Number(m[1]), text: t };
    // The Decimal family's names (and its other names NUMERIC, DEC and FIXED) are read in any
    // letter case and shown as Decimal(P, S).
    if ((m = /^(?:Decimal|Numeric|Dec|Fixed)\(\s*(\d+)\s*,\s*(\d+)\s*\)$/i.exec(t))) return decimalType(Number(m[1]), Number(m[2]));
    if ((m = /^Decimal(32|64|128|256)\(\s*(\d+)\s*\)$/i.exec(t))) return decimalType({ 32: 9, 64: 18, 128: 38, 256: 76 }[m[1]], Number(m[2]));
    if ((m = /^(?:Decimal|Numeric|Dec|Fixed)\(\s*(\d+)\s*\)$/i.exec(t))) return decimalType(Number(m[1]), 0);
    if (/^(?:Decimal|Numeric|Dec|Fixed)$/i.test(t)) return decimalType(10, 0);
    if (/^Enum(8|16)\(/.test(t)) return { kind: 'string', text: t };
    throw chErr(50, 'UNKNOWN_TYPE', `Unknown data type family: ${t}`, 400);
}

function decimalType(precision, scale) {
    return { kind: 'decimal', precision, scale, text: `Decimal(${precision}, ${scale})` };
}

function defaultValue(type) {
    if (type.nullable) return null;
    switch (type.kind) {
        case 'int': return type.bits >= 64 ? '0' : 0;
        case 'bool': return false;
        case 'float': return 0;
        case 'date': return 0;
        case 'datetime': case 'datetime64': return '0';
        case 'decimal': return '0';
        case 'uuid': return '00000000-0000-0000-0000-000000000000';
        default: return '';
    }
}

// Whether an Arrow column of this type converts into a ClickHouse column of that type.
function arrowFits(at, ct) {
    const T = arrow.Type;
    switch (at.typeId) {
        case T.Bool: return ct.kind === 'bool' || (ct.kind === 'int' && ct.bits >= 8);
        case T.Int: {
            if (ct.kind === 'float' || ct.kind === 'decimal') return true;
            if (ct.kind !== 'int') return false;
            if (at.isSigned) return ct.signed && ct.bits >= at.bitWidth;
            return ct.signed ? ct.bits > at.bitWidth : ct.bits >= at.bitWidth;
        }
        case T.Float: return ct.kind === 'float' || ct.kind === 'decimal';
        case T.Decimal: return ct.kind === 'decimal' || ct.kind === 'float';
        case T.Utf8: case T.LargeUtf8:
            return ct.kind === 'string' || ct.kind === 'fixed' || ct.kind === 'uuid';
        case T.Binary: case T.LargeBinary: case T.FixedSizeBinary:
            return ct.kind === 'string' || ct.kind === 'fixed';
        case T.Date: return ct.kind === 'date' || ct.kind === 'datetime' || ct.kind === 'datetime64';
        case T.Timestamp: return ct.kind === 'datetime' || ct.kind === 'datetime64';
        case T.Dictionary: return arrowFits(at.dictionary, ct);
        default: return false;
    }
}

function decimalText(words, scale) {
    // Little-endian 32-bit words of a two's-complement integer.
    let v = 0n;
    for (let w = words.length - 1; w >= 0; w--) v = (v << 32n) | BigInt(words[w]);
    const bits = BigInt(words.length * 32);
    if (v >> (bits - 1n)) v -= 1n << bits;
    const neg = v < 0n;
    let digits = (neg ? -v : v).toString();
    if (scale > 0) {
        digits = digits.padStart(scale + 1, '0');
        digits = `${digits.slice(0, -scale)}.${digits.slice(-scale)}`;
    }
    return neg ? `-${digits}` : digits;
}

const TS_TO_MICROS = [1000000n, 1000n, 1n, null];

const isHex = (c) => (c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);

// The bytes b[s..e) are a UUID (hex digits grouped 8-4-4-4-12, each dash optional), checked
// without making a string of them.
function uuidBytes(b, s, e) {
    let p = s;
    for (const [g, len] of [8, 4, 4, 4, 12].entries()) {
        if (g > 0 && p < e && b[p] === 0x2d) p++;
        for (let k = 0; k < len; k++, p++) if (p >= e || !isHex(b[p])) return false;
    }
    return p === e;
}

// Calls fn(bytes, start, end, i) for every non-NULL value of a text or binary vector.
function forEachValueBytes(vector, fn) {
    const T = arrow.Type;
    for (const d of vector.data) {
        const id = d.type.typeId;
        const part = id === T.Dictionary ? arrow.makeVector(d) : null;
        for (let i = 0; i < d.length; i++) {
            if (!d.getValid(i)) continue;
            if (id === T.FixedSizeBinary) {
                const w = d.type.byteWidth;
                fn(d.values, i * w, (i + 1) * w, i);
            } else if (part) {
                const v = part.get(i);
                const b = typeof v === 'string' ? Buffer.from(v) : v;
                fn(b, 0, b.length, i);
            } else {
                fn(d.values, Number(d.valueOffsets[i]), Number(d.valueOffsets[i + 1]), i);
            }
        }
    }
}

// A Date or DateTime column refuses a value outside its range: days for a Date, seconds (a
// fraction cut towards the past) for a DateTime.
function checkRange(vector, field, ctype) {
    const T = arrow.Type;
    const [lo, hi] = ctype.range.map(BigInt);
    const type = field.type;
    for (const d of vector.data) {
        for (let i = 0; i < d.length; i++) {
            if (!d.getValid(i)) continue;
            let v;
            if (type.typeId === T.Date) {
                const days = type.unit === arrow.DateUnit.DAY ? BigInt(d.values[i]) : BigInt(d.values[i]) / 86400000n;
                v = ctype.kind === 'date' ? days : days * 86400n;
            } else if (type.typeId === T.Timestamp) {
                const raw = BigInt(d.values[i]);
                const perSecond = [1n, 1000n, 1000000n, 1000000000n][type.unit];
                v = raw / perSecond - (raw % perSecond < 0n ? 1n : 0n);
            } else {
                return;
            }
            if (v < lo || v > hi) {
                throw chErr(321, 'VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE',
                    `Input value ${v} of a column "${field.name}" is out of the range of type ${ctype.text}`, 400);
            }
        }
    }
}

// Refuses, before anything of an insert is stored, what the column cannot hold: NULLs in a
// non-Nullable column, text that is no UUID, values longer than a FixedString.
function checkColumn(vector, field, ctype, tableName) {
    if (!ctype.nullable && vector.nullCount > 0) {
        throw chErr(349, 'CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN',
            `Cannot convert NULL value to non-Nullable type ${ctype.text} (column ${field.name} of ${tableName})`, 400);
    }
    if (ctype.range) checkRange(vector, field, ctype);
    if (ctype.kind === 'uuid') {
        forEachValueBytes(vector, (b, s, e) => {
            if (!uuidBytes(b, s, e)) {
                const v = Buffer.from(b.buffer, b.byteOffset + s, e - s).toString('utf8');
                throw chErr(376, 'CANNOT_PARSE_UUID', `Cannot parse uuid ${JSON.stringify(v)} for column ${field.name}`, 400);
            }
        });
    } else if (ctype.kind === 'fixed') {
        forEachValueBytes(vector, (b, s, e) => {
            if (e - s > ctype.n) throw chErr(131, 'TOO_LARGE_STRING_SIZE', `String too long for type ${ctype.text} (column ${field.name})`, 400);
        });
    }
    checkExtendedRange(vector, field, ctype);
}

// Date32 and DateTime64 hold 1900-01-01 to 2299-12-31 (days -25567 to 120529): an Arrow insert
// with a value outside is refused, not saturated (the server's default
// date_time_overflow_behavior). Every slot is read, NULL ones included, as the server reads the
// values buffer whole.
const DATE32_RANGE = [-25567, 120529];
const DATETIME64_MICROS = [BigInt(DATE32_RANGE[0]) * 86400000000n, BigInt(DATE32_RANGE[1] + 1) * 86400000000n - 1n];
function checkExtendedRange(vector, field, ctype) {
    const T = arrow.Type;
    const outside = (type, v, [lo, hi]) => chErr(321, 'VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE',
        `Input value ${v} of a column "${field.name}" is out of allowed ${type} range, which is [${lo}, ${hi}]`, 400);
    for (const d of vector.data) {
        if (d.type.typeId === T.Date && d.type.unit === arrow.DateUnit.DAY && /\bDate32\b/.test(ctype.text)) {
            for (let i = 0; i < d.length; i++) {
                const v = d.values[i];
                if (v < DATE32_RANGE[0] || v > DATE32_RANGE[1]) throw outside('Date32', v, DATE32_RANGE);
            }
        } else if (d.type.typeId === T.Timestamp && ctype.kind === 'datetime64') {
            // The range in the column's unit: seconds to nanoseconds.
            const nanos = d.type.unit === arrow.TimeUnit.NANOSECOND;
            const range = DATETIME64_MICROS.map((m) => (nanos ? m * 1000n : m / TS_TO_MICROS[d.type.unit]));
            for (let i = 0; i < d.length; i++) {
                const v = BigInt(d.values[i]);
                if (v < range[0] || v > range[1]) throw outside('DateTime64', v, range);
            }
        }
    }
}

// Column values of one Arrow vector as stored values (see the control API for the forms).
function vectorValues(vector, field) {
    const T = arrow.Type;
    const out = [];
    const type = field.type;
    for (const d of vector.data) {
        const part = arrow.makeVector(d);
        for (let i = 0; i < d.length; i++) {
            if (!d.getValid(i)) {
                out.push(null);
                continue;
            }
            let v;
            switch (type.typeId) {
                case T.Timestamp: {
                    const raw = BigInt(d.values[i]);
                    const unit = type.unit;
                    v = unit === 3 ? (raw / 1000n).toString() : (raw * TS_TO_MICROS[unit]).toString();
                    break;
                }
                case T.Date:
                    v = type.unit === arrow.DateUnit.DAY ? d.values[i] : Number(BigInt(d.values[i]) / 86400000n);
                    break;
                case T.Decimal: {
                    const stride = type.bitWidth / 32;
                    v = decimalText(d.values.subarray(i * stride, (i + 1) * stride), type.scale);
                    break;
                }
                case T.Binary: case T.LargeBinary: case T.FixedSizeBinary:
                    v = '\\x' + Buffer.from(part.get(i)).toString('hex');
                    break;
                default: {
                    v = part.get(i);
                    if (typeof v === 'bigint') v = v.toString();
                    if (typeof v === 'number' && !Number.isFinite(v)) v = Number.isNaN(v) ? 'nan' : v > 0 ? 'inf' : '-inf';
                }
            }
            out.push(v);
        }
    }
    return out;
}

// ---------- tables ----------
function getTable(db, name) {
    const t = tables.get(tkey(db, name));
    if (!t) throw unknownTable(db, name);
    return t;
}

function parseColumnDef(text) {
    const m = new RegExp(`^(${NAME}) +([\\s\\S]+?)(?: DEFAULT ([\\s\\S]+))?$`).exec(text);
    if (!m) throw chErr(62, 'SYNTAX_ERROR', `cannot parse column definition ${JSON.stringify(text)}`, 400);
    const parsed = parseType(m[2]);
    const col = { name: unquoteIdent(m[1]), type: parsed.text, parsed };
    if (m[3] !== undefined) col.default = m[3];
    return col;
}

function columnDefault(col) {
    if (col.default === undefined) return defaultValue(col.parsed);
    if (/^'.*'$/s.test(col.default)) return unquoteString(col.default);
    if (col.default === 'now64(3)') return 'now64';
    throw chErr(62, 'SYNTAX_ERROR', `stand-in cannot evaluate DEFAULT ${col.default}`, 400);
}

// A table keeps its rows as segments, column by column as they arrived: an insert's Arrow
// vectors stay as decoded, and rows are made only when something needs them (a dump, the state
// table's FINAL lookup). A segment has n rows and one source per table column:
//   {arrow: vector, field}  the values of an inserted Arrow column
//   {value}                 one value in every row (a default, a VALUES literal)
//   {now: ms, seq}          DEFAULT now64(3): row r holds {ms, seq: seq + r}, the seq breaking
//                           run_ts ties in insertion order
function defaultSource(col, n) {
    const v = columnDefault(col);
    if (v !== 'now64') return { value: v };
    const seq = insertSeq + 1;
    insertSeq += n;
    return { now: Date.now(), seq };
}

function sourceValues(src, n) {
    if (src.arrow) return vectorValues(src.arrow, src.field);
    if (src.now !== undefined) return Array.from({ length: n }, (_, r) => ({ ms: src.now, seq: src.seq + r }));
    return new Array(n).fill(src.value);
}

const sourceHasNull = (src) => (src.arrow ? src.arrow.nullCount > 0 : src.now === undefined && src.value === null);

function appendSegment(t, seg) {
    t.segments.push(seg);
    t.rowCount += seg.n;
}

function tableRows(t) {
    const rows = [];
    for (const seg of t.segments) {
        const cols = seg.sources.map((src) => sourceValues(src, seg.n));
        for (let r = 0; r < seg.n; r++) rows.push(cols.map((c) => c[r]));
    }
    return rows;
}

// ---------- statements ----------
const R = {
    exists: new RegExp(`^EXISTS TABLE ${QQ}$`),
    create: new RegExp(`^CREATE TABLE IF NOT EXISTS ${QQ}\\n\\(\\n([\\s\\S]*?)\\n\\)\\nENGINE = ([^\\n]+)(?:\\nPRIMARY KEY \\(([^\\n]*)\\))?(?:\\nPARTITION BY ([^\\n]*))?\\nORDER BY \\(([^\\n]*)\\)$`),
    clone: new RegExp(`^CREATE TABLE ${QQ} AS ${QQ}$`),
    exchange: new RegExp(`^EXCHANGE TABLES ${QQ} AND ${QQ}$`),
    count: new RegExp(`^SELECT count\\(\\) FROM ${QQ}$`),
    drop: new RegExp(`^DROP TABLE IF EXISTS ${QQ}$`),
    columns: new RegExp(`^SELECT name(, type)? FROM system\\.columns WHERE database = (${S}) AND table = (${S})( ORDER BY position)?$`),
    alter: new RegExp(`^ALTER TABLE ${QQ} (ADD COLUMN IF NOT EXISTS [\\s\\S]+)$`),
    insertSelect: new RegExp(`^INSERT INTO ${QQ} \\(([^\\n]*)\\) SELECT ([^\\n]*) FROM ${QQ}$`),
    watermark: new RegExp(`^SELECT last_watermark FROM ${QQ} FINAL WHERE source_table = (${S}) AND dest_table = (${S}) ORDER BY run_ts DESC LIMIT 1$`),
    chunk: new RegExp(`^SELECT (chunk_cursor|''), (chunk_upper|''), (chunk_column|'') FROM ${QQ} FINAL WHERE source_table = (${S}) AND dest_table = (${S}) ORDER BY run_ts DESC LIMIT 1 FORMAT TabSeparated$`),
    stateInsert: new RegExp(`^INSERT INTO ${QQ} \\(source_table, dest_table, last_watermark, rows, chunk_cursor, chunk_upper(, chunk_column)?\\) VALUES \\((${S}), (${S}), (${S}), (\\d+), (${S}), (${S})(?:, (${S}))?\\)$`),
    arrowInsert: new RegExp(`^INSERT INTO ${QQ} FORMAT ArrowStream$`),
};

const MERGING = new Set(['SummingMergeTree', 'ReplacingMergeTree', 'CollapsingMergeTree',
    'AggregatingMergeTree', 'VersionedCollapsingMergeTree']);

// ReplacingMergeTree(ver): ClickHouse takes as the version only a column of an integer (Bool
// included), float, Date/Date32, DateTime or DateTime64 type, and never a Nullable one.
function checkVersionColumn(engine, columns) {
    const args = /^\s*(?:Replicated)?ReplacingMergeTree\s*\(([\s\S]*)\)\s*$/.exec(engine);
    if (!args || args[1].trim() === '') return;
    const parts = splitTopLevel(args[1], ',').map((a) => a.trim());
    // A replicated engine leads with its path and replica name.
    const ver = parts.find((a) => !a.startsWith("'"));
    if (ver === undefined) return;
    const name = unquoteIdent(ver);
    const col = columns.find((c) => c.name === name);
    if (!col) throw chErr(16, 'NO_SUCH_COLUMN_IN_TABLE', `Version column ${name} does not exist in table declaration.`, 400);
    const usable = !col.parsed.nullable && ['int', 'bool', 'float', 'date', 'datetime', 'datetime64'].includes(col.parsed.kind);
    if (!usable) {
        throw chErr(169, 'BAD_TYPE_OF_FIELD', `The column ${name} cannot be used as a version column for storage ReplacingMergeTree because it is of type ${col.type} (must be of an integer type or of type Date/DateTime/DateTime64)`, 500);
    }
}

function identList(text) {
    if (text === '') return [];
    return splitTopLevel(text, ', ').map((s) => {
        if (!new RegExp(`^${NAME}$`).test(s)) throw chErr(62, 'SYNTAX_ERROR', `expected an identifier, got ${JSON.stringify(s)}`, 400);
        return unquoteIdent(s);
    });
}

function tsvLines(rows) {
    return rows.map((r) => r.map((v) => (v === null ? '\\N' : tsvEscape(String(v)))).join('\t') + '\n').join('');
}

// FINAL over the state table: per sorting key the row with the greatest run_ts (the last
// inserted among equal ones), then the statement's own filter and ORDER BY run_ts DESC LIMIT 1.
function stateRow(t, source, dest) {
    const idx = Object.fromEntries(t.columns.map((c, i) => [c.name, i]));
    for (const need of ['source_table', 'dest_table', 'run_ts']) {
        if (!(need in idx)) throw chErr(47, 'UNKNOWN_IDENTIFIER', `Missing column ${need} in ${t.database}.${t.name}`, 400);
    }
    let best = null;
    for (const r of tableRows(t)) {
        if (r[idx.source_table] !== source || r[idx.dest_table] !== dest) continue;
        const ts = r[idx.run_ts];
        if (!best || ts.ms > best[idx.run_ts].ms || (ts.ms === best[idx.run_ts].ms && ts.seq > best[idx.run_ts].seq)) best = r;
    }
    return { row: best, idx };
}

function execute(statement, ctx) {
    let m;
    if ((m = R.exists.exec(statement))) {
        return tables.has(tkey(unquoteIdent(m[1]), unquoteIdent(m[2]))) ? '1\n' : '0\n';
    }
    if ((m = R.create.exec(statement))) {
        const [db, name] = [unquoteIdent(m[1]), unquoteIdent(m[2])];
        const columns = splitTopLevel(m[3], ',\n').map((line) => {
            if (!line.startsWith('    ')) throw chErr(62, 'SYNTAX_ERROR', `column line without indentation: ${JSON.stringify(line)}`, 400);
            return parseColumnDef(line.slice(4).trim());
        });
        const engine = m[4];
        const orderBy = m[7] === 'tuple()' ? [] : identList(m[7]);
        const family = engine.split('(')[0].trim().replace(/^Replicated/, '');
        if (MERGING.has(family) && orderBy.length === 0) {
            throw chErr(36, 'BAD_ARGUMENTS', `${family} needs a sorting key`, 400);
        }
        const names = new Set(columns.map((c) => c.name));
        for (const c of [...orderBy, ...(m[5] !== undefined ? identList(m[5]) : [])]) {
            if (!names.has(c)) throw chErr(47, 'UNKNOWN_IDENTIFIER', `Missing columns: '${c}' while processing query`, 400);
        }
        if (family === 'ReplacingMergeTree') checkVersionColumn(engine, columns);
        if (tables.has(tkey(db, name))) return '';
        tables.set(tkey(db, name), {
            database: db, name, columns, engine, order_by: orderBy,
            primary_key: m[5] !== undefined ? identList(m[5]) : [],
            partition_by: m[6] ?? null, segments: [], rowCount: 0, tokens: new Set(),
        });
        return '';
    }
    if ((m = R.clone.exec(statement))) {
        const [db, name] = [unquoteIdent(m[1]), unquoteIdent(m[2])];
        const src = getTable(unquoteIdent(m[3]), unquoteIdent(m[4]));
        if (tables.has(tkey(db, name))) throw chErr(57, 'TABLE_ALREADY_EXISTS', `Table ${db}.${name} already exists`, 500);
        tables.set(tkey(db, name), { ...src, database: db, name, columns: src.columns.map((c) => ({ ...c })), segments: [], rowCount: 0, tokens: new Set() });
        return '';
    }
    if ((m = R.exchange.exec(statement))) {
        const a = getTable(unquoteIdent(m[1]), unquoteIdent(m[2]));
        const b = getTable(unquoteIdent(m[3]), unquoteIdent(m[4]));
        tables.set(tkey(a.database, a.name), { ...b, database: a.database, name: a.name });
        tables.set(tkey(b.database, b.name), { ...a, database: b.database, name: b.name });
        return '';
    }
    if ((m = R.count.exec(statement))) {
        return `${getTable(unquoteIdent(m[1]), unquoteIdent(m[2])).rowCount}\n`;
    }
    if ((m = R.drop.exec(statement))) {
        tables.delete(tkey(unquoteIdent(m[1]), unquoteIdent(m[2])));
        return '';
    }
    if ((m = R.columns.exec(statement))) {
        const t = tables.get(tkey(unquoteString(m[2]), unquoteString(m[3])));
        return t ? tsvLines(t.columns.map((c) => (m[1] ? [c.name, c.type] : [c.name]))) : '';
    }
    if ((m = R.alter.exec(statement))) {
        const t = getTable(unquoteIdent(m[1]), unquoteIdent(m[2]));
        const items = splitTopLevel(m[3], ', ').reduce((acc, piece) => {
            // Type texts may hold ", " themselves; only pieces starting a new ADD begin an item.
            if (piece.startsWith('ADD COLUMN IF NOT EXISTS ') || acc.length === 0) acc.push(piece);
            else acc[acc.length - 1] += `, ${piece}`;
            return acc;
        }, []);
        const added = items.map((item) => {
            if (!item.startsWith('ADD COLUMN IF NOT EXISTS ')) throw chErr(62, 'SYNTAX_ERROR', `unexpected ALTER clause ${JSON.stringify(item)}`, 400);
            return parseColumnDef(item.slice('ADD COLUMN IF NOT EXISTS '.length));
        });
        for (const col of added) {
            if (t.columns.some((c) => c.name === col.name)) continue;
            t.columns.push(col);
            for (const seg of t.segments) seg.sources.push(defaultSource(col, seg.n));
        }
        return '';
    }
    if ((m = R.insertSelect.exec(statement))) {
        const dst = getTable(unquoteIdent(m[1]), unquoteIdent(m[2]));
        const src = getTable(unquoteIdent(m[5]), unquoteIdent(m[6]));
        const dcols = identList(m[3]);
        const scols = identList(m[4]);
        if (dcols.length !== scols.length) throw chErr(20, 'NUMBER_OF_COLUMNS_DOESNT_MATCH', 'Number of columns doesn\'t match', 400);
        const didx = dcols.map((n) => {
            const i = dst.columns.findIndex((c) => c.name === n);
            if (i < 0) throw chErr(16, 'NO_SUCH_COLUMN_IN_TABLE', `No such column ${n} in table ${dst.database}.${dst.name}`, 400);
            return i;
        });
        const sidx = scols.map((n) => {
            const i = src.columns.findIndex((c) => c.name === n);
            if (i < 0) throw chErr(47, 'UNKNOWN_IDENTIFIER', `Missing columns: '${n}'`, 400);
            return i;
        });
        // The source's columns are shared, not copied: stored values never change.
        const segs = [...src.segments];
        for (const seg of segs) {
            didx.forEach((di, k) => {
                if (!dst.columns[di].parsed.nullable && sourceHasNull(seg.sources[sidx[k]])) {
                    throw chErr(349, 'CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN', `Cannot convert NULL value to non-Nullable type ${dst.columns[di].type}`, 400);
                }
            });
        }
        for (const seg of segs) {
            const sources = dst.columns.map((c) => defaultSource(c, seg.n));
            didx.forEach((di, k) => { sources[di] = seg.sources[sidx[k]]; });
            appendSegment(dst, { n: seg.n, sources });
        }
        return '';
    }
    if ((m = R.watermark.exec(statement))) {
        const t = getTable(unquoteIdent(m[1]), unquoteIdent(m[2]));
        const { row, idx } = stateRow(t, unquoteString(m[3]), unquoteString(m[4]));
        return row ? tsvLines([[row[idx.last_watermark]]]) : '';
    }
    if ((m = R.chunk.exec(statement))) {
        const t = getTable(unquoteIdent(m[4]), unquoteIdent(m[5]));
        const { row, idx } = stateRow(t, unquoteString(m[6]), unquoteString(m[7]));
        // Each item is a column of the table or the empty literal.
        const items = [m[1], m[2], m[3]].map((item) => {
            if (item === "''") return null;
            if (!(item in idx)) throw chErr(47, 'UNKNOWN_IDENTIFIER', `Missing columns: '${item}' while processing query`, 400);
            return idx[item];
        });
        return row ? tsvLines([items.map((i) => (i === null ? '' : row[i]))]) : '';
    }
    if ((m = R.stateInsert.exec(statement))) {
        const t = getTable(unquoteIdent(m[1]), unquoteIdent(m[2]));
        const given = {
            source_table: unquoteString(m[4]), dest_table: unquoteString(m[5]),
            last_watermark: unquoteString(m[6]), rows: m[7],
            chunk_cursor: unquoteString(m[8]), chunk_upper: unquoteString(m[9]),
        };
        if ((m[3] === undefined) !== (m[10] === undefined)) throw chErr(20, 'NUMBER_OF_COLUMNS_DOESNT_MATCH', 'Number of columns doesn\'t match', 400);
        if (m[3] !== undefined) given.chunk_column = unquoteString(m[10]);
        for (const n of Object.keys(given)) {
            if (!t.columns.some((c) => c.name === n)) throw chErr(16, 'NO_SUCH_COLUMN_IN_TABLE', `No such column ${n} in table ${t.database}.${t.name}`, 400);
        }
        appendSegment(t, { n: 1, sources: t.columns.map((c) => (c.name in given ? { value: given[c.name] } : defaultSource(c, 1))) });
        return '';
    }
    throw chErr(62, 'SYNTAX_ERROR', `stand-in does not implement this statement: ${JSON.stringify(statement)}`, 400);
}

// Discard mode takes in bodies on worker threads, as a server does on each connection's own
// thread: each piece goes to the body's worker as it arrives and is decompressed and checked
// there at once, so the answer follows the last byte within a message's round trip. On the event
// loop, decoding would be the limit of every compressed benchmark. The storing mode decodes in
// order on the event loop, so that the tests see inserts answered in the order their bodies
// arrived.
const decoders = [];
let decodeJobs = 0;
// The first body after a reset and one in SAMPLE after it are also decoded whole, after their
// answer.
const SAMPLE = 16;
// The decompressed bytes each worker has checked, bodies still arriving included: a test can see
// that a body is taken in as it comes, not only after its last byte.
const MAX_DECODERS = 4;
const checked = new BigInt64Array(new SharedArrayBuffer(8 * MAX_DECODERS));
const checkedTotal = () => checked.reduce((sum, _, i) => sum + Number(Atomics.load(checked, i)), 0);
let checkedBase = 0;
const checkedBytes = () => checkedTotal() - checkedBase;

function startDecoder() {
    const w = new Worker(new URL('./body_worker.mjs', import.meta.url), {
        workerData: { checked, slot: decoders.length },
    });
    w.jobs = new Map();
    w.unref();
    w.on('message', (m) => {
        if (m.sample) {
            stats.sampled += 1;
            if (m.sample.error) {
                stats.sample_errors += 1;
                console.error(`stand-in: a sampled insert body did not decode: ${m.sample.error}`);
            }
            return;
        }
        const job = w.jobs.get(m.id);
        w.jobs.delete(m.id);
        if (m.error) job.reject(new ChError(m.error.code, m.error.name, m.error.message, m.error.status));
        else job.resolve(m);
    });
    w.on('error', (e) => {
        decoders.splice(decoders.indexOf(w), 1);
        for (const job of w.jobs.values()) job.reject(e);
        w.jobs.clear();
    });
    return w;
}

// {bytes, rows, ms, len} of the body of `req`, each piece sent to the least busy worker as it
// arrives (`len`: bytes received).
function streamToWorker(req, encoding) {
    if (decoders.length === 0) return Promise.reject(new Error('every decoding worker has failed'));
    const w = decoders.reduce((best, x) => (x.jobs.size < best.jobs.size ? x : best));
    const id = ++decodeJobs;
    let len = 0;
    return new Promise((resolve, reject) => {
        w.jobs.set(id, { resolve: (m) => resolve({ ...m, len }), reject });
        w.postMessage({ id, encoding, keep: stats.inserts % SAMPLE === 1 });
        req.on('data', (c) => {
            len += c.length;
            // A copy of its own: the piece may share its buffer with others.
            const chunk = c.buffer.slice(c.byteOffset, c.byteOffset + c.length);
            w.postMessage({ id, chunk }, [chunk]);
        });
        req.on('end', () => w.postMessage({ id, end: true }));
        const broken = (e) => {
            if (!w.jobs.delete(id)) return;
            w.postMessage({ id, drop: true });
            reject(e ?? new Error('the insert body was cut off'));
        };
        req.on('error', broken);
        req.on('close', () => {
            if (!req.complete) broken();
        });
    });
}

function arrowInsert(db, name, body, token, entry) {
    const t = getTable(db, name);
    const table = readArrow(body);
    const schema = table.schema;
    const fieldCols = schema.fields.map((f) => {
        const i = t.columns.findIndex((c) => c.name === f.name);
        if (i < 0) throw chErr(16, 'NO_SUCH_COLUMN_IN_TABLE', `No such column ${f.name} in table ${db}.${name}`, 400);
        if (!arrowFits(f.type, t.columns[i].parsed)) {
            throw chErr(53, 'TYPE_MISMATCH', `Type mismatch for column ${f.name}: Arrow type ${f.type} cannot be inserted into ClickHouse type ${t.columns[i].type}`, 400);
        }
        return i;
    });
    const n = table.numRows;
    const vectors = schema.fields.map((f, k) => table.getChildAt(k));
    schema.fields.forEach((f, k) => checkColumn(vectors[k], f, t.columns[fieldCols[k]].parsed, `${db}.${name}`));
    entry.rows = n;
    if (token !== null) {
        if (t.tokens.has(token)) {
            entry.deduplicated = true;
            return;
        }
        t.tokens.add(token);
    }
    if (n === 0) return;
    const sources = t.columns.map((c) => defaultSource(c, n));
    fieldCols.forEach((ci, k) => { sources[ci] = { arrow: vectors[k], field: schema.fields[k] }; });
    appendSegment(t, { n, sources });
}

// ---------- HTTP ----------
function exceptionText(e) {
    return `Code: ${e.code}. DB::Exception: ${e.message}. (${e.chName}) (version 24.8.1.1)\n`;
}

function send(res, status, body, headers = {}) {
    if (res.writableEnded || res.destroyed) return;
    res.writeHead(status, { 'Content-Type': 'text/tab-separated-values; charset=UTF-8', ...headers });
    res.end(body);
}

function json(res, value) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
}

function readBody(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => resolve(Buffer.concat(chunks)));
        req.on('error', reject);
    });
}

function tableView(t, withRows) {
    const out = {
        database: t.database, name: t.name,
        columns: t.columns.map((c) => ({ name: c.name, type: c.type, ...(c.default !== undefined ? { default: c.default } : {}) })),
        engine: t.engine, order_by: t.order_by, primary_key: t.primary_key, partition_by: t.partition_by,
    };
    out.rows = withRows ? tableRows(t).map((r) => r.map((v) => (v && typeof v === 'object' && 'ms' in v ? new Date(v.ms).toISOString() : v))) : t.rowCount;
    return out;
}

async function control(req, res, url) {
    const path = url.pathname;
    if (req.method === 'GET' && path === '/__control/requests') return json(res, requestLog);
    if (req.method === 'GET' && path === '/__control/stats') return json(res, { ...stats, checked_bytes: checkedBytes() });
    if (req.method === 'GET' && path === '/__control/tables') return json(res, [...tables.values()].map((t) => tableView(t, false)));
    if (req.method === 'GET' && path === '/__control/table') {
        const t = tables.get(tkey(url.searchParams.get('database') ?? '', url.searchParams.get('name') ?? ''));
        if (!t) {
            res.writeHead(404).end('no such table');
            return;
        }
        return json(res, tableView(t, true));
    }
    if (req.method === 'POST' && path === '/__control/faults') {
        const given = JSON.parse((await readBody(req)).toString() || '[]');
        for (const f of Array.isArray(given) ? given : [given]) {
            if (!['status', 'cut', 'slow'].includes(f.kind)) {
                res.writeHead(400).end(`unknown fault kind ${f.kind}`);
                return;
            }
            faults.push({ count: 1, match: '', ...f });
        }
        return json(res, { faults: faults.length });
    }
    if (req.method === 'POST' && path === '/__control/clear_requests') {
        await readBody(req);
        requestLog = [];
        return json(res, { ok: true });
    }
    if (req.method === 'POST' && path === '/__control/reset') {
        await readBody(req);
        tables = new Map();
        requestLog = [];
        faults = [];
        stats = freshStats();
        checkedBase = checkedTotal();
        return json(res, { ok: true });
    }
    res.writeHead(404).end(`unknown control endpoint ${req.method} ${path}`);
}

function takeFault(statement) {
    const f = faults.find((x) => x.count > 0 && statement.includes(x.match));
    if (!f) return null;
    f.count -= 1;
    faults = faults.filter((x) => x.count > 0);
    return { ...f };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function handle(req, res) {
    const url = new URL(req.url, 'http://stand-in');
    if (url.pathname.startsWith('/__control/')) return control(req, res, url);

    stats.requests += 1;
    const params = [...url.searchParams.entries()];
    const queryParam = url.searchParams.get('query');
    const encoding = req.headers['content-encoding'] ?? null;
    const isArrowInsert = queryParam !== null && R.arrowInsert.test(queryParam);

    if (opts.discard && isArrowInsert) {
        // Decompressed and decoded as any insert, then dropped: a benchmark pays what a real
        // receiver would, but nothing is stored or logged.
        stats.inserts += 1;
        try {
            const { bytes, rows, ms, len } = await streamToWorker(req, encoding);
            stats.insert_bytes += len;
            stats.arrow_bytes += bytes;
            stats.rows += rows;
            stats.decode_ms += ms;
        } catch (e) {
            if (!(e instanceof ChError)) throw e;
            return send(res, e.status, exceptionText(e), { 'X-ClickHouse-Exception-Code': String(e.code) });
        }
        return send(res, 200, '');
    }

    const entry = {
        id: nextRequestId++, method: req.method, path: url.pathname, params,
        headers: { ...req.headers }, statement: null, body_bytes: 0, encoding,
        token: url.searchParams.get('insert_deduplication_token'), rows: null,
        deduplicated: false, status: null, answer: null, fault: null,
    };
    requestLog.push(entry);
    const finish = (status, body, truncate = false) => {
        entry.status = status;
        entry.answer = body;
        const headers = status >= 300 ? { 'X-ClickHouse-Exception-Code': String(/^Code: (\d+)/.exec(body)?.[1] ?? '0') } : {};
        if (truncate) {
            // The answer breaks off: its head promises more body than ever comes.
            res.writeHead(status, { ...headers, 'Content-Length': String(Buffer.byteLength(body) + 16) });
            res.write(body, () => req.socket.destroy());
            return;
        }
        send(res, status, body, headers);
    };

    // The statement is known before the body only for inserts (query parameter).
    let fault = queryParam !== null ? takeFault(queryParam) : null;
    if (fault && fault.early) {
        entry.fault = fault;
        entry.statement = queryParam;
        if (fault.kind === 'cut') {
            req.socket.destroy();
            return;
        }
        if (fault.kind === 'status') {
            // Answer before the body has been read, then drop the connection.
            res.setHeader('Connection', 'close');
            finish(fault.status ?? 500, fault.body ?? '');
            req.socket.end();
            return;
        }
    }

    const raw = await readBody(req);
    entry.body_bytes = raw.length;
    if (req.method !== 'POST') {
        return finish(405, exceptionText(chErr(1, 'UNSUPPORTED_METHOD', `The stand-in expects POST, got ${req.method}`)));
    }
    const statement = queryParam !== null ? queryParam : raw.toString('utf8');
    entry.statement = statement;
    if (!fault) fault = takeFault(statement);
    entry.fault = fault;

    if (req.headers['x-clickhouse-user'] !== opts.user || req.headers['x-clickhouse-key'] !== opts.password) {
        return finish(516, exceptionText(chErr(516, 'AUTHENTICATION_FAILED',
            `${req.headers['x-clickhouse-user'] ?? ''}: Authentication failed: password is incorrect, or there is no user with such name`)));
    }

    if (fault && fault.kind === 'cut') {
        req.socket.destroy();
        return;
    }
    if (fault && fault.kind === 'slow') await sleep(fault.delay_ms ?? 1000);
    if (fault && fault.kind === 'status' && !fault.apply) return finish(fault.status ?? 500, fault.body ?? '', fault.truncate);

    let status = 200;
    let answer = '';
    try {
        let m;
        if (queryParam !== null && (m = R.arrowInsert.exec(queryParam))) {
            stats.inserts += 1;
            stats.insert_bytes += raw.length;
            const t0 = performance.now();
            const body = decodeBody(raw, encoding);
            stats.decode_ms += performance.now() - t0;
            stats.arrow_bytes += body.length;
            arrowInsert(unquoteIdent(m[1]), unquoteIdent(m[2]), body, entry.token, entry);
            stats.rows += entry.rows;
        } else {
            if (queryParam !== null && raw.length > 0) {
                throw chErr(62, 'SYNTAX_ERROR', 'stand-in expects statements either in the body or in the query parameter', 400);
            }
            answer = execute(statement, entry);
        }
    } catch (e) {
        if (!(e instanceof ChError)) throw e;
        status = e.status;
        answer = exceptionText(e);
    }
    if (fault && fault.kind === 'status') return finish(fault.status ?? 500, fault.body ?? '', fault.truncate);
    finish(status, answer);
}

const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
        send(res, 500, exceptionText(chErr(1001, 'STD_EXCEPTION', `stand-in failure: ${e.stack ?? e}`)));
    });
});
server.keepAliveTimeout = 30000;
if (opts.discard) {
    const n = Math.max(1, Math.min(MAX_DECODERS, os.availableParallelism()));
    while (decoders.length < n) decoders.push(startDecoder());
}
server.listen(opts.port, opts.host, () => {
    process.stdout.write(`${server.address().port}\n`);
});
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts.watchStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
}
