"""TLS to PostgreSQL: the server certificate is always verified (host name included), the
caller's CA adds to the public roots, and client certificate/key pairs are checked up front."""
import os

import pytest
from _tls_helpers import sync_or_refuse

ROWS = 25


@pytest.fixture(scope="module")
def tls_table(pg_tls):
    pg_tls.execute("CREATE TABLE IF NOT EXISTS tls_src (id int PRIMARY KEY, v text)")
    pg_tls.execute("TRUNCATE tls_src")
    pg_tls.execute("INSERT INTO tls_src SELECT g, 'v' || g FROM generate_series(1, %s) g", (ROWS,))
    return "tls_src"


def dsn(pg, host="localhost", **extra):
    return " ".join([f"host={host} port={pg.port} user=postgres dbname=postgres"] +
                    [f"{k}={v}" for k, v in extra.items()])


UNTRUSTED = "certificate verify failed (give the server's CA as ca_cert_file)"

# (case, dsn extras, descriptor files by tls-material key, expected: None = success, else a text
# the error must contain)
CASES = [
    ("test CA verifies the server", {}, dict(ca_cert_file="ca"), None),
    ("IP address in the certificate", dict(host="127.0.0.1"), dict(ca_cert_file="ca"), None),
    ("sslmode=require still verifies", dict(sslmode="require"), dict(ca_cert_file="ca"), None),
    ("require verifies against the public roots", dict(sslmode="require"), {},
     UNTRUSTED),
    ("allow verifies too", dict(sslmode="allow"), {}, UNTRUSTED),
    ("the server's name is verified", dict(host="example.invalid", hostaddr="127.0.0.1"),
     dict(ca_cert_file="ca"), 'does not match host name "example.invalid"'),
    ("verify-ca verifies the name too", dict(host="example.invalid", hostaddr="127.0.0.1",
                                             sslmode="verify-ca"),
     dict(ca_cert_file="ca"), 'does not match host name "example.invalid"'),
    ("wrong CA is refused", {}, dict(ca_cert_file="other_ca"), UNTRUSTED),
    ("public roots alone do not trust the test CA", {}, {}, UNTRUSTED),
    ("prefer does not fall back after a failed verification", dict(sslmode="prefer"),
     dict(ca_cert_file="other_ca"), UNTRUSTED),
    ("disable goes plain, which this server refuses", dict(sslmode="disable"),
     dict(ca_cert_file="ca"), "no encryption"),
    ("client pair is sent", {}, dict(ca_cert_file="ca", client_cert_file="client_cert",
                                     client_key_file="client_key"), None),
    ("certificate without key", {}, dict(ca_cert_file="ca", client_cert_file="client_cert"),
     "configuration error: client_cert_file and client_key_file must be provided together for mTLS"),
    ("key without certificate", {}, dict(client_key_file="client_key"),
     "configuration error: client_cert_file and client_key_file must be provided together for mTLS"),
    ("key of another certificate", {}, dict(ca_cert_file="ca", client_cert_file="client_cert",
                                            client_key_file="stray_key"),
     "configuration error: invalid client certificate/key for mTLS: "),
    ("key file holding no key", {}, dict(ca_cert_file="ca", client_cert_file="client_cert",
                                         client_key_file="ca"),
     "contained no private key"),
    ("CA file holding only a key", {}, dict(ca_cert_file="client_key"),
     "contained no PEM certificates"),
]


@pytest.mark.parametrize("case, extras, files, expected", CASES, ids=[c[0] for c in CASES])
def test_tls(bp, pg_tls, clickhouse, tls_table, case, extras, files, expected):
    host = extras.pop("host", "localhost") if extras else "localhost"
    kwargs = {k: pg_tls.tls[v] for k, v in files.items()}
    src = bp.Postgres(dsn(pg_tls, host=host, **extras), **kwargs)
    sync_or_refuse(bp, src, clickhouse, tls_table, ROWS, expected)


