// Stand-in of the three HTTP reporting sources for the test suite and the benchmarks: the
// AppsFlyer raw-data export, the CleverTap events export and a generic paged JSON / CSV endpoint.
//
// CLI: node tests/services/reporting/server.mjs [--port N] [--watch-stdin]
//   Listens on 127.0.0.1 (port 0 = a free one) and prints the port alone on the first line of
//   stdout. Stops on SIGTERM/SIGINT, and with --watch-stdin when its stdin closes.
//
// AppsFlyer: GET /api/raw-data/export/app/<app>/<report>/v5?from=..&to=..[&more]
//   needs "Authorization: Bearer <appsflyer.token>" (else 401); answers the report configured
//   for <app>/<report> (text/csv), or 404.
// CleverTap: POST /1/events.json?batch_size=N with X-CleverTap-Account-Id / -Passcode equal to the
//   configured ones (else 401) and the body {"event_name","from","to"} -> {"status":"success",
//   "cursor":..}; GET /1/events.json?cursor=C -> the next page of the event's records whose "ts"
//   (yyyymmdd number) lies in [from, to]: status "partial" with a cursor while more remain, then
//   "success". Scripted pages (clevertap.pages) replace the export's pages when given.
// Generic: GET or POST /records?from=..&to=..[&<cursor_param>=C] -> {"data": [...], "next": C}
//   over the configured records, `page_size` a page; cursor kinds: "string" (the default),
//   "number", "repeat" (the last page repeats the previous cursor), "circle" (the last page points
//   back to the second) or "none"; the last page has "next": "" (string), null or the repeated
//   cursor; or, when http.body is given, that text as the one page, byte for byte (escapes and
//   blanks as written). GET /records.csv -> the configured CSV.
// One record a day ({appsflyer, clevertap, http}.daily: true): the window asked for is answered
//   with one record {"day": "YYYY-MM-DD"} for each of its days (none when it ends before it
//   starts): the AppsFlyer report as CSV with the header "day", the CleverTap export as its
//   events, the generic endpoint as {"data": [...]}. A window date the service would not take (a
//   text that is no YYYY-MM-DD day, a yyyymmdd number that is no day) is answered 400.
//
// Control API (JSON):
//   POST /__control/reset      forgets configuration, requests and faults
//   POST /__control/config     merges {appsflyer: {token, reports: {"app/report": csv}},
//                              clevertap: {account, passcode, events: {name: [records]},
//                              pages: [page objects]}, http: {records, page_size, cursor,
//                              cursor_param, csv, body, generate: {count, page_size}}}
//   POST /__control/faults     [{match: path prefix, status, body, headers, count, skip, cut,
//                              gzip}]: after `skip` matching requests pass, the next `count` get
//                              that answer (cut: drop the socket; gzip: the body gzip-coded, with
//                              its Content-Encoding, though the request asked for none)
//   GET  /__control/requests   [{method, url, headers, body}]
import http from 'node:http';
import zlib from 'node:zlib';

const opts = { port: 0, watchStdin: false };
for (let i = 2; i < process.argv.length; i++) {
    if (process.argv[i] === '--port') opts.port = Number(process.argv[++i]);
    else if (process.argv[i] === '--watch-stdin') opts.watchStdin = true;
    else {
        console.error(`unknown option ${process.argv[i]}`);
        process.exit(2);
    }
}

let state;
function reset() {
    state = {
        appsflyer: { token: 'af-token', reports: {}, daily: false },
        clevertap: { account: 'ct-account', passcode: 'ct-pass', events: {}, pages: null, daily: false },
        http: { records: [], page_size: 100, cursor: 'string', cursor_param: 'cursor', csv: '', daily: false },
        exports: new Map(),
        faults: [],
        requests: [],
        pageBodies: null,
    };
}
reset();

function json(res, status, value, headers = {}) {
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length,
                            ...headers });
    res.end(body);
}

function send(res, status, body, headers = {}) {
    const buf = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '');
    res.writeHead(status, { 'Content-Length': buf.length, ...headers });
    res.end(buf);
}

// Records for the benchmarks: varied but deterministic.
function generated(i) {
    return {
        id: i,
        user: { name: `user_${i % 1000}`, country: ['DE', 'FR', 'US', 'BR'][i % 4] },
        amount: `${(i % 100000) / 100}`,
        ok: i % 3 === 0,
        ts: `2024-01-${String(1 + (i % 28)).padStart(2, '0')}T12:34:56Z`,
        note: i % 5 === 0 ? null : `note ${i}`,
    };
}

