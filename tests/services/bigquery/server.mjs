// BigQuery stand-in for the test suite and the benchmarks: OAuth2 token endpoint, metadata
// server, REST v2 (tables, jobs, queries, tabledata.insertAll) over HTTP, and the Storage Read and
// Write APIs over plain-text gRPC.
//
// The gRPC messages come from Google's published protos (npm google-proto-files) through
// protobufjs, so a wrong field number on the client's side shows up as a failed test. Read
// sessions serve Arrow IPC messages written by npm apache-arrow; appended rows are decoded with
// the descriptor the client sent (protobufjs). Every Storage call must carry the
// x-goog-request-params routing header naming its resource, percent-encoded; calls without it
// are refused, as the real service does now and then.
//
// CLI:
//   node tests/services/bigquery/server.mjs --state-dir DIR [--watch-stdin]
//   Listens on 127.0.0.1 (HTTP and gRPC, free ports) and prints "HTTP_PORT GRPC_PORT" on the
//   first line of stdout once both listen. Before that it writes into DIR, with a key pair made at
//   start: service_account.json (token_uri pointing here), service_account_other_key.json (same
//   account, a key the token endpoint does not know), authorized_user.json.
//   Stops on SIGTERM/SIGINT, and with --watch-stdin also when its stdin closes.
//
// Tokens: POST /token (jwt-bearer assertions verified with RS256 against the test key: iss any
// account of standin-project, aud = this token_uri, scope, iat/exp; refresh_token grants checked
// against authorized_user.json, any client id that starts with its client_id). Tokens are counted
// per issuer / client id (parallel tests use their own); identities containing "short-lived" get
// tokens with expires_in 0.
// GET /computeMetadata/v1/... (Metadata-Flavor: Google required). REST calls need a token issued
// here; Storage calls accept one or a self-signed service-account JWT whose aud is
// https://bigquerystorage.googleapis.com/.
//
// REST (under /bigquery/v2, path segments percent-decoded): tables get/insert/patch/delete,
// tables/{t}/insertAll, jobs insert/get, queries (jobs.query) and queries/{id} (getQueryResults).
// insertAll keeps an INT64 given as a string exactly and refuses one that is no integer in range
// (an insertErrors entry); a JSON number is read as a double, so digits past 2^53 are lost as
// with any reader that holds numbers as doubles, and one with a fraction is refused. An INT64
// field refuses a Storage Write double, a STRING field anything but a string, and a DATE field a
// text that is no date (a time stamp's) or days past 9999-12-31, as the service does. Both
// writers' NUMERIC and BIGNUMERIC values are held to the type's scale, rounded half away from
// zero, and range (read_session.mjs heldDecimal): a value past the range is refused (an
// insertErrors entry, an AppendRows row error).
// Query texts must be registered through the control API; anything else is refused with 400.
// Datasets exist only once created through the control API.
//
// Control API (JSON; no credentials):
//   POST /__control/reset                 forget tables, datasets, queries, faults, logs, stats
//   POST /__control/dataset               {project, dataset}
//   POST /__control/table                 {project, dataset, table, schema: {fields}, rows: [{..}],
//                                         rows_per_batch} or, for benchmarks, {.., generate: N}
//                                         (columns id INT64, amount FLOAT64, name STRING,
//                                         ts TIMESTAMP built straight into Arrow)
//   GET  /__control/table?project=&dataset=&table=     {resource, rows} (NaN and the
//                                         infinities as texts: "NaN", "Infinity", "-Infinity")
//   DELETE /__control/table?project=&dataset=&table=  drops the table, as a user would
//   GET  /__control/tables                every table: [{project, dataset, table}]
//   GET  /__control/ipc?project=&dataset=&table=       the table's Arrow IPC stream, exactly
//                                         the messages a one-stream read session serves
//   POST /__control/queries               {query, schema, rows, incomplete: N (jobs.query answers
//                                         jobComplete=false N times), pending_polls: N (the job
//                                         stays running for N getQueryResults calls),
//                                         no_destination, error}. Not registered but answered
//                                         from the table: the source's MAX(watermark) query
//                                         (read_session.mjs).
//   GET  /__control/sessions              read sessions so far: {name, parent, table, streams,
//                                         selected, restriction, max_stream_count}
//   POST /__control/faults                one fault or a list, applied to the next matching calls:
//                                         {kind: "status" (HTTP: status, body) | "grpc" (code,
//                                         message, after_batches for ReadRows, after_append for
//                                         AppendRows: fail once the rows are in) | "slow" (delay_ms)
//                                         | "row_errors" (indexes) | "job_error" (jobs.insert:
//                                         the statement is not run, the job ends with an
//                                         errorResult carrying message, none when absent, or
//                                         with error_result as given, whatever its type, after
//                                         pending_polls jobs.get answers RUNNING; matched against
//                                         "METHOD /path jobId") | "row_count" (FinalizeWriteStream
//                                         reports row_count), count (default 1),
//                                         match: substring of "METHOD /path" or "Rpc resource"}
//   POST /__control/knobs                 {token_lifetime: seconds, discard: true (insertAll bodies
//                                         parsed, appended rows counted, both then dropped)}
//   GET  /__control/requests              calls so far (no token, assertion or secret in them;
//                                         insertAll and AppendRows calls with their rows, appends
//                                         with their offset)
//   GET  /__control/statements            statement jobs and queries run by statements.mjs, in order
//   GET  /__control/stats                 {tokens: {jwt: {iss: n}, refresh: {client_id: n},
//                                         metadata: n}, write_streams}
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as grpc from '@grpc/grpc-js';
import protobuf from 'protobufjs';
import 'protobufjs/ext/descriptor/index.js';
import * as arrow from 'apache-arrow';
import { makeStatements } from './statements.mjs';
import { computedQuery, decimalData, decimalType, heldDecimal, parseRestriction, startPolls, stillRunning } from './read_session.mjs';

// ---------- command line ----------
const opts = { stateDir: null, watchStdin: false };
for (let i = 2; i < process.argv.length; i++) {
    const a = process.argv[i];
    if (a === '--state-dir') opts.stateDir = process.argv[++i];
    else if (a === '--watch-stdin') opts.watchStdin = true;
    else throw new Error(`unknown argument ${a}`);
}
if (!opts.stateDir) throw new Error('--state-dir is required');

// ---------- protos ----------
const here = path.dirname(fileURLToPath(import.meta.url));
const protoBase = path.join(here, '..', 'node_modules', 'google-proto-files');
const root = new protobuf.Root();
root.resolvePath = (_origin, target) => path.join(protoBase, target);
root.loadSync('google/cloud/bigquery/storage/v1/storage.proto', { keepCase: true });
root.resolveAll();
const T = (name) => root.lookupType(`google.cloud.bigquery.storage.v1.${name}`);

