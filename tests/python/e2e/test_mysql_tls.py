"""TLS to MySQL (MariaDB): the server certificate and host name are always verified, the
caller's CA adds to the public roots, and client certificate/key pairs are checked up front."""
import pytest
from _tls_helpers import sync_or_refuse

ROWS = 25


@pytest.fixture(scope="module")
def tls_table(mariadb_tls):
    mariadb_tls.sql("CREATE TABLE IF NOT EXISTS tls_src (id INT PRIMARY KEY, v TEXT)",
                    database="test")
    mariadb_tls.sql("DELETE FROM tls_src", database="test")
    mariadb_tls.sql(f"INSERT INTO tls_src SELECT seq, CONCAT('v', seq) FROM seq_1_to_{ROWS}",
                    database="test")
    return "tls_src"


WRONG_CERT = "connecting to mysql: mysql error: TLS/SSL error: self-signed certificate in " \
             "certificate chain (give the server's CA as ca_cert_file)"
PAIR_RULE = "configuration error: client_cert_file and client_key_file must be provided " \
            "together for mTLS"

# (case, DSN parts, descriptor options (file options name tls-material keys), expected: None =
# success, else a text the error must contain)
CASES = [
    ("test CA verifies the server", {}, dict(ca_cert_file="ca"), None),
    ("IP address in the certificate", dict(host="127.0.0.1"), dict(ca_cert_file="ca"), None),
    ("ssl-mode in the DSN with the CA", dict(params="?ssl-mode=verify_identity"),
     dict(ca_cert_file="ca"), None),
    ("wrong CA is refused", {}, dict(ca_cert_file="other_ca"), WRONG_CERT),
    ("public roots alone do not trust the test CA", {}, dict(require_tls=True), WRONG_CERT),
    ("required in the DSN still verifies", dict(params="?ssl-mode=required"), {}, WRONG_CERT),
    ("host name not in the certificate", dict(host="127.0.0.2"), dict(ca_cert_file="ca"),
     "connecting to mysql: mysql error: TLS/SSL error: Validation of SSL server certificate "
     "failed"),
    ("the CA file decides over ssl-mode=disabled", dict(params="?ssl-mode=disabled"),
     dict(ca_cert_file="ca"), None),
    ("plain connection is refused by this server", {}, {},
     "connecting to mysql: mysql error: ERROR 1045: Access denied for user 'root'@'localhost'"),
    ("client pair is sent", dict(user="mtls"),
     dict(ca_cert_file="ca", client_cert_file="client_cert", client_key_file="client_key"), None),
    ("a user that needs a certificate is refused without one", dict(user="mtls"),
     dict(ca_cert_file="ca"),
     "connecting to mysql: mysql error: ERROR 1045: Access denied for user 'mtls'@'localhost'"),
    ("certificate without key", {}, dict(ca_cert_file="ca", client_cert_file="client_cert"),
     PAIR_RULE),
    ("key without certificate", {}, dict(client_key_file="client_key"), PAIR_RULE),
    ("key of another certificate", {}, dict(ca_cert_file="ca", client_cert_file="client_cert",
                                            client_key_file="stray_key"),
     "configuration error: invalid client certificate/key for mTLS: "),
    ("CA file holding only a key", {}, dict(ca_cert_file="client_key"),
     "contained no PEM certificates"),
]


@pytest.mark.parametrize("case, parts, options, expected", CASES, ids=[c[0] for c in CASES])
def test_tls(bp, mariadb_tls, clickhouse, tls_table, case, parts, options, expected):
    parts = dict(parts)
    parts.setdefault("host", "localhost")
    kwargs = {k: (mariadb_tls.tls[v] if k.endswith("_file") else v) for k, v in options.items()}
    src = bp.MySQL(mariadb_tls.url_for(**parts), **kwargs)
    sync_or_refuse(bp, src, clickhouse, tls_table, ROWS, expected)


def test_require_tls_refuses_a_server_without_tls(bp, mariadb, clickhouse):
    src = bp.MySQL(mariadb.url, require_tls=True)
    with pytest.raises(RuntimeError) as err:
        bp.sync(src, bp.ClickHouse(clickhouse.url), "d", source_table="t")
    assert "connecting to mysql: mysql error: " in str(err.value)
    assert "SSL" in str(err.value)
