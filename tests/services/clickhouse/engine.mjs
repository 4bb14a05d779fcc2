// The embedded ClickHouse engine behind the stand-in (npm chdb: ClickHouse itself, as a library).
// Every statement the stand-in accepts runs here, so the answers, the errors and the values a
// test reads back are ClickHouse's own.
//
// Set-up, and where it departs from a server's defaults:
// - A data directory of its own, removed when the process ends. The time zone is the machine's
//   (UTC on the test machines), as a server's is.
// - Background merges are off (MergeTree settings max_bytes_to_merge_at_{max,min}_space_in_pool
//   = 1): a server merges parts at a time of its own choosing, which a test cannot wait for, so
//   here every inserted row stays visible until a read asks for FINAL. With merges off, the
//   part-count limits that assume them (parts_to_delay_insert, parts_to_throw_insert) are raised.
// - One session serves every request, one statement at a time: the database and the settings of
//   a request are applied before its statement and undone after it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Session } from 'chdb';

const CONFIG = `<clickhouse>
    <merge_tree>
        <max_bytes_to_merge_at_max_space_in_pool>1</max_bytes_to_merge_at_max_space_in_pool>
        <max_bytes_to_merge_at_min_space_in_pool>1</max_bytes_to_merge_at_min_space_in_pool>
        <parts_to_delay_insert>1000000</parts_to_delay_insert>
        <parts_to_throw_insert>1000000</parts_to_throw_insert>
    </merge_tree>
</clickhouse>
`;

// HTTP query parameters that are not settings (ClickHouse's HTTP interface reads these itself).
const NOT_SETTINGS = new Set(['query', 'database', 'default_format', 'user', 'password', 'quota_key',
    'query_id', 'session_id', 'session_timeout', 'session_check', 'compress', 'decompress',
    'buffer_size', 'wait_end_of_query', 'stacktrace', 'role']);

// The HTTP status a ClickHouse server answers an exception with, by the exception's name; every
// other exception is 500.
const STATUS_BY_NAME = new Map([
    ...['REQUIRED_PASSWORD'].map((n) => [n, 401]),
    ...['UNKNOWN_USER', 'WRONG_PASSWORD', 'AUTHENTICATION_FAILED', 'SET_NON_GRANTED_ROLE'].map((n) => [n, 403]),
    ...['BAD_ARGUMENTS', 'CANNOT_COMPILE_REGEXP', 'CANNOT_PARSE_TEXT', 'CANNOT_PARSE_ESCAPE_SEQUENCE',
        'CANNOT_PARSE_QUOTED_STRING', 'CANNOT_PARSE_DATE', 'CANNOT_PARSE_DATETIME', 'CANNOT_PARSE_NUMBER',
        'CANNOT_PARSE_DOMAIN_VALUE_FROM_STRING', 'CANNOT_PARSE_IPV4', 'CANNOT_PARSE_IPV6',
        'CANNOT_PARSE_INPUT_ASSERTION_FAILED', 'CANNOT_PARSE_UUID', 'DUPLICATE_COLUMN', 'ILLEGAL_COLUMN',
        'UNKNOWN_ELEMENT_IN_AST', 'UNKNOWN_TYPE_OF_AST_NODE', 'THERE_IS_NO_COLUMN', 'TOO_DEEP_AST',
        'TOO_BIG_AST', 'UNEXPECTED_AST_STRUCTURE', 'SYNTAX_ERROR', 'INCORRECT_DATA', 'TYPE_MISMATCH',
        'VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE'].map((n) => [n, 400]),
    ...['UNKNOWN_TABLE', 'UNKNOWN_FUNCTION', 'UNKNOWN_IDENTIFIER', 'UNKNOWN_TYPE', 'UNKNOWN_STORAGE',
        'UNKNOWN_DATABASE', 'UNKNOWN_SETTING', 'UNKNOWN_DIRECTION_OF_SORTING', 'UNKNOWN_AGGREGATE_FUNCTION',
        'UNKNOWN_FORMAT', 'UNKNOWN_DATABASE_ENGINE', 'UNKNOWN_TYPE_OF_QUERY', 'UNKNOWN_ROLE'].map((n) => [n, 404]),
    ['QUERY_IS_TOO_LARGE', 413],
    ['NOT_IMPLEMENTED', 501],
    ['SOCKET_TIMEOUT', 503],
    ['CANNOT_OPEN_FILE', 503],
    ['CANNOT_SCHEDULE_TASK', 503],
    ['HTTP_LENGTH_REQUIRED', 411],
    ['TIMEOUT_EXCEEDED', 408],
]);

// An exception of the engine: ClickHouse's code, name and text, and the HTTP status a server
// answers it with.
export class EngineError extends Error {
    constructor(code, name, message) {
        super(message);
        this.code = code;
        this.chName = name;
        this.status = STATUS_BY_NAME.get(name) ?? 500;
    }
}