// ---------- keys and credential files ----------
const STORAGE_AUDIENCE = 'https://bigquerystorage.googleapis.com/';
const SCOPE = (s) => `https://www.googleapis.com/auth/${s}`;
const PROJECT = 'standin-project';
const CLIENT_EMAIL = `loader@${PROJECT}.iam.gserviceaccount.com`;
const USER = { client_id: 'standin-client.apps', client_secret: 'standin-client-secret',
               refresh_token: 'standin-refresh-token', quota_project_id: 'standin-quota' };
const METADATA_PROJECT = 'standin-metadata-project';
const rsa = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const key = rsa();
const otherKey = rsa();
const pem = (k) => k.privateKey.export({ type: 'pkcs8', format: 'pem' });

// ---------- state ----------
let state;
function resetState() {
    state = {
        datasets: new Set(), tables: new Map(), queries: new Map(), jobs: new Map(),
        faults: [], log: [], tokens: new Map(),
        stats: { tokens: { jwt: {}, refresh: {}, metadata: 0 }, write_streams: 0 },
        sessions: new Map(), streams: new Map(), knobs: { token_lifetime: 3600 }, seq: 0,
    };
}
resetState();
const tkey = (p, d, t) => `${p}/${d}/${t}`;
const nextId = (prefix) => `${prefix}${++state.seq}`;

