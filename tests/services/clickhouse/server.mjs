// ClickHouse HTTP stand-in for the test suite and the benchmarks.
//
// The HTTP side is the stand-in's own: authentication, request bodies (plain, gzip or zstd,
// decompressed as they arrive), fault injection, the request log and counters. Every statement it
// accepts is handed to an embedded ClickHouse engine (engine.mjs), whose answer, status and error
// text are the ones sent back, so the tests see what a ClickHouse server would do with what the
// engine sends, and read back what ClickHouse itself stored.
//
// CLI:
//   node tests/services/clickhouse/server.mjs [--port N] [--host H] [--user U] [--password P]
//                                             [--discard] [--watch-stdin]
//   Listens on H (default 127.0.0.1), port N (default 0 = a free port) and prints the port
//   number alone on the first line of stdout once listening. Requests must carry
//   X-ClickHouse-User = U (default "default") and X-ClickHouse-Key = P (default ""), else 403
//   with ClickHouse's AUTHENTICATION_FAILED.
//   --discard: INSERT ... FORMAT ArrowStream bodies are decompressed and their Arrow stream
//   checked as they arrive (schema first, every message's metadata, rows counted, end-of-stream
//   marker last; one body in 16 is also decoded whole after its answer), then answered right
//   after their last byte, neither stored nor logged — for benchmarks; /__control/stats has the
//   counts. Other statements still run on the engine.
//   Stops on SIGTERM/SIGINT, and with --watch-stdin also when its stdin closes (a parent that
//   holds the pipe and dies takes the stand-in along).
//
// Requests: POST, the statement in the body or in the "query" parameter; an insert's data is the
// body after "INSERT INTO ... FORMAT <name>" in the "query" parameter (Content-Encoding gzip or
// zstd read as a server reads them). "database" selects the current database and every other
// parameter (insert_deduplication_token among them) is a setting of that request, as on a server.
// Answers are the engine's: TabSeparated unless the statement names a format; errors are
// "Code: N. DB::Exception: ... (NAME) (version V)" with the status a server gives that exception
// and the X-ClickHouse-Exception-Code header.
//
// Control API (no credentials; JSON answers):
//   GET  /__control/requests        every request so far: {id, method, path, params: [[k, v]..],
//                                   headers: {lower-case name: value}, statement, body_bytes
//                                   (bytes received, compressed if so), encoding, token, rows
//                                   (rows an insert read), status, answer, fault}
//   GET  /__control/tables          [{database, name, columns: [{name, type[, default]}], engine,
//                                   order_by, primary_key, partition_by, rows: <count>}], from
//                                   the engine's system tables
//   GET  /__control/table?database=D&name=T   one table with rows: [[v, ...]] in column order, in
//                                   insertion order, read from the engine (parts are never merged:
//                                   see engine.mjs). Values: 64-bit and wider integers, decimals
//                                   (every digit of the scale) and date-times (microseconds since
//                                   the epoch) as decimal strings, Date and Date32 as days, texts
//                                   that are not UTF-8 as "\\x<hex>", NaN/inf as "nan"/"inf"/
//                                   "-inf", NULL as null
//   GET  /__control/stats           {requests, inserts, insert_bytes (as received), arrow_bytes
//                                   (decompressed), rows (insert rows), decode_ms (decompressing;
//                                   in discard mode checking too, on worker threads), sampled,
//                                   sample_errors (discard mode: bodies decoded whole after their
//                                   answer, and those that failed), checked_bytes (discard mode:
//                                   decompressed bytes checked so far, those of bodies still
//                                   arriving included)}
//   POST /__control/faults          one fault or an array, applied to the next matching
//                                   requests: {kind: "status"|"cut"|"slow", count: N (default 1),
//                                   match: substring of the statement (default: any), status,
//                                   body, apply: run the statement first (status faults),
//                                   early: act before reading the body (status/cut),
//                                   truncate: promise 16 more body bytes than sent, then
//                                   drop the connection (status), delay_ms (slow)}
//   POST /__control/reset           drops every database, requests, faults and stats; then makes
//                                   `default` anew, and the databases of {databases: [name..]}
//   POST /__control/clear_requests  forgets the recorded requests only
import http from 'node:http';
import os from 'node:os';
import { Worker } from 'node:worker_threads';
import { ChError, chErr, decodeBody } from './body.mjs';
import { Engine, EngineError } from './engine.mjs';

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
const engine = new Engine();
let requestLog = [];
let faults = [];
const freshStats = () => ({
    requests: 0, inserts: 0, insert_bytes: 0, arrow_bytes: 0, rows: 0, decode_ms: 0, sampled: 0, sample_errors: 0,
});
let stats = freshStats();
let nextRequestId = 1;

