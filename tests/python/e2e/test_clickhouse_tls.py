"""ClickHouse over HTTPS: the server is verified against the system's CA bundle, or against the
PEM bundle that SSL_CERT_FILE names (a TLS proxy with a test CA stands in front of the stand-in)."""
import os

import pytest

import servers
from _docs_helpers import REPO, prose
from conftest import NodeStandIn

ROWS = 3


@pytest.fixture(scope="module")
def https_clickhouse(clickhouse_server, tmp_path_factory):
    tls = servers.make_tls_material(str(tmp_path_factory.mktemp("clickhouse_tls")))
    proxy = NodeStandIn("tls_proxy.mjs", "--target", str(clickhouse_server.port),
                        "--cert", tls["server_cert"], "--key", tls["server_key"])
    try:
        yield f"https://localhost:{proxy.port}", tls
    finally:
        proxy.stop()


# The failure when neither bundle holds the server's CA, and what to do about it ({} is the URL).
UNTRUSTED = ("http error: SSL certificate problem: unable to get local issuer certificate (POST "
             "{}) (trust the server's CA: add it to the system's store or point SSL_CERT_FILE at "
             "a bundle that holds it)")

# (case, bundle SSL_CERT_FILE names: a key of the TLS material or None, expected: None = success,
# else the text the error ends with)
CASES = [
    ("the system bundle does not hold the test CA", None, UNTRUSTED),
    ("SSL_CERT_FILE names the test CA", "ca", None),
    ("SSL_CERT_FILE names another CA", "other_ca", UNTRUSTED),
]


@pytest.mark.parametrize("case, bundle, expected", CASES, ids=[c[0] for c in CASES])
def test_ssl_cert_file_names_the_trusted_cas(bp, pg, clickhouse, https_clickhouse, unique_name,
                                             monkeypatch, case, bundle, expected):
    url, tls = https_clickhouse
    pg.execute(f"CREATE TABLE {unique_name} AS SELECT g AS id FROM generate_series(1, {ROWS}) g")
    if bundle:
        monkeypatch.setenv("SSL_CERT_FILE", tls[bundle])
    else:
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    run = lambda: bp.sync(bp.Postgres(pg.dsn()), bp.ClickHouse(url), "over_tls",  # noqa: E731
                          source_table=unique_name)
    if expected is None:
        assert run().rows_written == ROWS
        assert len(clickhouse.rows("over_tls")) == ROWS
        return
    with pytest.raises(RuntimeError) as err:
        run()
    assert str(err.value).endswith(expected.format(url)), str(err.value)
    assert clickhouse.table_names() == []
    # What the pages say of it.
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = " ".join(f.read().split())
    assert ("Until then the run fails with an `http error:` that gives curl's `SSL certificate "
            "problem: unable to get local issuer certificate`, followed by that advice.") in readme
    assert ("a server certificate whose CA neither holds: an `http error:` with curl's words and "
            "the advice (trust the server's CA: add it to the system's store or point "
            "SSL_CERT_FILE at a bundle that holds it)") in prose("options.md")