function takeFault(kinds, subject) {
    const i = state.faults.findIndex((f) => kinds.includes(f.kind) &&
        (!f.match || subject.includes(f.match)));
    if (i < 0) return null;
    const f = state.faults[i];
    f.count = (f.count ?? 1) - 1;
    if (f.count <= 0) state.faults.splice(i, 1);
    return f;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------- tokens ----------
// Identities (issuer or client id) containing "short-lived" get tokens that expire at once.
function issueToken(kind, scopes, identity = '') {
    const token = `standin-${kind}-${crypto.randomBytes(12).toString('hex')}`;
    const lifetime = identity.includes('short-lived') ? 0 : state.knobs.token_lifetime;
    state.tokens.set(token, { scopes, expires: Date.now() + lifetime * 1000 });
    return { access_token: token, expires_in: lifetime, token_type: 'Bearer' };
}

function b64url(s) { return Buffer.from(s, 'base64url'); }

// A JWT signed with the test key; its claims, or an error text.
function verifyJwt(jwt) {
    const parts = String(jwt).split('.');
    if (parts.length !== 3) return { error: 'malformed assertion' };
    let header, claims;
    try {
        header = JSON.parse(b64url(parts[0]).toString());
        claims = JSON.parse(b64url(parts[1]).toString());
    } catch { return { error: 'assertion is not JSON' }; }
    if (header.alg !== 'RS256' || header.typ !== 'JWT') return { error: 'bad JWT header' };
    const ok = crypto.verify('RSA-SHA256', Buffer.from(`${parts[0]}.${parts[1]}`),
                             key.publicKey, b64url(parts[2]));
    if (!ok) return { error: 'Invalid JWT Signature.' };
    const now = Math.floor(Date.now() / 1000);
    if (!String(claims.iss).endsWith(`@${PROJECT}.iam.gserviceaccount.com`)) return { error: 'unknown issuer' };
    if (typeof claims.iat !== 'number' || typeof claims.exp !== 'number' ||
        claims.exp <= now || claims.exp - claims.iat > 3600 || claims.iat > now + 300) {
        return { error: 'Invalid JWT: token times' };
    }
    return { header, claims };
}

function bearer(headerValue) {
    const m = /^Bearer (.+)$/.exec(headerValue || '');
    return m ? m[1] : null;
}

// REST: a token issued here, not expired, with the BigQuery scope.
function restAuthorized(req) {
    const t = state.tokens.get(bearer(req.headers.authorization));
    return t && t.expires > Date.now() && t.scopes.includes(SCOPE('bigquery'));
}

// ---------- Arrow ----------
function arrowType(field) {
    switch (field.type) {
        case 'STRING': case 'JSON': return new arrow.Utf8();
        case 'BYTES': return new arrow.Binary();
        case 'INTEGER': case 'INT64': return new arrow.Int64();
        case 'FLOAT': case 'FLOAT64': return new arrow.Float64();
        case 'BOOLEAN': case 'BOOL': return new arrow.Bool();
        case 'TIMESTAMP': return new arrow.Timestamp(arrow.TimeUnit.MICROSECOND, 'UTC');
        case 'DATETIME': return new arrow.Timestamp(arrow.TimeUnit.MICROSECOND);
        case 'DATE': return new arrow.DateDay();
        case 'TIME': return new arrow.TimeMicrosecond();
        case 'NUMERIC': case 'DECIMAL': case 'BIGNUMERIC': case 'BIGDECIMAL': return decimalType(field);
        default: throw new Error(`stand-in: no Arrow type for ${field.type}`);
    }
}

const MICROS_PER_DAY = 86400000000n;
// Table rows hold REST-style values (texts); these turn them into Arrow values.
function arrowValue(field, v) {
    if (v === null || v === undefined) return null;
    switch (field.type) {
        case 'INTEGER': case 'INT64': return BigInt(v);
        case 'FLOAT': case 'FLOAT64': return Number(v);
        case 'BOOLEAN': case 'BOOL': return v === true || v === 'true';
        case 'BYTES': return Buffer.from(String(v), 'base64');
        case 'TIMESTAMP': case 'DATETIME': return micros(v);
        case 'DATE': return Date.parse(`${v}T00:00:00Z`);
        case 'TIME': return micros(`1970-01-01T${v}Z`);
        default: return String(v);
    }
}

// Microseconds since the epoch from a digit text (micros) or an ISO text (exact to the µs).
function micros(v) {
    const s = String(v);
    if (/^-?\d+$/.test(s)) return BigInt(s);
    const m = /^(.*?)(?:\.(\d{1,6}))?(Z|[+-]\d\d:\d\d)?$/.exec(s.replace(' ', 'T'));
    const whole = Date.parse(`${m[1]}${m[3] || 'Z'}`);
    return BigInt(whole) * 1000n + BigInt((m[2] || '').padEnd(6, '0') || '0');
}

// Splits an IPC stream into its encapsulated messages.
function ipcMessages(bytes) {
    const out = [];
    let pos = 0;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    while (pos + 8 <= bytes.length) {
        if (view.getUint32(pos, true) !== 0xFFFFFFFF) throw new Error('no continuation marker');
        const len = view.getInt32(pos + 4, true);
        if (len === 0) break;
        const msg = arrow.Message.decode(bytes.subarray(pos + 8, pos + 8 + len));
        const end = pos + 8 + len + Number(msg.bodyLength);
        out.push(Buffer.from(bytes.subarray(pos, end)));
        pos = end;
    }
    return out;
}

// Arrow batches of a table (selected fields in table order, restricted rows).
function encodeTable(tbl, selected, predicate) {
    if (tbl.generated) return tbl.generated;
    const fields = tbl.resource.schema.fields.filter((f) => !selected.length || selected.includes(f.name));
    const schema = new arrow.Schema(fields.map((f) => new arrow.Field(f.name, arrowType(f),
                                                                       f.mode !== 'REQUIRED')));
    const rows = tbl.rows.filter(predicate);
    const per = tbl.rowsPerBatch || 1000;
    const batches = [];
    for (let i = 0; i < rows.length; i += per) {
        const chunk = rows.slice(i, i + per);
        const data = {};
        for (const f of fields) {
            const values = chunk.map((r) => arrowValue(f, r[f.name]));
            data[f.name] = ['TIMESTAMP', 'DATETIME', 'TIME'].includes(f.type)
                ? { data: [bigintData(arrowType(f), values)] }
                : arrowType(f) instanceof arrow.Decimal ? { data: [decimalData(f, values)] }
                : arrow.vectorFromArray(values, arrowType(f));
        }
        batches.push(new arrow.RecordBatch(schema, arrow.makeData({
            type: new arrow.Struct(schema.fields), length: chunk.length, nullCount: 0,
            children: fields.map((f) => data[f.name].data[0]) })));
    }
    return serialize(schema, batches);
}

// 64-bit values (BigInt or null) as Arrow data of `type`, exact to the microsecond.
function bigintData(type, values) {
    const n = values.length;
    const data = new BigInt64Array(n);
    const bitmap = new Uint8Array((n + 7) >> 3);
    let nulls = 0;
    values.forEach((v, i) => {
        if (v === null) { nulls++; return; }
        data[i] = v;
        bitmap[i >> 3] |= 1 << (i & 7);
    });
    return arrow.makeData({ type, length: n, nullCount: nulls, nullBitmap: nulls ? bitmap : undefined, data });
}

function serialize(schema, batches) {
    const table = new arrow.Table(schema, batches);
    const msgs = ipcMessages(arrow.tableToIPC(table, 'stream'));
    return { schema: msgs[0], batches: msgs.slice(1).map((bytes, i) => ({ bytes, rows: batches[i].numRows, batch: batches[i] })) };
}

function generateTable(n, perBatch) {
    const schema = new arrow.Schema([
        new arrow.Field('id', new arrow.Int64(), false), new arrow.Field('amount', new arrow.Float64()),
        new arrow.Field('name', new arrow.Utf8()),
        new arrow.Field('ts', new arrow.Timestamp(arrow.TimeUnit.MICROSECOND, 'UTC')),
    ]);
    const names = ['alpha', 'bravo', 'charlie', 'delta-delta', 'echo'];
    const batches = [];
    for (let start = 0; start < n; start += perBatch) {
        const len = Math.min(perBatch, n - start);
        const ids = new BigInt64Array(len), amounts = new Float64Array(len), ts = new BigInt64Array(len);
        const nm = new Array(len);
        for (let i = 0; i < len; i++) {
            const id = start + i;
            ids[i] = BigInt(id); amounts[i] = id * 0.25; ts[i] = 1700000000000000n + BigInt(id);
            nm[i] = names[id % 5];
        }
        const cols = [arrow.makeVector(ids), arrow.makeVector(amounts), arrow.vectorFromArray(nm, new arrow.Utf8()),
                      { data: [bigintData(schema.fields[3].type, Array.from(ts))] }];
        batches.push(new arrow.RecordBatch(schema, arrow.makeData({
            type: new arrow.Struct(schema.fields), length: len, nullCount: 0,
            children: cols.map((c) => c.data[0]) })));
    }
    return serialize(schema, batches);
}

// ---------- REST ----------
function restError(res, status, message, reason = 'invalid') {
    const statusName = { 400: 'INVALID_ARGUMENT', 401: 'UNAUTHENTICATED', 404: 'NOT_FOUND',
                         409: 'ALREADY_EXISTS', 429: 'RESOURCE_EXHAUSTED' }[status] || 'INTERNAL';
    sendJson(res, status, { error: { code: status, message, errors: [{ message, domain: 'global', reason }], status: statusName } });
}

function sendJson(res, status, body, headers = {}) {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=UTF-8', ...headers });
    res.end(text);
}

function tableResource(p, d, t, r) {
    return {
        kind: 'bigquery#table', id: `${p}:${d}.${t}`, type: 'TABLE',
        tableReference: { projectId: p, datasetId: d, tableId: t },
        schema: r.schema, ...(r.timePartitioning ? { timePartitioning: r.timePartitioning } : {}),
        ...(r.clustering ? { clustering: r.clustering } : {}),
    };
}

function getTable(p, d, t) { return state.tables.get(tkey(p, d, t)); }

// A stored row for the control API: NaN and the infinities (Storage Write rows hold them as
// numbers, which JSON cannot carry) as the texts BigQuery's REST answers use.
function shownRow(row) {
    return Object.fromEntries(Object.entries(row).map(([k, v]) =>
        [k, typeof v === 'number' && !Number.isFinite(v) ? String(v) : v]));
}

function withRows(tbl) {
    return { ...tbl.resource, numRows: String(tbl.generated ? tbl.generatedRows : tbl.rows.length) };
}

const INT64_MIN = -(2n ** 63n), INT64_MAX = 2n ** 63n - 1n;
// An INT64 given as a JSON string (as Google's clients send 64-bit integers) is kept exactly when
// it is an integer in range; a JSON number was read as a double by JSON.parse, as by any reader
// that holds numbers as doubles.
function int64TextOk(v) {
    return /^-?\d+$/.test(v) && BigInt(v) >= INT64_MIN && BigInt(v) <= INT64_MAX;
}

function checkRow(fields, json) {
    const errors = [];
    for (const k of Object.keys(json)) {
        if (!fields.some((f) => f.name === k)) errors.push({ reason: 'invalid', location: k, debugInfo: '', message: `no such field: ${k}.` });
    }
    for (const f of fields) {
        const v = json[f.name];
        if (f.mode === 'REQUIRED' && (v === undefined || v === null)) {
            errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: `Missing required field: ${f.name}.` });
        }
        // A STRING takes a JSON string only: a number is refused, not turned into text.
        if (f.type === 'STRING' && (typeof v === 'number' || typeof v === 'boolean')) {
            errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: `Cannot convert value to string: ${v}` });
        }
        if (['INTEGER', 'INT64'].includes(f.type) && typeof v === 'string' && !int64TextOk(v)) {
            errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: `Cannot convert value to integer (bad value): ${v}` });
        }
        // A number with a fraction is no integer: refused, not cut.
        if (['INTEGER', 'INT64'].includes(f.type) && typeof v === 'number' && !Number.isInteger(v)) {
            errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: `Cannot convert value to integer (bad value): ${v}` });
        }
        // A DATE takes a date's text only: a time stamp's is refused, not cut to its day.
        if (f.type === 'DATE' && v !== undefined && v !== null && !dateTextOk(v)) {
            errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: `Invalid date: '${v}'` });
        }
    }
    return errors;
}

