// Statement jobs the BigQuery destination sends, run on the stand-in's in-memory tables. Only
// these exact shapes are understood (anything else is refused by the caller with 400):
//   CREATE TABLE `p`.`d`.`new` LIKE `p`.`d`.`src`
//   BEGIN TRANSACTION; TRUNCATE TABLE X; INSERT INTO X (cols) SELECT cols FROM Y; COMMIT TRANSACTION;
//   MERGE INTO X T USING (SELECT * EXCEPT (_bp_row_num, `r`) FROM (SELECT *, ROW_NUMBER() OVER
//     (PARTITION BY keys ORDER BY [w DESC, ]`r` DESC) AS _bp_row_num FROM Y) WHERE _bp_row_num = 1)
//     S ON cond
//     [WHEN MATCHED THEN UPDATE SET ...] WHEN NOT MATCHED THEN INSERT (...) VALUES (...)
//     [WHEN NOT MATCHED BY SOURCE AND cond THEN DELETE]
//   INSERT INTO X (source_table, dest_table, last_watermark, `rows`, run_ts) VALUES ('..', '..',
//     '..', N, CURRENT_TIMESTAMP())
// and the queries (jobs.query):
//   SELECT last_watermark FROM X WHERE source_table = '..' AND dest_table = '..' ORDER BY run_ts
//     DESC LIMIT 1
//   SELECT FORMAT('%T', MIN(`c`)) AS lo_0, FORMAT('%T', MAX(`c`)) AS hi_0, ... FROM X
// Identifiers and string literals are read by GoogleSQL's lexical rules (lexical.mjs). Values are compared by field type whatever writer stored them (insertAll
// JSON or Storage Write rows).

import { IDENT, STRING, unescape } from './lexical.mjs';

const IDENT_RE = new RegExp(IDENT, 'y');
const STRING_RE = new RegExp(STRING, 'y');