function engineError(e) {
    const text = String(e.message ?? e).trim();
    const code = Number(e.clickhouseCode ?? /^Code: (\d+)\./.exec(text)?.[1] ?? 1001);
    const name = /\(([A-Z0-9_]+)\)$/.exec(text)?.[1] ?? 'STD_EXCEPTION';
    // The message between "DB::Exception: " and the trailing "(NAME) (version V)", which the
    // library may repeat around an inner exception. An insert's body is read here from a file,
    // where a server reads it from the request: the file's traces are taken out.
    let message = text;
    for (let before = null; before !== message;) {
        before = message;
        message = message.replace(/^Code: \d+\. DB::Exception: /, '')
            .replace(/(?:\.?\s*\([A-Z0-9_]+\)|\s*\(version [^()]*(?:\([^()]*\))?\))$/, '');
    }
    message = message.replace(/ ?\(in file\/uri [^)]*\):?/g, '').replace(/While executing File: /g, '')
        .replace(/data for INSERT was parsed from file/g, 'data for INSERT was parsed from query')
        .replace(/\.$/, '');
    return new EngineError(code, name, message);
}

export const quoteIdent = (name) => '`' + name.replace(/\\/g, '\\\\').replace(/`/g, '\\`') + '`';
export const quoteString = (text) => "'" + text.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";

// Splits "a, b, `c, d`" at the top level (outside parentheses and quotes).
function splitList(text) {
    const parts = [];
    let depth = 0, quote = null, start = 0;
    for (let i = 0; i < text.length; i++) {
        const c = text[i];
        if (quote) {
            if (c === '\\') i++;
            else if (c === quote) quote = null;
        } else if (c === "'" || c === '`' || c === '"') quote = c;
        else if (c === '(') depth++;
        else if (c === ')') depth--;
        else if (c === ',' && depth === 0) {
            parts.push(text.slice(start, i).trim());
            start = i + 1;
        }
    }
    const last = text.slice(start).trim();
    if (last !== '') parts.push(last);
    return parts;
}

const unquoteIdent = (text) => (text.startsWith('`') ? text.slice(1, -1).replace(/\\([\s\S])/g, '$1') : text);
// A key as system.tables shows it ("a, b", "(a)", "tuple()") as a list of column names.
function keyList(text) {
    let t = text.trim();
    while (t.startsWith('(') && t.endsWith(')') && splitList(t.slice(1, -1)).length === 1 && t !== '()') t = t.slice(1, -1).trim();
    if (t === '' || t === 'tuple()') return [];
    if (t.startsWith('(') && t.endsWith(')')) t = t.slice(1, -1);
    return splitList(t).map(unquoteIdent);
}

// The type inside LowCardinality(...) and Nullable(...).
function baseType(type) {
    let t = type;
    for (;;) {
        const m = /^(?:LowCardinality|Nullable)\(([\s\S]*)\)$/.exec(t);
        if (!m) return t;
        t = m[1];
    }
}