// A calendar day written YYYY-[M]M-[D]D, years 1 to 9999.
function dateTextOk(v) {
    const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(v));
    if (!m || Number(m[1]) < 1) return false;
    const d = new Date(Date.UTC(2000, Number(m[2]) - 1, Number(m[3])));
    d.setUTCFullYear(Number(m[1]));
    return d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

// Days since 1970-01-01 that a DATE holds: 0001-01-01 to 9999-12-31.
const FIRST_DAY = -719162n, LAST_DAY = 2932896n;

// What a Storage Write row's DATE fields hold: days in range (an int32 or int64 field), or a
// date's text (a string field). Errors as insertErrors entries.
function dateErrors(fields, row) {
    const errors = [];
    for (const f of fields) {
        const v = row[f.name];
        if (f.type !== 'DATE' || v === undefined || v === null) continue;
        const s = String(v);
        const ok = /^-?\d+$/.test(s) ? BigInt(s) >= FIRST_DAY && BigInt(s) <= LAST_DAY : dateTextOk(s);
        if (!ok) errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: `Invalid date: '${s}'` });
    }
    return errors;
}

// A written row as the table holds it: { row, errors }, the row's NUMERIC and BIGNUMERIC values
// held to their type's scale and range (heldDecimal), for insertAll and Storage Write alike.
const DECIMAL_TYPES = ['NUMERIC', 'DECIMAL', 'BIGNUMERIC', 'BIGDECIMAL'];
function holdRow(fields, json) {
    const errors = [];
    const row = { ...json };
    for (const f of fields) {
        const v = row[f.name];
        if (!DECIMAL_TYPES.includes(f.type) || v === null || v === undefined) continue;
        const held = heldDecimal(f, v);
        if (held.error) errors.push({ reason: 'invalid', location: f.name, debugInfo: '', message: held.error });
        else row[f.name] = held.value;
    }
    return { row, errors };
}

function queryJob(p, q, spec) {
    const jobId = nextId('standin_job_');
    const job = { jobReference: { projectId: p, jobId, location: 'US' }, configuration: { query: { query: q, useLegacySql: false } },
                  status: { state: 'DONE' }, spec };
    if (spec.error) {
        job.status.errorResult = { reason: 'invalidQuery', message: spec.error };
        job.status.errors = [job.status.errorResult];
    } else if (!spec.no_destination) {
        const anon = { projectId: p, datasetId: '_standin_anon', tableId: `anon_${jobId}` };
        job.configuration.query.destinationTable = anon;
        state.tables.set(tkey(p, anon.datasetId, anon.tableId), { resource: tableResource(p, anon.datasetId, anon.tableId, { schema: spec.schema }), rows: spec.rows.map((r) => ({ ...r })) });
    }
    state.jobs.set(`${p}/${jobId}`, job);
    return job;
}

// The destination's statement jobs and queries (statements.mjs).
const statements = makeStatements({
    state: () => state, getTable, micros, tableResource,
    putTable: (p, d, t, tbl) => state.tables.set(tkey(p, d, t), tbl),
});
function ownStatement(res, run) {
    try { return run(); } catch (e) {
        if (!e.unsupported) throw e;
        restError(res, 400, e.message);
        return undefined;
    }
}

function fRows(schema, rows) {
    return rows.map((r) => ({ f: schema.fields.map((f) => ({ v: r[f.name] === undefined || r[f.name] === null ? null : String(r[f.name]) })) }));
}

// A job as jobs.insert and jobs.get show it: RUNNING while it has polls pending.
function jobAnswer(job) {
    const shown = publicJob(job);
    return job.pending > 0 ? { ...shown, status: { state: 'RUNNING' } } : shown;
}

function publicJob(job) { const { spec, ...rest } = job; return { kind: 'bigquery#job', id: `${job.jobReference.projectId}:US.${job.jobReference.jobId}`, ...rest }; }