def test_tls_files_named_in_the_dsn_are_not_read(bp, pg_tls, clickhouse, tls_table):
    """Only the descriptor's files count: the DSN's own sslrootcert, sslcert and sslkey are
    dropped, whether they name the right CA or files that do not exist."""
    right_ca = bp.Postgres(dsn(pg_tls, sslrootcert=pg_tls.tls["ca"]))
    sync_or_refuse(bp, right_ca, clickhouse, tls_table, ROWS, UNTRUSTED)
    missing = bp.Postgres(dsn(pg_tls, sslrootcert="/nonexistent/ca.pem",
                              sslcert="/nonexistent/c.pem", sslkey="/nonexistent/k.pem"),
                          ca_cert_file=pg_tls.tls["ca"])
    sync_or_refuse(bp, missing, clickhouse, tls_table, ROWS, None)


def test_missing_ca_file_is_reported_before_connecting(bp, clickhouse):
    src = bp.Postgres("host=127.0.0.1 port=1 user=x", ca_cert_file="/nonexistent/ca.pem")
    with pytest.raises(RuntimeError) as err:
        bp.sync(src, bp.ClickHouse(clickhouse.url), "d", source_table="t")
    assert ("configuration error: failed to open ca_cert_file '/nonexistent/ca.pem': "
            "No such file or directory") in str(err.value)


@pytest.mark.parametrize("sslmode, expected", [
    (None, None),
    ("prefer", None),
    ("require", "server does not support SSL"),
])
def test_plain_server(bp, pg, clickhouse, unique_name, sslmode, expected):
    """A server without TLS: prefer (the default) falls back to a plain connection because the
    server says it has no TLS; require does not."""
    pg.execute(f"CREATE TABLE {unique_name} (id int)")
    pg.execute(f"INSERT INTO {unique_name} VALUES (1), (2)")
    extra = {"sslmode": sslmode} if sslmode else {}
    src = bp.Postgres(pg.dsn(**extra))
    target = bp.ClickHouse(clickhouse.url)
    if expected is None:
        assert bp.sync(src, target, "plain", source_table=unique_name).rows_written == 2
    else:
        with pytest.raises(RuntimeError, match=expected):
            bp.sync(src, target, "plain", source_table=unique_name)


@pytest.mark.parametrize("sslmode, files, expected", [
    (None, ("ca",), r"but SSL was required \(certificate files are given"),
    (None, ("ca", "client_cert", "client_key"), "server does not support SSL"),
    ("prefer", ("ca",), None),
])
def test_plain_server_with_certificate_files(bp, pg, pg_tls, clickhouse, unique_name, sslmode,
                                             files, expected):
    """Certificate files ask for a verified peer: without an sslmode in the DSN a server that
    offers no TLS is refused, not used in plain text; an explicit sslmode still decides."""
    pg.execute(f"CREATE TABLE {unique_name} (id int)")
    pg.execute(f"INSERT INTO {unique_name} VALUES (1), (2)")
    extra = {"sslmode": sslmode} if sslmode else {}
    option = dict(ca="ca_cert_file", client_cert="client_cert_file", client_key="client_key_file")
    kwargs = {option[name]: pg_tls.tls[name] for name in files}
    src = bp.Postgres(pg.dsn(**extra), **kwargs)
    target = bp.ClickHouse(clickhouse.url)
    if expected is None:
        assert bp.sync(src, target, "plain", source_table=unique_name).rows_written == 2
    else:
        with pytest.raises(RuntimeError, match=expected):
            bp.sync(src, target, "plain", source_table=unique_name)
        assert clickhouse.table_names() == []


def test_private_key_copy_is_gone_once_connected(bp, pg_tls, clickhouse, tls_table, tmp_path,
                                                 monkeypatch):
    """The private copy of the client key lives only while the connection is being made: the
    progress callback runs while the partition's connection is still open."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    seen = []
    src = bp.Postgres(dsn(pg_tls), ca_cert_file=pg_tls.tls["ca"],
                      client_cert_file=pg_tls.tls["client_cert"],
                      client_key_file=pg_tls.tls["client_key"])
    res = bp.sync(src, bp.ClickHouse(clickhouse.url, database="default"), "tls_dest",
                  source_table=tls_table, batch_rows=5, insert_bytes=1,
                  on_progress=lambda p: seen.append(os.listdir(tmp_path)))
    assert res.rows_written == ROWS
    assert seen and all(entries == [] for entries in seen)