// Pre-rendered pages, so serving a page costs one write.
function renderPages() {
    const h = state.http;
    if (typeof h.body === 'string') {
        state.pageBodies = [Buffer.from(h.body)];
        return;
    }
    const bodies = [];
    const size = Math.max(1, h.page_size);
    const count = h.records.length;
    const pages = Math.max(1, Math.ceil(count / size));
    for (let p = 0; p < pages; p++) {
        const data = h.records.slice(p * size, (p + 1) * size);
        let next;
        if (p + 1 < pages) next = h.cursor === 'number' ? (p + 1) * 100 : `page-${p + 1}`;
        else if (h.cursor === 'number') next = null;
        else if (h.cursor === 'repeat') next = p === 0 ? null : `page-${p}`;
        else if (h.cursor === 'circle') next = 'page-1';
        else next = '';
        const page = h.cursor === 'none' ? { data } : { data, next };
        bodies.push(Buffer.from(JSON.stringify(page)));
    }
    state.pageBodies = bodies;
}

function readBody(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => resolve(Buffer.concat(chunks)));
        req.on('error', reject);
    });
}

function merge(target, source) {
    for (const [k, v] of Object.entries(source)) {
        if (v && typeof v === 'object' && !Array.isArray(v) && target[k] && typeof target[k] === 'object' &&
            !Array.isArray(target[k])) {
            merge(target[k], v);
        } else {
            target[k] = v;
        }
    }
}

function yyyymmdd(n) {
    return Number(n);
}

// The day a "YYYY-MM-DD" text names, as milliseconds since the epoch; null for any other text.
function dayOf(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
    if (!m) return null;
    const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
    const t = Date.UTC(y, mo - 1, d);
    const back = new Date(t);
    return back.getUTCFullYear() === y && back.getUTCMonth() === mo - 1 && back.getUTCDate() === d ? t : null;
}

// One record a day of the window [from, to] (texts "YYYY-MM-DD"), or {error} for a date that is
// none.
function daily(from, to) {
    const [first, last] = [dayOf(from), dayOf(to)];
    if (first === null || last === null) return { error: `window [${from}, ${to}] is not two YYYY-MM-DD days` };
    const records = [];
    for (let t = first; t <= last; t += 86400000) records.push({ day: new Date(t).toISOString().slice(0, 10) });
    return { records };
}

// "YYYY-MM-DD" of a yyyymmdd number.
function dashed(n) {
    const s = String(n).padStart(8, '0');
    return `${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6)}`;
}

async function control(req, res, url) {
    const body = req.method === 'POST' ? await readBody(req) : Buffer.alloc(0);
    const value = body.length ? JSON.parse(body.toString()) : {};
    switch (url.pathname) {
        case '/__control/reset':
            reset();
            return json(res, 200, {});
        case '/__control/config': {
            const gen = value.http?.generate;
            if (gen) {
                delete value.http.generate;
                state.http.records = Array.from({ length: gen.count }, (_, i) => generated(i));
                if (gen.page_size) state.http.page_size = gen.page_size;
                if (gen.csv) {
                    const lines = ['id,name,country,amount,ok,ts,note'];
                    for (let i = 0; i < gen.count; i++) {
                        const r = generated(i);
                        lines.push(`${r.id},${r.user.name},${r.user.country},${r.amount},${r.ok},${r.ts},` +
                                   `${r.note === null ? '' : `"${r.note}"`}`);
                    }
                    state.http.csv = lines.join('\n') + '\n';
                }
            }
            merge(state, value);
            state.pageBodies = null;
            state.csvBody = Buffer.from(state.http.csv ?? '');
            return json(res, 200, {});
        }
        case '/__control/faults':
            state.faults.push(...(Array.isArray(value) ? value : [value]).map((f) => ({ count: 1, ...f })));
            return json(res, 200, {});
        case '/__control/requests':
            return json(res, 200, state.requests);
        default:
            return json(res, 404, { error: 'unknown control path' });
    }
}

function takeFault(path) {
    const i = state.faults.findIndex((f) => path.startsWith(f.match ?? ''));
    if (i < 0) return null;
    const f = state.faults[i];
    if (f.skip > 0) {
        f.skip--;
        return null;
    }
    if (--f.count <= 0) state.faults.splice(i, 1);
    return f;
}

function appsflyer(req, res, url, parts) {
    // /api/raw-data/export/app/<app>/<report>/v5
    if (req.headers.authorization !== `Bearer ${state.appsflyer.token}`) {
        return send(res, 401, 'Unauthorized: bad api token');
    }
    if (state.appsflyer.daily) {
        const window = daily(url.searchParams.get('from'), url.searchParams.get('to'));
        if (window.error) return send(res, 400, window.error);
        return send(res, 200, ['day', ...window.records.map((r) => r.day)].join('\n') + '\n',
                    { 'Content-Type': 'text/csv' });
    }
    const key = `${decodeURIComponent(parts[5])}/${decodeURIComponent(parts[6])}`;
    const report = state.appsflyer.reports[key];
    if (report === undefined) return send(res, 404, `no report ${key}`);
    return send(res, 200, report, { 'Content-Type': 'text/csv' });
}