async function handleRest(req, res, segs, body, url) {
    const [projects, p, kind, a, b, c, d] = segs;
    if (projects !== 'projects' || !p) return restError(res, 404, 'Not found: URL');
    const method = req.method;
    if (kind === 'datasets' && b === 'tables') {
        if (!state.datasets.has(`${p}/${a}`)) return restError(res, 404, `Not found: Dataset ${p}:${a}`, 'notFound');
        if (c === undefined && method === 'POST') {
            const r = JSON.parse(body);
            const ref = r.tableReference || {};
            if (ref.projectId !== p || ref.datasetId !== a || !ref.tableId) return restError(res, 400, 'Invalid table reference');
            if (getTable(p, a, ref.tableId)) return restError(res, 409, `Already Exists: Table ${p}:${a}.${ref.tableId}`, 'duplicate');
            const tbl = { resource: tableResource(p, a, ref.tableId, r), rows: [] };
            state.tables.set(tkey(p, a, ref.tableId), tbl);
            return sendJson(res, 200, withRows(tbl));
        }
        const tbl = getTable(p, a, c);
        if (d === 'insertAll' && method === 'POST') {
            if (!tbl) return restError(res, 404, `Not found: Table ${p}:${a}.${c}`, 'notFound');
            const r = JSON.parse(body);
            req.logEntry.rows = (r.rows || []).length;
            if (state.knobs.discard) return sendJson(res, 200, { kind: 'bigquery#tableDataInsertAllResponse' });
            const fields = tbl.resource.schema.fields;
            tbl.seen ??= new Set();
            const insertErrors = [];
            const forced = takeFault(['row_errors'], `insertAll ${c}`);
            const held = (r.rows || []).map((row) => holdRow(fields, row.json || {}));
            (r.rows || []).forEach((row, index) => {
                const errors = [...checkRow(fields, row.json || {}), ...held[index].errors];
                if (forced && forced.indexes.includes(index)) errors.push({ reason: 'invalid', location: '', debugInfo: '', message: 'forced row error' });
                if (errors.length) insertErrors.push({ index, errors });
            });
            if (insertErrors.length && !r.skipInvalidRows) {
                (r.rows || []).forEach((_row, index) => {
                    if (!insertErrors.some((e) => e.index === index)) insertErrors.push({ index, errors: [{ reason: 'stopped', location: '', debugInfo: '', message: '' }] });
                });
                insertErrors.sort((x, y) => x.index - y.index);
                return sendJson(res, 200, { kind: 'bigquery#tableDataInsertAllResponse', insertErrors });
            }
            (r.rows || []).forEach((row, index) => {
                if (insertErrors.some((e) => e.index === index)) return;
                if (row.insertId && tbl.seen.has(row.insertId)) return;
                if (row.insertId) tbl.seen.add(row.insertId);
                tbl.rows.push(held[index].row);
            });
            return sendJson(res, 200, { kind: 'bigquery#tableDataInsertAllResponse', ...(insertErrors.length ? { insertErrors } : {}) });
        }
        if (d !== undefined) return restError(res, 404, 'Not found: URL');
        if (!tbl) return restError(res, 404, `Not found: Table ${p}:${a}.${c}`, 'notFound');
        if (method === 'GET') return sendJson(res, 200, withRows(tbl));
        if (method === 'DELETE') { state.tables.delete(tkey(p, a, c)); res.writeHead(204); return res.end(); }
        if (method === 'PATCH') {
            const r = JSON.parse(body);
            const old = tbl.resource.schema.fields;
            const next = (r.schema && r.schema.fields) || old;
            if (next.length < old.length || old.some((f, i) => next[i].name !== f.name || next[i].type !== f.type)) {
                return restError(res, 400, 'Provided Schema does not match Table: fields may only be added');
            }
            tbl.resource.schema = { fields: next };
            return sendJson(res, 200, withRows(tbl));
        }
    }
    if (kind === 'jobs') {
        if (method === 'POST' && a === undefined) {
            const r = JSON.parse(body);
            const q = r.configuration && r.configuration.query && r.configuration.query.query;
            if (!q || r.configuration.query.useLegacySql !== false) return restError(res, 400, 'stand-in: only standard-SQL query jobs are supported');
            const forced = takeFault(['job_error'], `POST /${segs.join('/')} ${(r.jobReference || {}).jobId || ''}`);
            if (forced) {
                const job = { jobReference: { projectId: p, jobId: (r.jobReference || {}).jobId || nextId('standin_job_'), location: 'US' },
                              configuration: r.configuration, spec: {},
                              status: { state: 'DONE', errorResult: 'error_result' in forced ? forced.error_result
                                        : { reason: 'stand-in', ...(forced.message ? { message: forced.message } : {}) } } };
                job.pending = forced.pending_polls || 0;
                state.jobs.set(`${p}/${job.jobReference.jobId}`, job);
                return sendJson(res, 200, jobAnswer(job));
            }
            const spec = state.queries.get(q) ?? ownStatement(res, () => statements.job(p, q));
            if (spec === undefined) return undefined;
            if (!spec) return restError(res, 400, `stand-in: unsupported statement: ${q}`);
            const job = queryJob(p, q, spec);
            if (r.jobReference && r.jobReference.jobId) {
                state.jobs.delete(`${p}/${job.jobReference.jobId}`);
                job.jobReference.jobId = r.jobReference.jobId;
                state.jobs.set(`${p}/${job.jobReference.jobId}`, job);
            }
            return sendJson(res, 200, publicJob(job));
        }
        if (method === 'GET' && a !== undefined) {
            const job = state.jobs.get(`${p}/${a}`);
            if (!job) return restError(res, 404, `Not found: Job ${p}:${a}`, 'notFound');
            const answer = jobAnswer(job);
            stillRunning(job);
            return sendJson(res, 200, answer);
        }
    }
    if (kind === 'queries') {
        if (method === 'POST' && a === undefined) {
            const r = JSON.parse(body);
            if (r.useLegacySql !== false) return restError(res, 400, 'stand-in: useLegacySql must be false');
            const spec = state.queries.get(r.query) ?? computedQuery(r.query, getTable)
                ?? ownStatement(res, () => statements.query(p, r.query));
            if (spec === undefined) return undefined;
            if (!spec) return restError(res, 400, `stand-in: unsupported statement: ${r.query}`);
            const job = queryJob(p, r.query, spec);
            if (spec.error) return restError(res, 400, spec.error);
            if (startPolls(job, spec)) return sendJson(res, 200, { kind: 'bigquery#queryResponse', jobReference: job.jobReference, jobComplete: false });
            if (spec.incomplete > 0) {
                spec.incomplete--;
                return sendJson(res, 200, { kind: 'bigquery#queryResponse', jobReference: job.jobReference, jobComplete: false });
            }
            return sendJson(res, 200, { kind: 'bigquery#queryResponse', jobReference: job.jobReference, jobComplete: true,
                                        schema: spec.schema, totalRows: String(spec.rows.length), rows: fRows(spec.schema, spec.rows), cacheHit: false });
        }
        if (method === 'GET' && a !== undefined) {
            const job = state.jobs.get(`${p}/${a}`);
            if (!job) return restError(res, 404, `Not found: Job ${p}:${a}`, 'notFound');
            if (stillRunning(job)) return sendJson(res, 200, { kind: 'bigquery#getQueryResultsResponse', jobReference: job.jobReference, jobComplete: false });
            const spec = job.spec;
            const start = Number(url.searchParams.get('pageToken') || 0);
            const max = Number(url.searchParams.get('maxResults') || spec.rows.length);
            const rows = spec.rows.slice(start, start + max);
            const next = start + rows.length < spec.rows.length ? { pageToken: String(start + rows.length) } : {};
            return sendJson(res, 200, { kind: 'bigquery#getQueryResultsResponse', jobReference: job.jobReference, jobComplete: true,
                                        schema: spec.schema, totalRows: String(spec.rows.length), rows: fRows(spec.schema, rows), ...next });
        }
    }
    return restError(res, 404, `stand-in: no such method ${method} ${segs.join('/')}`);
}

function handleToken(req, res, body) {
    const form = new URLSearchParams(body);
    const grant = form.get('grant_type');
    const entry = { transport: 'http', method: 'POST', path: '/token', grant_type: grant };
    state.log.push(entry);
    const refuse = (error, description) => { entry.status = 400; sendJson(res, 400, { error, error_description: description }); };
    if (grant === 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
        const v = verifyJwt(form.get('assertion'));
        if (v.error) return refuse('invalid_grant', v.error);
        entry.claims = v.claims;
        entry.kid = v.header.kid;
        const tokenUri = `http://127.0.0.1:${httpPort}/token`;
        if (v.claims.aud !== tokenUri) return refuse('invalid_grant', 'Invalid JWT: aud');
        const scopes = String(v.claims.scope || '').split(' ').filter(Boolean);
        if (!scopes.length) return refuse('invalid_scope', 'no scope');
        const jwtStats = state.stats.tokens.jwt;
        jwtStats[v.claims.iss] = (jwtStats[v.claims.iss] || 0) + 1;
        return sendJson(res, 200, issueToken('sa', scopes, v.claims.iss));
    }
    if (grant === 'refresh_token') {
        const client = form.get('client_id') || '';
        if (!client.startsWith(USER.client_id) || form.get('client_secret') !== USER.client_secret) return refuse('invalid_client', 'The OAuth client was not found.');
        if (form.get('refresh_token') !== USER.refresh_token) return refuse('invalid_grant', 'Bad Request');
        state.stats.tokens.refresh[client] = (state.stats.tokens.refresh[client] || 0) + 1;
        return sendJson(res, 200, issueToken('user', [SCOPE('bigquery'), SCOPE('cloud-platform'), SCOPE('bigquery.insertdata')], client));
    }
    return refuse('unsupported_grant_type', 'Invalid grant_type');
}

