"""Session fixtures of the Python suite: end-to-end tests (e2e/), tests of the extension module's
contract (module/) and of the stand-ins themselves (standins/).

Servers are started once per test session, each on a free port chosen at run time:
- `pg`: PostgreSQL 15 (run as the postgres user, temporary data directory);
- `pg_tls`: a second PostgreSQL that accepts TLS connections only, with certificates made by
  tests/services/servers.py (test CA, server certificate for localhost/127.0.0.1, client pair);
- `mariadb`: MariaDB 10.11, started only when a test asks for it;
- `mariadb_tls`: a second MariaDB that accepts TLS connections only (same test certificates);
- `clickhouse`: the ClickHouse HTTP stand-in (tests/services/clickhouse/server.mjs);
- `reporting`: the AppsFlyer / CleverTap / generic HTTP stand-in
  (tests/services/reporting/server.mjs);
- `bigquery`: the BigQuery stand-in (tests/services/bigquery/server.mjs): token endpoint,
  metadata server, REST and the Storage gRPC services; `bigquery.env` holds the endpoint
  overrides a transfer needs and `bigquery.credentials(name)` the credential documents.
"""
import itertools
import json
import os
import re
import subprocess
import sys
import urllib.request

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICES = os.path.join(ROOT, "tests", "services")
sys.path.insert(0, SERVICES)
import servers  # noqa: E402

# The extension builds into build/python; make `import brindlepot` work without PYTHONPATH too.
_build_python = os.path.join(ROOT, "build", "python")
if os.path.isdir(_build_python) and _build_python not in sys.path:
    sys.path.insert(0, _build_python)


def _json_call(url, method, body=None):
    """One control-API call of a stand-in: JSON in, JSON (or None) out."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        text = resp.read().decode()
        return json.loads(text) if text else None


def _ensure_node_modules():
    if not os.path.isdir(os.path.join(SERVICES, "node_modules")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=SERVICES,
                       check=True)


class PgHandle:
    """A running PostgreSQL: DSNs for the engine, and SQL through psycopg2 for the tests."""

    def __init__(self, server):
        self.server = server
        self.port = server.port
        self.tls = server.tls

    def dsn(self, **extra):
        parts = [f"host=127.0.0.1 port={self.port} user=postgres dbname=postgres"]
        parts += [f"{k}={v}" for k, v in extra.items()]
        return " ".join(parts)

    @property
    def url(self):
        return self.server.url

    def connect(self, **kw):
        import psycopg2
        params = dict(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres")
        if self.tls:
            params.update(sslmode="verify-full", sslrootcert=self.tls["ca"])
        params.update(kw)
        conn = psycopg2.connect(**params)
        conn.autocommit = True
        return conn

    def execute(self, sql, params=None):
        with self.connect() as conn, conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else None


@pytest.fixture(scope="session")
def pg():
    srv = servers.PgServer().start()
    try:
        yield PgHandle(srv)
    finally:
        srv.stop()


@pytest.fixture(scope="session")
def pg_tls():
    srv = servers.PgServer(tls=True).start()
    try:
        yield PgHandle(srv)
    finally:
        srv.stop()


@pytest.fixture(scope="session")
def mariadb():
    srv = servers.MariaDbServer().start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture(scope="session")
def mariadb_tls():
    srv = servers.MariaDbServer(tls=True).start()
    try:
        yield srv
    finally:
        srv.stop()


class NodeStandIn:
    """A Node stand-in started with --port 0 --watch-stdin; its control API answers JSON."""

    def __init__(self, script, *extra):
        _ensure_node_modules()
        self.proc = subprocess.Popen(["node", os.path.join(SERVICES, script), "--port", "0",
                                      "--watch-stdin", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.proc.kill()
            raise RuntimeError(f"{script} did not start: {line!r}")
        self.port = int(line)
        self.url = f"http://127.0.0.1:{self.port}"

    def _call(self, method, path, body=None):
        return _json_call(self.url + path, method, body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe:
                pipe.close()


class ClickHouseStandIn(NodeStandIn):
    """The stand-in process and its control API."""

    def __init__(self, discard=False):
        super().__init__(os.path.join("clickhouse", "server.mjs"),
                         *(["--discard"] if discard else []))

    def reset(self):
        """Empties the server; `default` and `analytics` exist, as a user's databases would."""
        self._call("POST", "/__control/reset", {"databases": ["analytics"]})

    def tables(self):
        return self._call("GET", "/__control/tables")

    def table_names(self, database="default"):
        return sorted(t["name"] for t in self.tables() if t["database"] == database)

    def table(self, name, database="default"):
        """The table's description with rows (lists in column order), or None."""
        from urllib.parse import urlencode
        try:
            return self._call("GET", "/__control/table?" + urlencode({"database": database,
                                                                       "name": name}))
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def rows(self, name, database="default"):
        """Rows as dicts keyed by column name."""
        t = self.table(name, database)
        names = [c["name"] for c in t["columns"]]
        return [dict(zip(names, r)) for r in t["rows"]]

    def requests(self):
        return self._call("GET", "/__control/requests")

    def clear_requests(self):
        self._call("POST", "/__control/clear_requests", {})

    def stats(self):
        return self._call("GET", "/__control/stats")

    def fault(self, *faults, **spec):
        """One fault given by keywords, or several in the order they apply."""
        self._call("POST", "/__control/faults", list(faults) if faults else spec)

    def execute(self, statement):
        """Sends one statement as a user would, through the HTTP interface."""
        req = urllib.request.Request(self.url, data=statement.encode(), method="POST",
                                     headers={"X-ClickHouse-User": "default",
                                              "X-ClickHouse-Key": ""})
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.read().decode()


