"""The programs in examples/, run as written against the test servers (only where they connect
changes), and the README's list of them."""
import datetime
import decimal
import glob
import os
import subprocess
import sys

import pytest

import _as_written as as_written
import brindlepot
from test_bigquery_dest import PROJECT

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples")
README = os.path.join(EXAMPLES, "..", "README.md")


def example(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        return f.read()


def clickhouse_at(clickhouse):
    return as_written.pointed(brindlepot.ClickHouse, args=(clickhouse.url,), user="default",
                              password="")


def test_every_example_is_listed_and_run():
    tested = {n[len("test_"):] for n in globals() if n.startswith("test_") and
              n != "test_every_example_is_listed_and_run"}
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    for path in glob.glob(os.path.join(EXAMPLES, "*.py")):
        name = os.path.basename(path)
        assert name[:-3] in tested, f"examples/{name} has no test"
        assert f"`{name}`" in readme or name == "demo.py", f"the README does not list {name}"


def test_mysql_incremental(mariadb_tls, clickhouse, capsys):
    sql = lambda s: mariadb_tls.sql(s, database="test")  # noqa: E731
    sql("DROP TABLE IF EXISTS customers")
    sql("CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(40), "
        "updated_at DATETIME(6) NOT NULL)")
    sql("INSERT INTO customers SELECT seq, CONCAT('c', seq), "
        "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND FROM seq_1_to_100")
    run = lambda: as_written.run(  # noqa: E731
        example("mysql_incremental.py"), "examples/mysql_incremental.py",
        MySQL=as_written.pointed(brindlepot.MySQL, args=(mariadb_tls.url_for(host="localhost"),),
                                 ca_cert_file=mariadb_tls.tls["ca"]),
        ClickHouse=clickhouse_at(clickhouse))
    run()
    sql("UPDATE customers SET name = 'changed', updated_at = '2024-02-01' WHERE id IN (1, 2)")
    run()
    assert capsys.readouterr().out == (
        "100 rows copied; watermark now 2024-01-01 00:01:40.000000\n"
        "2 rows copied; watermark now 2024-02-01 00:00:00.000000\n")
    t = clickhouse.table("customers", "analytics")
    assert (t["engine"], t["order_by"]) == ("ReplacingMergeTree(updated_at)", ["id"])
    rows = clickhouse.rows("customers", "analytics")
    assert sorted(int(r["id"]) for r in rows) == [1, 1, 2, 2] + list(range(3, 101))


def test_postgres_to_bigquery(pg_tls, bq, capsys):
    bq.control("POST", "dataset", {"project": PROJECT, "dataset": "analytics"})
    pg_tls.execute("DROP TABLE IF EXISTS public.orders; "
                   "CREATE TABLE public.orders (id bigint PRIMARY KEY, amount numeric(12, 2), "
                   "created_at timestamptz NOT NULL, updated_at timestamp NOT NULL); "
                   "INSERT INTO public.orders SELECT g, g * 1.25, "
                   "TIMESTAMPTZ '2024-01-01 00:00+00' + g * INTERVAL '1 h', "
                   "TIMESTAMP '2024-01-01' + g * INTERVAL '1 s' FROM generate_series(1, 10) g")
    dsn = f"postgresql://postgres@localhost:{pg_tls.port}/postgres?sslmode=verify-full"
    as_written.run(
        example("postgres_to_bigquery.py"), "examples/postgres_to_bigquery.py",
        Postgres=as_written.pointed(brindlepot.Postgres, args=(dsn,),
                                    ca_cert_file=pg_tls.tls["ca"]),
        BigQuery=as_written.pointed(brindlepot.BigQuery, args=(PROJECT,), credentials_file=None,
                                    credentials_json=bq.credentials()))
    assert capsys.readouterr().out == (
        "full: 10 rows\n"
        "incremental: 10 rows merged; watermark now 2024-01-01 00:00:10\n")
    t = bq.control("GET", f"table?project={PROJECT}&dataset=analytics&table=orders")
    types = {f["name"]: f["type"] for f in t["resource"]["schema"]["fields"]}
    assert types["amount"] == "NUMERIC"
    assert sorted(decimal.Decimal(str(r["amount"])) for r in t["rows"]) == \
        [g * decimal.Decimal("1.25") for g in range(1, 11)]
    assert t["resource"]["timePartitioning"] == {"type": "DAY", "field": "created_at"}
    assert sorted(int(r["id"]) for r in t["rows"]) == list(range(1, 11))


RECORDS = [{"id": i, "customer": {"name": f"c{i}"}, "amount": f"{i}.5",
            "created_at": f"2024-01-0{i}T10:00:00Z"} for i in range(1, 8)]


def test_http_api(reporting, clickhouse, capsys):
    reporting.config(http={"records": RECORDS, "page_size": 3})
    run = lambda: as_written.run(  # noqa: E731
        example("http_api.py"), "examples/http_api.py",
        HttpApi=as_written.pointed(brindlepot.HttpApi,
                                   args=(reporting.url + "/records?from={from}&to={to}",)),
        ClickHouse=clickhouse_at(clickhouse))
    run()
    run()
    today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    assert capsys.readouterr().out == \
        f"7 records; the next run starts at {today}\n" * 2
    urls = [r["url"] for r in reporting.requests()]
    assert urls[0] == f"/records?from=2024-01-01&to={today}"
    assert urls[3] == f"/records?from={today}&to={today}"
    assert all(r["headers"]["authorization"] == "Bearer <token>" for r in reporting.requests())
    t = clickhouse.table("api_orders", "analytics")
    assert (t["engine"], t["order_by"]) == ("ReplacingMergeTree(created_at)", ["id"])
    rows = clickhouse.rows("api_orders", "analytics")
    assert sorted((int(r["id"]), r["customer"]) for r in rows) == \
        sorted([(i, f"c{i}") for i in range(1, 8)] * 2)


def test_demo():
    env = dict(os.environ, DEMO_ROWS="2000",
               PYTHONPATH=os.path.dirname(os.path.dirname(brindlepot.__file__)))
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "demo.py")], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "default.orders (ReplacingMergeTree): 2,200 rows" in done.stdout