function clevertap(req, res, url, body) {
    const c = state.clevertap;
    if (req.headers['x-clevertap-account-id'] !== c.account || req.headers['x-clevertap-passcode'] !== c.passcode) {
        return json(res, 401, { status: 'fail', error: 'invalid credentials' });
    }
    if (req.method === 'POST') {
        const batch = Number(url.searchParams.get('batch_size'));
        let spec;
        try {
            spec = JSON.parse(body.toString());
        } catch {
            return json(res, 400, { status: 'fail', error: 'bad body' });
        }
        const keys = Object.keys(spec).join(',');
        if (keys !== 'event_name,from,to' || !Number.isInteger(spec.from) || !Number.isInteger(spec.to)) {
            return json(res, 400, { status: 'fail', error: `bad body keys ${keys}` });
        }
        let records;
        if (c.daily) {
            const window = daily(dashed(spec.from), dashed(spec.to));
            if (window.error) return json(res, 400, { status: 'fail', error: window.error });
            records = window.records;
        } else {
            records = (c.events[spec.event_name] ?? []).filter(
                (r) => yyyymmdd(r.ts) >= spec.from && yyyymmdd(r.ts) <= spec.to);
        }
        const pages = [];
        if (c.pages) {
            pages.push(...c.pages);
        } else {
            for (let i = 0; i < records.length || i === 0; i += batch) {
                const last = i + batch >= records.length;
                pages.push({ status: last ? 'success' : 'partial', records: records.slice(i, i + batch),
                             cursor: `${spec.event_name} #${pages.length + 1}` });
            }
        }
        const id = `exp ${state.exports.size}/${spec.event_name}`;
        pages.forEach((p, n) => state.exports.set(n === 0 ? id : pages[n - 1].cursor, p));
        return json(res, 200, { status: 'success', cursor: id });
    }
    const cursor = url.searchParams.get('cursor');
    const page = state.exports.get(cursor);
    if (!page) return json(res, 400, { status: 'fail', error: `unknown cursor ${cursor}` });
    return json(res, 200, page);
}

function generic(req, res, url) {
    const h = state.http;
    if (url.pathname === '/records.csv') {
        return send(res, 200, state.csvBody ?? h.csv, { 'Content-Type': 'text/csv' });
    }
    if (h.daily) {
        const window = daily(url.searchParams.get('from'), url.searchParams.get('to'));
        if (window.error) return json(res, 400, { error: window.error });
        return json(res, 200, { data: window.records });
    }
    if (!state.pageBodies) renderPages();
    const cursor = url.searchParams.get(h.cursor_param);
    let page = 0;
    if (cursor !== null) {
        page = h.cursor === 'number' ? Number(cursor) / 100 : Number(cursor.replace('page-', ''));
        if (!Number.isInteger(page) || page < 0 || page >= state.pageBodies.length) {
            return json(res, 400, { error: `unknown cursor ${cursor}` });
        }
    }
    return send(res, 200, state.pageBodies[page], { 'Content-Type': 'application/json' });
}

const server = http.createServer(async (req, res) => {
    try {
        const url = new URL(req.url, 'http://stand-in');
        if (url.pathname.startsWith('/__control/')) return await control(req, res, url);
        const body = await readBody(req);
        state.requests.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString() });
        const fault = takeFault(url.pathname);
        if (fault) {
            if (fault.cut) return req.socket.destroy();
            if (fault.gzip) {
                return send(res, fault.status ?? 500, zlib.gzipSync(Buffer.from(fault.body ?? '')),
                            { 'Content-Encoding': 'gzip', ...fault.headers });
            }
            return send(res, fault.status ?? 500, fault.body ?? '', fault.headers ?? {});
        }
        const parts = url.pathname.split('/');
        if (url.pathname.startsWith('/api/raw-data/export/app/') && parts.length === 8 && parts[7] === 'v5') {
            return appsflyer(req, res, url, parts);
        }
        if (url.pathname === '/1/events.json') return clevertap(req, res, url, body);
        if (url.pathname === '/records' || url.pathname === '/records.csv') return generic(req, res, url);
        return send(res, 404, `no route ${url.pathname}`);
    } catch (e) {
        return send(res, 500, String(e.stack ?? e));
    }
});

server.listen(opts.port, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
});
const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts.watchStdin) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
}