@pytest.fixture(scope="session")
def clickhouse_server():
    ch = ClickHouseStandIn()
    try:
        yield ch
    finally:
        ch.stop()


@pytest.fixture
def clickhouse(clickhouse_server):
    """The stand-in, emptied before each test."""
    clickhouse_server.reset()
    return clickhouse_server


class ReportingStandIn(NodeStandIn):
    """The AppsFlyer / CleverTap / generic HTTP stand-in and its control API."""

    def __init__(self):
        super().__init__(os.path.join("reporting", "server.mjs"))

    def reset(self):
        self._call("POST", "/__control/reset", {})

    def config(self, **spec):
        self._call("POST", "/__control/config", spec)

    def fault(self, *faults):
        self._call("POST", "/__control/faults", list(faults))

    def requests(self):
        return self._call("GET", "/__control/requests")


@pytest.fixture(scope="session")
def reporting_server():
    srv = ReportingStandIn()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def reporting(reporting_server):
    """The reporting stand-in, emptied before each test."""
    reporting_server.reset()
    return reporting_server


class BigQueryStandIn:
    """The BigQuery stand-in, started through its fixture script, and its control API."""

    def __init__(self, base_dir):
        _ensure_node_modules()
        self.dir = os.path.join(base_dir, "bigquery")
        subprocess.run([os.path.join(SERVICES, "bigquery", "fixture.sh"), "start", self.dir],
                       check=True)
        with open(os.path.join(self.dir, "ports")) as f:
            http_port, grpc_port = (int(p) for p in f.read().split())
        self.url = f"http://127.0.0.1:{http_port}"
        self.env = {
            "BRINDLEPOT_BIGQUERY_REST_URL": f"{self.url}/bigquery/v2",
            "BRINDLEPOT_BIGQUERY_STORAGE_URL": f"http://127.0.0.1:{grpc_port}",
            "GCE_METADATA_HOST": f"127.0.0.1:{http_port}",
        }

    def credentials(self, name="service_account"):
        """A credentials document the stand-in made: service_account, authorized_user or
        service_account_other_key (a key the token endpoint does not know)."""
        with open(os.path.join(self.dir, f"{name}.json")) as f:
            return f.read()

    def control(self, method, path, body=None):
        return _json_call(f"{self.url}/__control/{path}", method, body)

    def reset(self):
        self.control("POST", "reset", {})

    def stop(self):
        subprocess.run([os.path.join(SERVICES, "bigquery", "fixture.sh"), "stop", self.dir],
                       check=False)