function handleMetadata(req, res, url) {
    state.log.push({ transport: 'http', method: req.method, path: url.pathname, query: url.search });
    if (req.headers['metadata-flavor'] !== 'Google') { res.writeHead(403); return res.end('Missing Metadata-Flavor header'); }
    const h = { 'Metadata-Flavor': 'Google' };
    const p = url.pathname.replace(/^\/computeMetadata\/v1\/?/, '');
    if (p === '') { res.writeHead(200, h); return res.end('instance/\nproject/\n'); }
    if (p === 'project/project-id') { res.writeHead(200, h); return res.end(METADATA_PROJECT); }
    if (p === 'instance/service-accounts/default/token') {
        const scopes = String(url.searchParams.get('scopes') || '').split(',').filter(Boolean);
        state.stats.tokens.metadata++;
        return sendJson(res, 200, issueToken('md', scopes.length ? scopes : [SCOPE('cloud-platform')]), h);
    }
    res.writeHead(404, h);
    res.end('not found');
}

function handleControl(req, res, url, body) {
    const p = url.pathname.slice('/__control/'.length);
    const q = (k) => url.searchParams.get(k);
    const json = body ? JSON.parse(body) : {};
    switch (`${req.method} ${p}`) {
        case 'POST reset': resetState(); return sendJson(res, 200, {});
        case 'POST dataset': state.datasets.add(`${json.project}/${json.dataset}`); return sendJson(res, 200, {});
        case 'POST table': {
            state.datasets.add(`${json.project}/${json.dataset}`);
            const tbl = { resource: tableResource(json.project, json.dataset, json.table, { schema: json.schema || { fields: [] } }),
                          rows: json.rows || [], rowsPerBatch: json.rows_per_batch };
            if (json.generate) {
                tbl.generated = generateTable(json.generate, json.rows_per_batch || 65536);
                tbl.generatedRows = json.generate;
                tbl.resource.schema = { fields: [{ name: 'id', type: 'INTEGER', mode: 'REQUIRED' }, { name: 'amount', type: 'FLOAT' },
                                                 { name: 'name', type: 'STRING' }, { name: 'ts', type: 'TIMESTAMP' }] };
            }
            state.tables.set(tkey(json.project, json.dataset, json.table), tbl);
            return sendJson(res, 200, {});
        }
        case 'GET table': {
            const tbl = getTable(q('project'), q('dataset'), q('table'));
            if (!tbl) return sendJson(res, 404, { error: 'no such table' });
            return sendJson(res, 200, { resource: withRows(tbl), rows: tbl.rows.map(shownRow) });
        }
        case 'DELETE table': state.tables.delete(tkey(q('project'), q('dataset'), q('table'))); return sendJson(res, 200, {});
        case 'GET tables':
            return sendJson(res, 200, [...state.tables.keys()].map((k) => {
                const [project, dataset, table] = k.split('/');
                return { project, dataset, table };
            }));
        case 'GET ipc': {
            const tbl = getTable(q('project'), q('dataset'), q('table'));
            if (!tbl) return sendJson(res, 404, { error: 'no such table' });
            const enc = encodeTable(tbl, [], () => true);
            const eos = Buffer.from([0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0]);
            res.writeHead(200, { 'Content-Type': 'application/vnd.apache.arrow.stream' });
            return res.end(Buffer.concat([enc.schema, ...enc.batches.map((x) => x.bytes), eos]));
        }
        case 'POST queries':
            state.queries.set(json.query, { schema: json.schema || { fields: [] }, rows: json.rows || [], incomplete: json.incomplete || 0,
                                            pending_polls: json.pending_polls || 0, no_destination: !!json.no_destination, error: json.error });
            return sendJson(res, 200, {});
        case 'POST faults': state.faults.push(...(Array.isArray(json) ? json : [json])); return sendJson(res, 200, {});
        case 'POST knobs': Object.assign(state.knobs, json); return sendJson(res, 200, {});
        case 'GET requests': return sendJson(res, 200, state.log);
        case 'GET statements': return sendJson(res, 200, state.statements ?? []);
        case 'GET stats': return sendJson(res, 200, state.stats);
        case 'GET sessions': return sendJson(res, 200, [...state.sessions.values()]);
        default: return sendJson(res, 404, { error: `no control ${p}` });
    }
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
        const body = Buffer.concat(chunks).toString();
        const url = new URL(req.url, 'http://127.0.0.1');
        try {
            if (url.pathname.startsWith('/__control/')) return handleControl(req, res, url, body);
            if (url.pathname === '/token' && req.method === 'POST') return handleToken(req, res, body);
            if (url.pathname.startsWith('/computeMetadata/v1')) return handleMetadata(req, res, url);
            if (!url.pathname.startsWith('/bigquery/v2/')) return restError(res, 404, 'Not found');
            const raw = url.pathname.slice('/bigquery/v2/'.length).split('/');
            const segs = raw.map((s) => decodeURIComponent(s));
            const subject = `${req.method} /${segs.join('/')}`;
            req.logEntry = { transport: 'http', method: req.method, path: url.pathname, segments: segs, query: url.search,
                             authorization: req.headers.authorization ? 'Bearer' : null, body_bytes: body.length };
            state.log.push(req.logEntry);
            const fault = takeFault(['status', 'slow'], subject);
            if (fault && fault.kind === 'slow') await sleep(fault.delay_ms || 1000);
            if (fault && fault.kind === 'status') {
                res.writeHead(fault.status || 500, { 'Content-Type': 'application/json' });
                return res.end(fault.body ?? JSON.stringify({ error: { code: fault.status || 500, message: fault.message || 'stand-in fault', status: 'INTERNAL' } }));
            }
            if (!restAuthorized(req)) return restError(res, 401, 'Request is missing required authentication credential.', 'unauthorized');
            return await handleRest(req, res, segs, body, url);
        } catch (e) {
            if (!res.headersSent) restError(res, 500, `stand-in error: ${e.message}`);
        }
    });
});

// ---------- gRPC ----------
function grpcError(code, details) { return Object.assign(new Error(details), { code, details }); }

// Checks the bearer token and the routing header; throws a gRPC error.
function checkCall(call, rpc, param, resource) {
    const md = call.metadata;
    const routing = md.get('x-goog-request-params').map(String);
    const auth = bearer(String(md.get('authorization')[0] || ''));
    state.log.push({ transport: 'grpc', rpc, resource, routing });
    const want = `${param}=${encodeURIComponent(resource).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)}`;
    if (routing.length !== 1 || routing[0] !== want) {
        throw grpcError(grpc.status.INVALID_ARGUMENT, `missing or wrong x-goog-request-params: expected ${want}`);
    }
    const issued = state.tokens.get(auth);
    if (issued && issued.expires > Date.now() && issued.scopes.includes(SCOPE('bigquery'))) return;
    const v = auth ? verifyJwt(auth) : { error: 'no token' };
    if (v.error || v.claims.aud !== STORAGE_AUDIENCE) throw grpcError(grpc.status.UNAUTHENTICATED, 'Request had invalid authentication credentials.');
}