// A tiny cursor-based parser: each method consumes a token at the cursor or throws.
class Parser {
    constructor(text) { this.s = text; this.i = 0; }
    fail(what) { throw new Error(`expected ${what} at ${this.i}: ${this.s.slice(this.i, this.i + 40)}`); }
    peek(lit) { return this.s.startsWith(lit, this.i); }
    lit(lit) { if (!this.peek(lit)) this.fail(JSON.stringify(lit)); this.i += lit.length; }
    tryLit(lit) { if (this.peek(lit)) { this.i += lit.length; return true; } return false; }
    re(re, what) {
        re.lastIndex = this.i;
        const m = re.exec(this.s);
        if (!m || m.index !== this.i) this.fail(what);
        this.i += m[0].length;
        return m;
    }
    ident() { return unescape(this.re(IDENT_RE, 'identifier')[1]); }
    table() { const p = this.ident(); this.lit('.'); const d = this.ident(); this.lit('.'); return [p, d, this.ident()]; }
    list(item) { const out = [item()]; while (this.tryLit(', ')) out.push(item()); return out; }
    sqlString() { return unescape(this.re(STRING_RE, 'string literal')[1]); }
    // A FORMAT('%T', ...) literal: number, "text", or TYPE "text".
    literal() {
        const m = this.re(/(?:(DATE|DATETIME|TIMESTAMP|NUMERIC|BIGNUMERIC) )?"((?:[^"\\]|\\.)*)"|-?[0-9.eE+-]+|true|false/y, 'literal');
        if (m[2] !== undefined) return { type: m[1] || 'STRING', text: m[2].replace(/\\(.)/g, '$1') };
        return { type: 'NUMBER', text: m[0] };
    }
    end() { if (this.i !== this.s.length) this.fail('end of statement'); }
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
function isoDate(days) { const d = new Date(Number(days) * 86400000); return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`; }

// A comparable form of a stored value by field type (null stays null).
function canon(field, v, micros) {
    if (v === null || v === undefined) return null;
    switch (field.type) {
        case 'INTEGER': case 'INT64': return BigInt(String(v));
        case 'FLOAT': case 'FLOAT64': return Number(v);
        case 'TIMESTAMP': return micros(v);
        case 'DATE': return /^-?\d+$/.test(String(v)) ? isoDate(v) : String(v);
        case 'BOOLEAN': case 'BOOL': return v === true || v === 'true';
        case 'NUMERIC': case 'BIGNUMERIC': return Number(v);
        default: return String(v);
    }
}
// FORMAT('%T', value) as BigQuery writes it for these types.
function formatT(field, c) {
    if (c === null) return 'NULL';
    switch (field.type) {
        case 'INTEGER': case 'INT64': case 'FLOAT': case 'FLOAT64': return String(c);
        case 'TIMESTAMP': {
            const us = BigInt(c), ms = Number(us / 1000n);
            const frac = pad(Number(((us % 1000000n) + 1000000n) % 1000000n), 6);
            return `TIMESTAMP "${new Date(ms - (ms % 1000 + 1000) % 1000).toISOString().slice(0, 19).replace('T', ' ')}.${frac}+00"`;
        }
        case 'DATE': return `DATE "${c}"`;
        case 'DATETIME': return `DATETIME "${String(c).replace('T', ' ')}"`;
        case 'NUMERIC': return `NUMERIC "${c}"`;
        default: return JSON.stringify(String(c));
    }
}
function literalValue(field, lit, micros) {
    if (lit.type === 'NUMBER') return canon(field, lit.text, micros);
    if (lit.type === 'TIMESTAMP') return micros(lit.text.replace(' ', 'T').replace(/\+00$/, 'Z'));
    if (lit.type === 'DATETIME') return lit.text.replace(' ', 'T');
    return canon(field, lit.text, micros);
}
const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const eq = (a, b) => a !== null && b !== null && cmp(a, b) === 0;

export function makeStatements(ctx) {
    // ctx: { state(), getTable(p, d, t), putTable(p, d, t, tbl), tableResource(p, d, t, r), micros }
    const { getTable, micros } = ctx;
    const log = () => (ctx.state().statements ??= []);
    const need = (ref) => {
        const t = getTable(...ref);
        if (!t) throw Object.assign(new Error(`Not found: Table ${ref[0]}:${ref[1]}.${ref[2]}`), { sqlError: true });
        return t;
    };
    const fieldOf = (tbl, name) => {
        const f = tbl.resource.schema.fields.find((x) => x.name === name);
        if (!f) throw Object.assign(new Error(`Unrecognized name: ${name}`), { sqlError: true });
        return f;
    };

    function clone(P) {
        const dst = P.table(); P.lit(' LIKE '); const src = P.table(); P.end();
        const s = need(src);
        if (getTable(...dst)) throw Object.assign(new Error(`Already Exists: Table ${dst.join('.')}`), { sqlError: true });
        const r = structuredClone(s.resource);
        ctx.putTable(...dst, { resource: ctx.tableResource(...dst, r), rows: [] });
    }

    function swap(P) {
        P.lit('TRUNCATE TABLE '); const dst = P.table(); P.lit('; INSERT INTO ');
        const dst2 = P.table(); P.lit(' ('); const cols = P.list(() => P.ident()); P.lit(') SELECT ');
        const cols2 = P.list(() => P.ident()); P.lit(' FROM '); const src = P.table();
        P.lit('; COMMIT TRANSACTION;'); P.end();
        if (dst.join('.') !== dst2.join('.') || cols.join('\0') !== cols2.join('\0')) throw new Error('swap statement names differ');
        const d = need(dst), s = need(src);
        cols.forEach((c) => { fieldOf(d, c); fieldOf(s, c); });
        d.rows = s.rows.map((r) => Object.fromEntries(cols.map((c) => [c, r[c] ?? null])));
    }

    // cond := T.`k` = S.`k` | T.`c` BETWEEN lit AND lit, joined with " AND "
    function conditions(P, stopAt) {
        const out = [];
        for (;;) {
            P.lit('T.'); const col = P.ident();
            if (P.tryLit(' = S.')) {
                const other = P.ident();
                if (other !== col) P.fail('the same key on both sides');
                out.push({ kind: 'eq', col });
            } else {
                P.lit(' BETWEEN '); const lo = P.literal(); P.lit(' AND '); const hi = P.literal();
                out.push({ kind: 'between', col, lo, hi });
            }
            if (stopAt.some((s) => P.peek(s))) return out;
            P.lit(' AND ');
        }
    }

    function merge(P) {
        const dst = P.table();
        P.lit(' T USING (SELECT * EXCEPT (_bp_row_num, '); const hidden = P.ident();
        P.lit(') FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY ');
        const keys = P.list(() => P.ident()); P.lit(' ORDER BY ');
        // Each ordering column descending: the watermark, if any, then the hidden one.
        const order = P.list(() => { const c = P.ident(); P.lit(' DESC'); return c; });
        if (order[order.length - 1] !== hidden || order.length > 2) P.fail(`ORDER BY [watermark DESC, ]${hidden} DESC`);
        P.lit(') AS _bp_row_num FROM '); const src = P.table(); P.lit(') WHERE _bp_row_num = 1) S ON ');
        const on = conditions(P, [' WHEN ']);
        let set = [];
        if (P.tryLit(' WHEN MATCHED THEN UPDATE SET ')) {
            set = P.list(() => { const a = P.ident(); P.lit(' = S.'); const b = P.ident(); if (a !== b) P.fail('col = S.col'); return a; });
        }
        P.lit(' WHEN NOT MATCHED THEN INSERT ('); const ins = P.list(() => P.ident()); P.lit(') VALUES (');
        const vals = P.list(() => { P.lit('S.'); return P.ident(); }); P.lit(')');
        if (ins.join('\0') !== vals.join('\0')) P.fail('INSERT (cols) VALUES (S.cols)');
        let del = null;
        if (P.tryLit(' WHEN NOT MATCHED BY SOURCE AND ')) { del = conditions(P, [' THEN DELETE']); P.lit(' THEN DELETE'); }
        P.end();
        if (!on.some((c) => c.kind === 'eq')) throw new Error('MERGE without key equality');
        const T = need(dst), S = need(src);
        const tf = (c) => fieldOf(T, c);
        [...keys, ...ins, ...set].forEach((c) => { tf(c); fieldOf(S, c); });
        if (ins.includes(hidden) || set.includes(hidden)) P.fail(`${hidden} left out of the merged columns`);
        // The deduplicated source: per key the greatest by the ordering columns in turn; of rows
        // equal in all of them, the first staged (BigQuery promises none in particular).
        const sf = (c) => fieldOf(S, c);
        const best = new Map();
        const later = (r, cur) => {
            for (const c of order) {
                const a = canon(sf(c), r[c], micros), b = canon(sf(c), cur[c], micros);
                // Descending puts NULL last.
                if (a === null || b === null) { if (a !== b) return b === null; continue; }
                const d = cmp(a, b);
                if (d !== 0) return d > 0;
            }
            return false;
        };
        for (const r of S.rows) {
            const k = JSON.stringify(keys.map((c) => String(canon(tf(c), r[c], micros))));
            const cur = best.get(k);
            if (!cur || later(r, cur)) best.set(k, r);
        }
        const holds = (conds, t, s) => conds.every((c) => {
            const f = tf(c.col), tv = canon(f, t[c.col], micros);
            if (c.kind === 'eq') return eq(tv, canon(f, s[c.col], micros));
            return tv !== null && cmp(tv, literalValue(f, c.lo, micros)) >= 0 && cmp(tv, literalValue(f, c.hi, micros)) <= 0;
        });
        const matchedTargets = new Set();
        const inserts = [];
        for (const s of best.values()) {
            const hits = T.rows.filter((t) => holds(on, t, s));
            if (hits.length > 1) throw Object.assign(new Error('UPDATE/MERGE must match at most one source row for each target row'), { sqlError: true });
            if (hits.length === 1) {
                matchedTargets.add(hits[0]);
                for (const c of set) hits[0][c] = s[c] ?? null;
            } else {
                inserts.push(Object.fromEntries(T.resource.schema.fields.map((f) => [f.name, ins.includes(f.name) ? (s[f.name] ?? null) : null])));
            }
        }
        if (del) T.rows = T.rows.filter((t) => matchedTargets.has(t) || !holds(del, t, null));
        T.rows.push(...inserts);
    }

    function persist(P, ref) {
        P.lit(' (source_table, dest_table, last_watermark, `rows`, run_ts) VALUES (');
        const key = P.sqlString(); P.lit(', '); const dest = P.sqlString(); P.lit(', ');
        const wm = P.sqlString(); P.lit(', '); const rows = P.re(/\d+/y, 'row count')[0];
        P.lit(', CURRENT_TIMESTAMP())'); P.end();
        const t = need(ref);
        ['source_table', 'dest_table', 'last_watermark', 'rows', 'run_ts'].forEach((c) => fieldOf(t, c));
        const st = ctx.state();
        st.clock = Math.max((st.clock ?? 0) + 1, Date.now() * 1000);
        t.rows.push({ source_table: key, dest_table: dest, last_watermark: wm, rows, run_ts: String(st.clock) });
    }

    // A statement job: {no_destination: true}, {no_destination: true, error} or null (not ours).
    function job(p, q) {
        const P = new Parser(q);
        let run;
        if (P.tryLit('CREATE TABLE ')) run = () => clone(P);
        else if (P.tryLit('BEGIN TRANSACTION; ')) run = () => swap(P);
        else if (P.tryLit('MERGE INTO ')) run = () => merge(P);
        else if (P.tryLit('INSERT INTO ')) { run = () => persist(P, P.table()); }
        else return null;
        log().push(q);
        try { run(); } catch (e) {
            if (!e.sqlError) throw Object.assign(new Error(`stand-in: unsupported statement (${e.message}): ${q}`), { unsupported: true });
            return { no_destination: true, error: e.message };
        }
        return { no_destination: true };
    }

    // A query: {schema, rows}, {error} or null (not ours).
    function query(p, q) {
        const P = new Parser(q);
        try {
            if (P.tryLit('SELECT last_watermark FROM ')) {
                const ref = P.table(); P.lit(' WHERE source_table = '); const key = P.sqlString();
                P.lit(' AND dest_table = '); const dest = P.sqlString(); P.lit(' ORDER BY run_ts DESC LIMIT 1'); P.end();
                log().push(q);
                const t = getTable(...ref);
                if (!t) return { error: `Not found: Table ${ref.join('.')}` };
                const hits = t.rows.filter((r) => r.source_table === key && r.dest_table === dest)
                    .sort((a, b) => cmp(micros(b.run_ts), micros(a.run_ts)));
                return { schema: { fields: [{ name: 'last_watermark', type: 'STRING' }] }, rows: hits.slice(0, 1).map((r) => ({ last_watermark: r.last_watermark })) };
            }
            if (P.tryLit('SELECT FORMAT(')) {
                P.i -= 'FORMAT('.length;
                const items = P.list(() => {
                    P.lit("FORMAT('%T', MIN("); const c = P.ident(); P.re(/\)\) AS lo_(\d+), /y, 'lo alias');
                    P.lit("FORMAT('%T', MAX("); const c2 = P.ident(); P.re(/\)\) AS hi_(\d+)/y, 'hi alias');
                    if (c !== c2) P.fail('the same column');
                    return c;
                });
                P.lit(' FROM '); const ref = P.table(); P.end();
                log().push(q);
                const t = getTable(...ref);
                if (!t) return { error: `Not found: Table ${ref.join('.')}` };
                const row = {}, fields = [];
                items.forEach((c, i) => {
                    const f = t.resource.schema.fields.find((x) => x.name === c);
                    if (!f) throw Object.assign(new Error(`Unrecognized name: ${c}`), { sqlError: true });
                    const vals = t.rows.map((r) => canon(f, r[c], micros)).filter((v) => v !== null).sort(cmp);
                    row[`lo_${i}`] = formatT(f, vals.length ? vals[0] : null);
                    row[`hi_${i}`] = formatT(f, vals.length ? vals[vals.length - 1] : null);
                    fields.push({ name: `lo_${i}`, type: 'STRING' }, { name: `hi_${i}`, type: 'STRING' });
                });
                return { schema: { fields }, rows: [row] };
            }
        } catch (e) {
            if (e.sqlError) return { error: e.message };
            throw Object.assign(new Error(`stand-in: unsupported statement (${e.message}): ${q}`), { unsupported: true });
        }
        return null;
    }

    return { job, query };
}