// The expression a dump reads a column with, so that each value comes out in the form the tests
// compare (see the stand-in's control API): texts that are not UTF-8 as "\x<hex>", dates as days,
// time stamps as microseconds.
function dumpExpression(name, type) {
    const c = quoteIdent(name);
    const t = baseType(type);
    if (t === 'String' || /^FixedString\(/.test(t)) return `if(isValidUTF8(${c}), ${c}, concat('\\\\x', lower(hex(${c}))))`;
    if (t === 'Date' || t === 'Date32') return `toInt32(${c})`;
    if (/^DateTime64\(/.test(t)) return `toString(toUnixTimestamp64Micro(${c}))`;
    if (/^DateTime(\(|$)/.test(t)) return `toString(toInt64(toUnixTimestamp(${c})) * 1000000)`;
    return c;
}

const DUMP_SETTINGS = 'max_threads = 1, output_format_json_quote_64bit_integers = 1, ' +
    'output_format_json_quote_denormals = 1, output_format_json_quote_decimals = 1, ' +
    'output_format_decimal_trailing_zeros = 1';

const SYSTEM_DATABASES = ['system', 'INFORMATION_SCHEMA', 'information_schema'];

export class Engine {
    constructor() {
        this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ch-standin-'));
        fs.writeFileSync(path.join(this.dir, 'config.xml'), CONFIG);
        fs.mkdirSync(path.join(this.dir, 'bodies'));
        this.session = new Session(path.join(this.dir, 'data'), {
            connectionArgs: [`--config-file=${path.join(this.dir, 'config.xml')}`],
        });
        this.queue = Promise.resolve();
        this.bodyCount = 0;
        this.version = this.session.query('SELECT version()', 'TabSeparated').trim();
    }

    close() {
        try {
            this.session.close();
        } finally {
            fs.rmSync(this.dir, { recursive: true, force: true });
        }
    }

    // Runs fn with the session to itself: statements run one at a time, each request's database
    // and settings in force for its statement only.
    exclusive(fn) {
        const run = this.queue.then(fn);
        this.queue = run.catch(() => {});
        return run;
    }

    async raw(statement, format = 'TabSeparated') {
        try {
            return await this.session.queryAsync(statement, { format });
        } catch (e) {
            throw engineError(e);
        }
    }

    // Runs one statement of a request: `params` are the request's query parameters. Returns
    // {text, rows}: the answer in the statement's format (TabSeparated unless it names one) and
    // the rows it read.
    run(statement, params) {
        return this.exclusive(async () => {
            const settings = params.filter(([k]) => !NOT_SETTINGS.has(k) && !k.startsWith('param_'));
            const database = params.find(([k]) => k === 'database')?.[1] || 'default';
            const format = params.find(([k]) => k === 'default_format')?.[1] || 'TabSeparated';
            await this.raw(`USE ${quoteIdent(database)}`);
            const applied = [];
            try {
                for (const [k, v] of settings) {
                    await this.raw(`SET ${quoteIdent(k)} = ${quoteString(v)}`);
                    applied.push(k);
                }
                const r = await this.raw(statement, format);
                return { text: r.text(), rows: r.rowsRead };
            } finally {
                for (const k of applied) await this.raw(`SET ${quoteIdent(k)} = DEFAULT`).catch(() => {});
            }
        });
    }

    // An insert whose data is the request body: "INSERT INTO t [(cols)] FORMAT F" with the
    // (decompressed) body read from a file, through the server's own insert path.
    async insert(statement, body, params) {
        const m = /^([\s\S]*?)\s+FORMAT\s+(\w+)\s*$/i.exec(statement);
        if (!m) throw new EngineError(62, 'SYNTAX_ERROR', `an insert with a body must end with FORMAT <name>: ${statement}`);
        const file = path.join(this.dir, 'bodies', `${++this.bodyCount}.bin`);
        fs.writeFileSync(file, body);
        try {
            return await this.run(`${m[1]} FROM INFILE ${quoteString(file)} FORMAT ${m[2]}`, params);
        } finally {
            fs.rmSync(file, { force: true });
        }
    }

    // Drops every database but the system's and makes `default` and `databases` anew.
    reset(databases = []) {
        return this.exclusive(async () => {
            const r = await this.raw(`SELECT name FROM system.databases WHERE name NOT IN (${SYSTEM_DATABASES.map(quoteString).join(', ')}) FORMAT JSONCompact`, 'JSONCompact');
            for (const [name] of r.json().data) await this.raw(`DROP DATABASE ${quoteIdent(name)} SYNC`);
            for (const name of new Set(['default', ...databases])) await this.raw(`CREATE DATABASE ${quoteIdent(name)}`);
        });
    }

    // Every table outside the system databases: [{database, name, columns, engine, order_by,
    // primary_key, partition_by, rows}], `rows` the row count. Or one table (null when missing)
    // with its rows, in insertion order, when `only` names it.
    tables(only = null) {
        return this.exclusive(async () => {
            const where = only
                ? `database = ${quoteString(only.database)} AND name = ${quoteString(only.name)}`
                : `database NOT IN (${SYSTEM_DATABASES.map(quoteString).join(', ')})`;
            const list = (await this.raw(`SELECT database, name, engine_full, sorting_key, primary_key, partition_key, total_rows FROM system.tables WHERE ${where} AND NOT is_temporary ORDER BY database, name FORMAT JSONEachRow`, 'JSONEachRow')).text();
            const out = [];
            for (const line of list.split('\n').filter((l) => l !== '')) {
                const t = JSON.parse(line);
                const cols = (await this.raw(`SELECT name, type, default_kind, default_expression FROM system.columns WHERE database = ${quoteString(t.database)} AND table = ${quoteString(t.name)} ORDER BY position FORMAT JSONEachRow`, 'JSONEachRow')).text();
                const columns = cols.split('\n').filter((l) => l !== '').map((l) => {
                    const c = JSON.parse(l);
                    return { name: c.name, type: c.type, ...(c.default_kind === 'DEFAULT' ? { default: c.default_expression } : {}) };
                });
                const view = {
                    database: t.database, name: t.name, columns,
                    engine: t.engine_full.split(/ (?:PARTITION BY|PRIMARY KEY|ORDER BY|SAMPLE BY|TTL|SETTINGS|COMMENT) /)[0],
                    order_by: keyList(t.sorting_key), primary_key: keyList(t.primary_key),
                    partition_by: t.partition_key === '' ? null : t.partition_key,
                    rows: Number(t.total_rows ?? 0),
                };
                if (only) {
                    const exprs = columns.map((c) => dumpExpression(c.name, c.type)).join(', ');
                    const r = await this.raw(`SELECT ${exprs} FROM ${quoteIdent(t.database)}.${quoteIdent(t.name)} SETTINGS ${DUMP_SETTINGS} FORMAT JSONCompact`, 'JSONCompact');
                    view.rows = r.json().data;
                }
                out.push(view);
            }
            return only ? (out[0] ?? null) : out;
        });
    }
}