@pytest.fixture(scope="session")
def bigquery_server(tmp_path_factory):
    bq = BigQueryStandIn(str(tmp_path_factory.mktemp("standins")))
    try:
        yield bq
    finally:
        bq.stop()


@pytest.fixture
def bigquery(bigquery_server, monkeypatch):
    """The stand-in, emptied before each test, with the endpoint overrides set."""
    bigquery_server.reset()
    for name, value in bigquery_server.env.items():
        monkeypatch.setenv(name, value)
    return bigquery_server


@pytest.fixture
def bq(bigquery):
    """The stand-in as a destination: `bigquery` with the dataset standin-project.ds created."""
    bigquery.control("POST", "dataset", {"project": "standin-project", "dataset": "ds"})
    return bigquery


@pytest.fixture(scope="session")
def bp():
    import brindlepot
    return brindlepot


_names = itertools.count()


@pytest.fixture
def unique_name(request):
    """A table name unique within the session, readable in failures."""
    base = "".join(ch if ch.isalnum() else "_" for ch in request.node.name.lower())[:40]
    return f"{base}_{next(_names)}"



def fail_inserts_once_rows_read(clickhouse, rows, seen):
    """A progress callback that records rows_read in `seen` and, the first time `rows` rows count
    as read, makes the stand-in refuse the next insert (a keyset chunk after the committed ones)."""
    def on_progress(p):
        if p.rows_read == rows and rows not in seen:
            clickhouse.fault(kind="status", status=400, match="INSERT", count=1,
                             body="Code: 27. DB::Exception: Cannot parse input. (CANNOT_PARSE_INPUT)")
        seen.append(p.rows_read)
    return on_progress


# The ClickHouse type that goes with a decode type: column_transform_types changes only what is
# read, the destination column's type is type_overrides'.
_CLICKHOUSE_TYPES = {"Float64": "Float64", "Float32": "Float32", "Utf8": "String",
                     "Date32": "Date32"}


def dest(bp, clickhouse):
    """The ClickHouse stand-in as a destination, in its default database."""
    return bp.ClickHouse(clickhouse.url, database="default")


def warn_lines(err, text):
    """The WARN lines of a run's standard error that hold `text`."""
    return [line for line in err.splitlines() if text in line and "WARN" in line]


def stored_bytes(value):
    """The bytes of a ClickHouse String value as the stand-in shows it: the text, or "\\x" and hex
    where the bytes are not UTF-8."""
    return bytes.fromhex(value[2:]) if value.startswith("\\x") else value.encode()


def ids(rows, column="id"):
    """The sorted integer values of `column` in rows the stand-in returned."""
    return sorted(int(r[column]) for r in rows)


def coerced_decimals(err):
    """The count of the coerced-decimal warning in a run's stderr; 0 when it has none."""
    found = re.search(r"(\d+) decimal value\(s\) coerced to NULL", err)
    return int(found.group(1)) if found else 0


def check_transform(bp, source, clickhouse, table, transforms, types, expected):
    """Copies `table`, with columns id and w (values 1 and 4), through `transforms` into "tr":
    `expected` is either w's values as read, or the type the refusal of a transform whose values
    the column cannot take names."""
    kw = dict(source_table=table, column_transforms=transforms, column_transform_types=types,
              type_overrides={c: _CLICKHOUSE_TYPES[t] for c, t in types.items()})
    target = dest(bp, clickhouse)
    if isinstance(expected, list):
        bp.sync(source, target, "tr", **kw)
        rows = sorted(clickhouse.rows("tr"), key=lambda r: int(r["id"]))
        assert [r["w"] for r in rows] == pytest.approx(expected)
        return
    with pytest.raises(RuntimeError) as err:
        bp.sync(source, target, "tr", **kw)
    assert str(err.value).endswith(
        f": configuration error: column_transforms['w'] = '{transforms['w']}' gives {expected} "
        f"values, which column 'w' cannot take as {types.get('w', 'Int32')}: declare the type it "
        f"gives in column_transform_types['w'] (Boolean, Int16, Int32, Int64, UInt32, Float32, "
        f"Float64, Utf8, Binary, Date32), or cast the expression to the column's type")
    assert [t for t in clickhouse.table_names() if "_tmp_" in t] == []