const ARROW_INSERT = /^INSERT INTO (?:`(?:[^`\\]|\\[\s\S])*`|\w+)(?:\.(?:`(?:[^`\\]|\\[\s\S])*`|\w+))? FORMAT ArrowStream$/;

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

// ---------- HTTP ----------
function exceptionText(e) {
    return `Code: ${e.code}. DB::Exception: ${e.message}. (${e.chName}) (version ${engine.version})\n`;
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

async function control(req, res, url) {
    const path = url.pathname;
    if (req.method === 'GET' && path === '/__control/requests') return json(res, requestLog);
    if (req.method === 'GET' && path === '/__control/stats') return json(res, { ...stats, checked_bytes: checkedBytes() });
    if (req.method === 'GET' && path === '/__control/tables') return json(res, await engine.tables());
    if (req.method === 'GET' && path === '/__control/table') {
        const t = await engine.tables({ database: url.searchParams.get('database') ?? '', name: url.searchParams.get('name') ?? '' });
        if (!t) {
            res.writeHead(404).end('no such table');
            return;
        }
        return json(res, t);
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
        const given = JSON.parse((await readBody(req)).toString() || '{}');
        await engine.reset(given.databases ?? []);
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
    const isArrowInsert = queryParam !== null && ARROW_INSERT.test(queryParam);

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
        status: null, answer: null, fault: null,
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

    // The statement is known before the body only when it is in the query parameter.
    let fault = queryParam !== null ? takeFault(queryParam) : null;
    if (fault && fault.early) {
        entry.fault = fault;
        entry.statement = queryParam;
        if (fault.kind === 'cut') {
            req.socket.destroy();
            return;
        }
        if (fault.kind === 'status') {
            // Answer before the body has been read; the rest of it is read and tossed. Closing
            // here instead would race the client's next write: a reset that lands before the
            // client reads the answer hides it behind a broken pipe, so what a test sees would
            // depend on the machine's load.
            finish(fault.status ?? 500, fault.body ?? '');
            req.resume();
            return;
        }
    }

    const raw = await readBody(req);
    entry.body_bytes = raw.length;
    if (req.method !== 'POST') {
        return finish(405, exceptionText(chErr(1, 'UNSUPPORTED_METHOD', `The stand-in expects POST, got ${req.method}`)));
    }
    // A statement in the query parameter is followed by the body, as a server reads them.
    const withData = queryParam !== null && raw.length > 0;
    const statement = queryParam !== null ? queryParam : raw.toString('utf8');
    entry.statement = statement;
    if (!fault) fault = takeFault(statement);
    entry.fault = fault;

    // Without the headers a server takes the user "default" and an empty password.
    const user = req.headers['x-clickhouse-user'] ?? 'default';
    if (user !== opts.user || (req.headers['x-clickhouse-key'] ?? '') !== opts.password) {
        return finish(403, exceptionText(chErr(516, 'AUTHENTICATION_FAILED',
            `${user}: Authentication failed: password is incorrect, or there is no user with such name`)));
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
        if (withData) {
            const insert = isArrowInsert;
            if (insert) stats.inserts += 1;
            stats.insert_bytes += raw.length;
            const t0 = performance.now();
            const body = decodeBody(raw, encoding);
            stats.decode_ms += performance.now() - t0;
            stats.arrow_bytes += body.length;
            const r = await engine.insert(statement, body, params);
            entry.rows = r.rows;
            stats.rows += r.rows;
            answer = r.text;
        } else {
            answer = (await engine.run(statement, params)).text;
        }
    } catch (e) {
        if (!(e instanceof ChError) && !(e instanceof EngineError)) throw e;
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
await engine.reset();
server.listen(opts.port, opts.host, () => {
    process.stdout.write(`${server.address().port}\n`);
});
const stop = () => {
    engine.close();
    process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts.watchStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
}