async function grpcFault(rpc, resource) {
    const f = takeFault(['grpc', 'slow'], `${rpc} ${resource}`);
    if (!f) return;
    if (f.kind === 'slow') { await sleep(f.delay_ms || 1000); return; }
    if (f.after_batches === undefined && !f.after_append) throw grpcError(f.code ?? grpc.status.UNAVAILABLE, f.message || 'stand-in fault');
    return f;
}

const tablePath = /^projects\/([^/]+)\/datasets\/([^/]+)\/tables\/([^/]+)$/;

function unary(rpc, handler) {
    return async (call, callback) => {
        try { callback(null, await handler(call.request, call, rpc)); } catch (e) { callback(e.code !== undefined ? e : grpcError(grpc.status.INTERNAL, e.message)); }
    };
}

const readImpl = {
    CreateReadSession: unary('CreateReadSession', async (req, call, rpc) => {
        const rs = req.read_session || {};
        checkCall(call, rpc, 'read_session.table', rs.table || '');
        await grpcFault(rpc, rs.table);
        if (!/^projects\/[^/]+$/.test(req.parent || '')) throw grpcError(grpc.status.INVALID_ARGUMENT, `bad parent ${req.parent}`);
        const m = tablePath.exec(rs.table || '');
        const tbl = m && getTable(m[1], m[2], m[3]);
        if (!tbl) throw grpcError(grpc.status.NOT_FOUND, `Not found: Table ${rs.table}`);
        if (rs.data_format !== 'ARROW') throw grpcError(grpc.status.INVALID_ARGUMENT, 'stand-in serves ARROW only');
        const fields = tbl.resource.schema.fields;
        const opt = rs.read_options || {};
        const selected = opt.selected_fields || [];
        for (const s of selected) if (!fields.some((f) => f.name === s)) throw grpcError(grpc.status.INVALID_ARGUMENT, `no such field ${s}`);
        let predicate;
        try { predicate = parseRestriction(opt.row_restriction || '', fields); } catch (e) { throw grpcError(grpc.status.INVALID_ARGUMENT, e.message); }
        const enc = encodeTable(tbl, selected, predicate);
        const id = nextId('session');
        const name = `projects/${m[1]}/locations/us/sessions/${id}`;
        const want = Math.max(1, req.max_stream_count || 1);
        const n = Math.min(want, enc.batches.length);
        const streams = [];
        for (let s = 0; s < n; s++) {
            const sname = `${name}/streams/s${s}`;
            state.streams.set(sname, { batches: enc.batches.filter((_b, i) => i % n === s) });
            streams.push({ name: sname });
        }
        state.sessions.set(name, { name, parent: req.parent, streams: streams.length, table: rs.table, selected, restriction: opt.row_restriction || '', max_stream_count: req.max_stream_count });
        return { name, data_format: 'ARROW', table: rs.table, arrow_schema: { serialized_schema: enc.schema }, streams };
    }),
    ReadRows: async (call) => {
        const req = call.request;
        try {
            checkCall(call, 'ReadRows', 'read_stream', req.read_stream || '');
            state.log[state.log.length - 1].offset = Number(req.offset || 0);
            const fault = await grpcFault('ReadRows', req.read_stream);
            const st = state.streams.get(req.read_stream);
            if (!st) throw grpcError(grpc.status.NOT_FOUND, `no such stream ${req.read_stream}`);
            let skip = Number(req.offset || 0);
            let sent = 0;
            for (const b of st.batches) {
                if (skip >= b.rows) { skip -= b.rows; continue; }
                if (fault && sent === fault.after_batches) throw grpcError(fault.code ?? grpc.status.UNAVAILABLE, fault.message || 'stand-in fault');
                let bytes = b.bytes, rows = b.rows;
                if (skip > 0) {
                    const part = serialize(b.batch.schema, [b.batch.slice(skip)]);
                    bytes = part.batches[0].bytes; rows -= skip; skip = 0;
                }
                const ok = call.write({ arrow_record_batch: { serialized_record_batch: bytes }, row_count: rows });
                sent++;
                if (!ok) await new Promise((r) => call.once('drain', r));
            }
            call.end();
        } catch (e) {
            call.emit('error', e.code !== undefined ? e : grpcError(grpc.status.INTERNAL, e.message));
        }
    },
};

// Proto rows decoded with the sent descriptor, as table rows (REST-style texts).
function decodeRows(descriptor, serialized, fields) {
    // A writer schema the service cannot build (two fields of one name, say) is refused for good,
    // as InvalidArgument: asking again would bring the same.
    let type;
    try {
        type = protobuf.Type.fromDescriptor(descriptor);
        new protobuf.Root().add(type);
    } catch (e) {
        throw grpcError(grpc.status.INVALID_ARGUMENT, `Invalid proto schema: ${e.message}`);
    }
    return serialized.map((bytes) => {
        const msg = type.toObject(type.decode(bytes), { longs: String, bytes: String });
        const row = {};
        for (const [k, v] of Object.entries(msg)) {
            const f = fields.find((x) => x.name === k);
            if (!f) throw grpcError(grpc.status.INVALID_ARGUMENT, `Input schema has more fields than BigQuery schema, extra fields: '${k}'`);
            // A STRING column takes a proto string (or bytes) field only, not a number.
            const sent = type.fields[k].type;
            if (f.type === 'STRING' && sent !== 'string' && sent !== 'bytes') {
                throw grpcError(grpc.status.INVALID_ARGUMENT, `The proto field mismatched with BigQuery field at BrindlepotRow.${k}, the proto field type ${sent}, BigQuery field type STRING`);
            }
            // An INTEGER takes an integer field only: a double is refused, whatever its value.
            if (['INTEGER', 'INT64'].includes(f.type) && (sent === 'double' || sent === 'float')) {
                throw grpcError(grpc.status.INVALID_ARGUMENT, `The proto field mismatched with BigQuery field at BrindlepotRow.${k}, the proto field type ${sent}, BigQuery field type ${f.type}`);
            }
            row[k] = typeof v === 'boolean' || typeof v === 'number' ? v : String(v);
        }
        return row;
    });
}

