// What the BigQuery source asks of the stand-in beyond plain tables: row restrictions with typed
// literals and lookback arithmetic, NUMERIC / BIGNUMERIC served as Arrow decimals, the current
// maximum of a watermark column computed from the table, and query jobs that stay running for a
// number of jobs.getQueryResults polls.
import * as arrow from 'apache-arrow';
import { IDENT, STRING, unescape } from './lexical.mjs';

// ---------- values ----------

// Microseconds since the epoch from a digit text or a date/time text ("2024-05-01 10:00:00",
// "...T...", ".ffffff", "Z", "+00", "+05:30"), exact to the microsecond.
export function bqMicros(v) {
    const s = String(v).trim();
    if (/^-?\d+$/.test(s)) return BigInt(s);
    const m = /^(\d{4}-\d\d-\d\d)(?:[ T](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,6}))?)?)?\s*(Z|UTC|[+-]\d\d(?::?\d\d)?)?$/.exec(s);
    if (!m) throw new Error(`stand-in: not a date/time: ${s}`);
    const [, day, hh = '00', mi = '00', ss = '00', frac = '', zone = 'Z'] = m;
    let offsetMin = 0;
    if (zone !== 'Z' && zone !== 'UTC') {
        const z = /^([+-])(\d\d):?(\d\d)?$/.exec(zone);
        offsetMin = (z[1] === '-' ? -1 : 1) * (Number(z[2]) * 60 + Number(z[3] || 0));
    }
    const ms = Date.parse(`${day}T${hh}:${mi}:${ss}Z`) - offsetMin * 60000;
    return BigInt(ms) * 1000n + BigInt(frac.padEnd(6, '0') || '0');
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// BigQuery's CAST(x AS STRING) of a TIMESTAMP ("... +00") or DATETIME.
function castText(type, micros) {
    const ms = Number(micros / 1000n - (micros % 1000n < 0n ? 1n : 0n));
    const d = new Date(ms);
    const frac = ((micros % 1000000n) + 1000000n) % 1000000n;
    const base = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
        `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
    const f = frac ? `.${String(frac).padStart(6, '0').replace(/0+$/, '')}` : '';
    return type === 'TIMESTAMP' ? `${base}${f}+00` : `${base}${f}`;
}

function addDays(day, n) {
    const d = new Date(Date.parse(`${day}T00:00:00Z`) + n * 86400000);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

const DECIMAL_NAMES = ['NUMERIC', 'DECIMAL', 'BIGNUMERIC', 'BIGDECIMAL'];
const isDecimal = (f) => DECIMAL_NAMES.includes(f.type);
const isBig = (f) => ['BIGNUMERIC', 'BIGDECIMAL'].includes(f.type);

// A decimal text (sign, digits, point, exponent) as an integer count of 10^-80: exact for every
// NUMERIC and BIGNUMERIC value.
function decimalUnits(v) {
    const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(String(v).trim());
    if (!m || !`${m[2]}${m[3] || ''}`) throw new Error(`stand-in: not a decimal: ${v}`);
    const shift = Number(m[4] || 0) - (m[3] || '').length + 80;
    const digits = BigInt(`${m[2]}${m[3] || ''}`);
    const units = shift >= 0 ? digits * 10n ** BigInt(shift) : digits / 10n ** BigInt(-shift);
    return m[1] === '-' ? -units : units;
}

// `literal`: the type a row restriction casts the other side to, if any. A decimal column meets a
// decimal exactly; against a FLOAT64 both sides are compared as doubles, as BigQuery does.
function compare(field, a, b, literal = field.type) {
    const t = field.type;
    if (['INTEGER', 'INT64'].includes(t)) { const x = BigInt(a), y = BigInt(b); return x < y ? -1 : x > y ? 1 : 0; }
    if (isDecimal(field) && DECIMAL_NAMES.includes(literal)) {
        const x = decimalUnits(a), y = decimalUnits(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (['FLOAT', 'FLOAT64'].includes(t) || isDecimal(field)) return Number(a) - Number(b);
    if (['TIMESTAMP', 'DATETIME'].includes(t)) { const x = bqMicros(a), y = bqMicros(b); return x < y ? -1 : x > y ? 1 : 0; }
    return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
}

// ---------- row restrictions ----------

// `col` OP literal [AND ...]; a literal is CAST('v' AS T), 'v', TIMESTAMP_SUB(TIMESTAMP 'v',
// INTERVAL n SECOND), DATETIME_SUB(DATETIME 'v', INTERVAL n SECOND) or DATE_SUB(DATE 'v',
// INTERVAL n DAY). Anything else is refused.
export function parseRestriction(text, fields) {
    if (!text) return () => true;
    const clause = new RegExp(`${IDENT} (>=|<=|>|<|=) (?:CAST\\(${STRING} AS (\\w+)\\)|${STRING}|` +
        `(TIMESTAMP|DATETIME)_SUB\\(\\6 ${STRING}, INTERVAL (\\d+) SECOND\\)|` +
        `DATE_SUB\\(DATE ${STRING}, INTERVAL (\\d+) DAY\\))( AND |$)`, 'y');
    const clauses = [];
    for (let at = 0, more = true; more;) {
        clause.lastIndex = at;
        const m = clause.exec(text);
        if (!m) throw new Error(`stand-in: unsupported row_restriction ${JSON.stringify(text)}`);
        at = clause.lastIndex;
        more = m[11] !== '';
        let name, value;
        try {
            name = unescape(m[1]);
            if (m[3] !== undefined) value = unescape(m[3]);
            else if (m[5] !== undefined) value = unescape(m[5]);
            else if (m[6] !== undefined) value = String(bqMicros(unescape(m[7])) - BigInt(m[8]) * 1000000n);
            else value = addDays(unescape(m[9]), -Number(m[10]));
        } catch (e) { throw new Error(`stand-in: row_restriction: ${e.message}`); }
        const field = fields.find((f) => f.name === name);
        if (!field) throw new Error(`stand-in: row_restriction names unknown column ${name}`);
        clauses.push({ field, op: m[2], value, literal: m[4] ?? field.type });
    }
    return (row) => clauses.every(({ field, op, value, literal }) => {
        const v = row[field.name];
        if (v === null || v === undefined) return false;
        const c = compare(field, v, value, literal);
        return { '>': c > 0, '>=': c >= 0, '<': c < 0, '<=': c <= 0, '=': c === 0 }[op];
    });
}

// ---------- decimals ----------

export function decimalType(field) {
    return isBig(field) ? new arrow.Decimal(38, 76, 256) : new arrow.Decimal(9, 38, 128);
}

// Decimal texts (or null) as Arrow data: the mantissa at the type's scale, two's complement in
// little-endian 32-bit words.
export function decimalData(field, texts) {
    const type = decimalType(field);
    const words = type.bitWidth / 32;
    const data = new Uint32Array(texts.length * words);
    const bitmap = new Uint8Array((texts.length + 7) >> 3);
    let nulls = 0;
    texts.forEach((t, i) => {
        if (t === null || t === undefined) { nulls++; return; }
        bitmap[i >> 3] |= 1 << (i & 7);
        const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(String(t));
        if (!m) throw new Error(`stand-in: not a decimal: ${t}`);
        const frac = (m[3] || '').padEnd(type.scale, '0');
        if (frac.length > type.scale) throw new Error(`stand-in: too many decimals: ${t}`);
        let v = BigInt(`${m[2] || '0'}${frac}`);
        if (m[1]) v = -v;
        v = BigInt.asUintN(type.bitWidth, v);
        for (let w = 0; w < words; w++) {
            data[i * words + w] = Number(v & 0xFFFFFFFFn);
            v >>= 32n;
        }
    });
    return arrow.makeData({ type, length: texts.length, nullCount: nulls, nullBitmap: nulls ? bitmap : undefined, data });
}

// What a written NUMERIC or BIGNUMERIC value becomes, as the service holds it: digits past the
// scale (9, or 38) rounded half away from zero, the service's default rounding mode; a value
// past the range (29 integer digits for NUMERIC, (2^255 - 1)e-38 for BIGNUMERIC) or no number at
// all is refused. Answers { value } (the value as given when rounding left it as it was, else
// its text at the scale) or { error }. A JSON number or a double is taken at its shortest text.
const DECIMAL_LIMITS = {
    NUMERIC: { scale: 9, min: -(10n ** 38n - 1n), max: 10n ** 38n - 1n },
    BIGNUMERIC: { scale: 38, min: -(2n ** 255n), max: 2n ** 255n - 1n },
};
export function heldDecimal(field, v) {
    const limits = DECIMAL_LIMITS[isBig(field) ? 'BIGNUMERIC' : 'NUMERIC'];
    const refused = { error: `Invalid ${isBig(field) ? 'BIGNUMERIC' : 'NUMERIC'} value: ${v}` };
    const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(String(v).trim());
    if (!m || !`${m[2]}${m[3] || ''}`) return refused;
    const digits = BigInt(`${m[2]}${m[3] || ''}`);
    // units of 10^-scale: digits * 10^shift
    const shift = Number(m[4] || 0) - (m[3] || '').length + limits.scale;
    let units = digits, rounded = false;
    if (digits !== 0n && shift > 80) return refused;
    if (shift >= 0) {
        units = digits * 10n ** BigInt(Math.min(shift, 80));
    } else if (-shift > String(digits).length + 1) {
        units = 0n; rounded = digits !== 0n;
    } else {
        const d = 10n ** BigInt(-shift);
        units = digits / d;
        const r = digits % d;
        if (2n * r >= d) units += 1n;
        rounded = r !== 0n;
    }
    if (m[1] === '-') units = -units;
    if (units < limits.min || units > limits.max) return refused;
    if (!rounded) return { value: v };
    const text = String(units < 0n ? -units : units).padStart(limits.scale + 1, '0');
    const point = text.length - limits.scale;
    return { value: `${units < 0n ? '-' : ''}${text.slice(0, point)}.${text.slice(point)}` };
}

// ---------- queries computed from the tables ----------

// "SELECT CAST(MAX(`c`) AS STRING) AS mx FROM `p`.`d`.`t`" answered from the table's rows, as a
// registered query spec; null for any other text.
export function computedQuery(text, getTable) {
    const m = new RegExp(`^SELECT CAST\\(MAX\\(${IDENT}\\) AS STRING\\) AS mx FROM ${IDENT}\\.${IDENT}\\.${IDENT}$`).exec(text);
    if (!m) return null;
    const [column, project, dataset, table] = m.slice(1, 5).map(unescape);
    const tbl = getTable(project, dataset, table);
    if (!tbl) return { error: `Not found: Table ${project}:${dataset}.${table}`, schema: { fields: [] }, rows: [] };
    const field = tbl.resource.schema.fields.find((f) => f.name === column);
    if (!field) return { error: `Unrecognized name: ${column}`, schema: { fields: [] }, rows: [] };
    let max = null;
    for (const r of tbl.rows) {
        const v = r[field.name];
        if (v !== null && v !== undefined && (max === null || compare(field, v, max) > 0)) max = v;
    }
    let mx = max;
    if (max !== null && ['TIMESTAMP', 'DATETIME'].includes(field.type)) mx = castText(field.type, bqMicros(max));
    else if (max !== null) mx = String(max);
    return { schema: { fields: [{ name: 'mx', type: 'STRING', mode: 'NULLABLE' }] }, rows: [{ mx }], pending_polls: 0 };
}

// A query job registered with pending_polls N stays running for N jobs.getQueryResults calls.
export function startPolls(job, spec) {
    job.pending = spec.pending_polls || 0;
    return job.pending > 0;
}

export function stillRunning(job) {
    if (!(job.pending > 0)) return false;
    job.pending--;
    return true;
}