const writeStreams = new Map();
const writeImpl = {
    CreateWriteStream: unary('CreateWriteStream', async (req, call, rpc) => {
        checkCall(call, rpc, 'parent', req.parent || '');
        await grpcFault(rpc, req.parent);
        const m = tablePath.exec(req.parent || '');
        if (!m || !getTable(m[1], m[2], m[3])) throw grpcError(grpc.status.NOT_FOUND, `Requested entity was not found. Entity: ${req.parent}`);
        if ((req.write_stream || {}).type !== 'COMMITTED') throw grpcError(grpc.status.INVALID_ARGUMENT, 'stand-in supports COMMITTED streams only');
        const name = `${req.parent}/streams/${nextId('ws')}`;
        writeStreams.set(name, { table: m.slice(1, 4), rows: 0, finalized: false, appends: [] });
        state.stats.write_streams++;
        return { name, type: 'COMMITTED' };
    }),
    FinalizeWriteStream: unary('FinalizeWriteStream', async (req, call, rpc) => {
        checkCall(call, rpc, 'name', req.name || '');
        await grpcFault(rpc, req.name);
        const ws = writeStreams.get(req.name);
        if (!ws) throw grpcError(grpc.status.NOT_FOUND, `no such stream ${req.name}`);
        ws.finalized = true;
        const forced = takeFault(['row_count'], `${rpc} ${req.name}`);
        return { row_count: String(forced ? forced.row_count : ws.rows) };
    }),
    AppendRows: (call) => {
        let checked = false;
        call.on('data', async (req) => {
            call.pause();
            try {
                let entry;
                if (!checked) { checkCall(call, 'AppendRows', 'write_stream', req.write_stream || ''); checked = true; entry = state.log[state.log.length - 1]; }
                const fault = await grpcFault('AppendRows', req.write_stream);
                const ws = writeStreams.get(req.write_stream);
                if (!ws) throw grpcError(grpc.status.NOT_FOUND, `no such stream ${req.write_stream}`);
                if (ws.finalized) throw grpcError(grpc.status.FAILED_PRECONDITION, 'stream is finalized');
                const tbl = getTable(...ws.table);
                const data = req.proto_rows;
                if (!data || !data.writer_schema || !data.writer_schema.proto_descriptor) throw grpcError(grpc.status.INVALID_ARGUMENT, 'writer_schema is required');
                const serialized = (data.rows && data.rows.serialized_rows) || [];
                const offset = req.offset ? Number(req.offset.value ?? 0) : ws.rows;
                ws.appends.push({ offset, rows: serialized.length });
                if (entry) Object.assign(entry, { offset, rows: serialized.length });
                if (offset < ws.rows) {
                    call.write({ error: { code: grpc.status.ALREADY_EXISTS, message: `offset ${offset} already written` } });
                } else if (offset > ws.rows) {
                    call.write({ error: { code: grpc.status.OUT_OF_RANGE, message: `offset ${offset} is beyond the end of the stream (${ws.rows})` } });
                } else if (state.knobs.discard) {
                    ws.rows += serialized.length;
                    call.write({ append_result: { offset: { value: String(offset) } } });
                } else {
                    const fields = tbl.resource.schema.fields;
                    const held = decodeRows(data.writer_schema.proto_descriptor, serialized, fields).map((row) => {
                        const h = holdRow(fields, row);
                        return { ...h, errors: [...dateErrors(fields, row), ...h.errors] };
                    });
                    const refused = held.flatMap(({ errors }, index) => errors.length ? [{ index: String(index), code: 'FIELDS_ERROR', message: errors.map((e) => e.message).join('; ') }] : []);
                    const rows = held.map(({ row }) => row);
                    const forced = takeFault(['row_errors'], `AppendRows ${req.write_stream}`);
                    if (forced) {
                        call.write({ row_errors: forced.indexes.map((index) => ({ index: String(index), code: 'FIELDS_ERROR', message: `forced row error ${index}` })) });
                    } else if (refused.length) {
                        call.write({ row_errors: refused });
                    } else {
                        tbl.rows.push(...rows);
                        ws.rows += rows.length;
                        if (fault && fault.after_append) throw grpcError(fault.code ?? grpc.status.UNAVAILABLE, fault.message || 'stand-in fault');
                        call.write({ append_result: { offset: { value: String(offset) } } });
                    }
                }
            } catch (e) {
                call.emit('error', e.code !== undefined ? e : grpcError(grpc.status.INTERNAL, e.message));
                return;
            }
            call.resume();
        });
        call.on('end', () => call.end());
    },
};

function method(service, name, reqType, resType, requestStream, responseStream) {
    const Req = T(reqType), Res = T(resType);
    return {
        path: `/google.cloud.bigquery.storage.v1.${service}/${name}`, requestStream, responseStream,
        requestSerialize: (o) => Buffer.from(Req.encode(Req.fromObject(o)).finish()),
        requestDeserialize: (b) => {
            const msg = Req.decode(b);
            const obj = Req.toObject(msg, { longs: String, enums: String, bytes: Buffer, defaults: false });
            // The descriptor stays a protobufjs message: Type.fromDescriptor takes it as it is.
            if (name === 'AppendRows' && msg.proto_rows && msg.proto_rows.writer_schema) {
                obj.proto_rows.writer_schema.proto_descriptor = msg.proto_rows.writer_schema.proto_descriptor;
                obj.proto_rows.rows = { serialized_rows: (msg.proto_rows.rows && msg.proto_rows.rows.serialized_rows) || [] };
            }
            return obj;
        },
        responseSerialize: (o) => Buffer.from(Res.encode(Res.fromObject(o)).finish()),
        responseDeserialize: (b) => Res.toObject(Res.decode(b)),
    };
}

const readService = {
    CreateReadSession: method('BigQueryRead', 'CreateReadSession', 'CreateReadSessionRequest', 'ReadSession', false, false),
    ReadRows: method('BigQueryRead', 'ReadRows', 'ReadRowsRequest', 'ReadRowsResponse', false, true),
};
const writeService = {
    CreateWriteStream: method('BigQueryWrite', 'CreateWriteStream', 'CreateWriteStreamRequest', 'WriteStream', false, false),
    AppendRows: method('BigQueryWrite', 'AppendRows', 'AppendRowsRequest', 'AppendRowsResponse', true, true),
    FinalizeWriteStream: method('BigQueryWrite', 'FinalizeWriteStream', 'FinalizeWriteStreamRequest', 'FinalizeWriteStreamResponse', false, false),
};

// ---------- start ----------
let httpPort = 0;
const grpcServer = new grpc.Server({ 'grpc.max_send_message_length': -1, 'grpc.max_receive_message_length': -1 });
grpcServer.addService(readService, readImpl);
grpcServer.addService(writeService, writeImpl);

server.listen(0, '127.0.0.1', () => {
    httpPort = server.address().port;
    const tokenUri = `http://127.0.0.1:${httpPort}/token`;
    fs.mkdirSync(opts.stateDir, { recursive: true });
    const sa = { type: 'service_account', project_id: PROJECT, private_key_id: 'standin-key-1', private_key: pem(key),
                 client_email: CLIENT_EMAIL, client_id: '1000', token_uri: tokenUri };
    fs.writeFileSync(path.join(opts.stateDir, 'service_account.json'), JSON.stringify(sa, null, 2));
    fs.writeFileSync(path.join(opts.stateDir, 'service_account_other_key.json'),
                     JSON.stringify({ ...sa, private_key_id: 'unknown-key', private_key: pem(otherKey) }, null, 2));
    fs.writeFileSync(path.join(opts.stateDir, 'authorized_user.json'),
                     JSON.stringify({ type: 'authorized_user', ...USER, token_uri: tokenUri }, null, 2));
    grpcServer.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, grpcPort) => {
        if (err) throw err;
        process.stdout.write(`${httpPort} ${grpcPort}\n`);
    });
});

const stop = () => { server.close(); grpcServer.forceShutdown(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts.watchStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
}
