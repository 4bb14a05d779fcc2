"""A failed upload, or a progress report that stops the transfer, ends every reader at once: not
when its source sends more. Each source here goes silent for 30 s after its first rows (a
PostgreSQL or MariaDB view that sleeps at one row, a BigQuery read stream that answers late, an
HTTP page that asks to be fetched again later); the uploads of the rows before fail, or the
progress report of the first one raises SystemExit. The run ends well before the silence does,
its statement ended on the source, and nothing after the silence is read."""
import json
import os
import subprocess
import sys
import time

import pytest

from _docs_helpers import prose

SILENCE = 30

# One run in a process of its own (a SystemExit in on_progress ends the process): exits with 3
# for that SystemExit, 4 after printing the run's failure.
_RUN = """
import json, sys, time
import brindlepot as bp
source, url, stop, kw = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
def on_progress(p):
    if stop == "exit":
        time.sleep(2)  # the reader reaches the silence meanwhile
        sys.exit(3)
try:
    bp.sync(eval(source), bp.ClickHouse(url, database="default"), "stopped", mode="full",
            on_progress=on_progress, batch_rows=1000, insert_bytes=1, **kw)
except RuntimeError as e:
    print(e)
    sys.exit(4)
"""


class PgSilent:
    """A view of 60,000 rows that sleeps at row 30,001 and counts the rows it makes after it."""

    def __init__(self, pg, name):
        self.pg, self.name = pg, name
        pg.execute(f"CREATE SEQUENCE {name}_after")
        pg.execute(f"""CREATE FUNCTION {name}_pause(i int) RETURNS int LANGUAGE plpgsql VOLATILE
                       AS $$ BEGIN
                         IF i = 30001 THEN PERFORM pg_sleep({SILENCE}); END IF;
                         IF i > 30001 THEN PERFORM nextval('{name}_after'); END IF;
                         RETURN i;
                       END $$""")
        pg.execute(f"CREATE VIEW {name} AS SELECT {name}_pause(g) AS id, repeat('x', 20) AS v "
                   f"FROM generate_series(1, 60000) g")

    def source(self):
        return f"bp.Postgres({self.pg.dsn()!r})", dict(source_table=self.name, parallelism=1)

    def after_silence(self):
        return self.pg.execute(f"SELECT is_called FROM {self.name}_after")[0][0]

    def statements(self):
        return self.pg.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                               "'brindlepot' AND state <> 'idle'")[0][0]


class MySqlSilent:
    """The same view on MariaDB."""

    def __init__(self, mariadb, name):
        self.mariadb, self.name = mariadb, name
        self.sql(f"CREATE SEQUENCE {name}_after NOCACHE")
        self.sql(f"""DELIMITER //
            CREATE FUNCTION {name}_pause(i INT) RETURNS INT NOT DETERMINISTIC
            BEGIN
              IF i = 30001 THEN DO SLEEP({SILENCE}); END IF;
              IF i > 30001 THEN DO NEXTVAL({name}_after); END IF;
              RETURN i;
            END //""")
        self.sql(f"CREATE VIEW {name} AS SELECT {name}_pause(seq) AS id, REPEAT('x', 20) AS v "
                 f"FROM seq_1_to_60000")

    def sql(self, statement):
        return self.mariadb.sql(statement, database="test")

    def source(self):
        return f"bp.MySQL({self.mariadb.url!r})", dict(source_table=self.name, parallelism=1)

    def after_silence(self):
        return int(self.sql(f"SELECT next_not_cached_value FROM {self.name}_after")) > 1

    def statements(self):
        return int(self.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> "
                            "CONNECTION_ID() AND COMMAND NOT IN ('Sleep', 'Daemon')"))


class BigQuerySilent:
    """A table read as two streams, the second of which answers after the silence."""

    def __init__(self, bigquery, name):
        self.bq, self.name = bigquery, name
        bigquery.control("POST", "table", {
            "project": "standin-project", "dataset": "src", "table": name,
            "schema": {"fields": [{"name": "id", "type": "INT64"}]},
            "rows": [{"id": str(i)} for i in range(1, 20001)], "rows_per_batch": 1000})
        bigquery.control("POST", "faults", [
            {"kind": "slow", "delay_ms": 1, "match": "ReadRows"},
            {"kind": "slow", "delay_ms": SILENCE * 1000, "match": "ReadRows"}])

    def source(self):
        creds = self.bq.credentials()
        return (f"bp.BigQuery('standin-project', credentials_json={creds!r})",
                dict(source_table=f"src.{self.name}", parallelism=2))

    def after_silence(self):
        return False  # the second stream's rows come only with its answer

    def statements(self):
        return 0


class HttpSilent:
    """Pages of 1,000 records, the third of which asks to be fetched again after the silence (the
    first is handed over while the third is fetched)."""

    def __init__(self, reporting, name):
        self.reporting = reporting
        reporting.config(http={"records": [{"id": i} for i in range(1, 5001)], "page_size": 1000})
        reporting.fault({"match": "/records", "skip": 2, "count": 1, "status": 429,
                         "headers": {"Retry-After": str(SILENCE)}})

    def source(self):
        url = self.reporting.url + "/records?from={from}&to={to}"
        return (f"bp.HttpApi({url!r}, [('id', 'INT64')], records_path='data', "
                "next_cursor_path='next', cursor_param='cursor', from_date='2024-01-01')", {})

    def after_silence(self):
        return len(self.reporting.requests()) > 3

    def statements(self):
        return 0


@pytest.fixture(params=["pg", "mysql", "bigquery", "http"])
def silent(request, unique_name):
    if request.param == "pg":
        return PgSilent(request.getfixturevalue("pg"), unique_name)
    if request.param == "mysql":
        return MySqlSilent(request.getfixturevalue("mariadb"), unique_name)
    if request.param == "bigquery":
        return BigQuerySilent(request.getfixturevalue("bigquery"), unique_name)
    return HttpSilent(request.getfixturevalue("reporting"), unique_name)


@pytest.mark.parametrize("stop", ["refused", "exit"])
def test_a_failed_upload_ends_the_read_during_the_sources_silence(silent, clickhouse, stop):
    assert ("Every reader (PostgreSQL's COPY, MySQL's rows, BigQuery's read streams, the HTTP "
            "sources' pages) ends at once when an upload fails or a progress report stops the "
            "transfer, not when the source sends more: its statement is cancelled on the source "
            "(on MySQL by `KILL QUERY` from one more, short-lived connection), and nothing is "
            "sent after the failure") in prose("README.md")
    if stop == "refused":
        # Every insert answers 503: each is tried four times over about two seconds.
        clickhouse.fault(kind="status", status=503, match="INSERT INTO", count=100000,
                         body="Code: 202. DB::Exception: Too many simultaneous queries. "
                              "(TOO_MANY_SIMULTANEOUS_QUERIES)")
    source, kw = silent.source()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", _RUN, source, clickhouse.url, stop,
                           json.dumps(kw)], capture_output=True, text=True,
                          timeout=SILENCE * 4, env=env)
    elapsed = time.monotonic() - started
    if stop == "refused":
        assert proc.returncode == 4 and "TOO_MANY_SIMULTANEOUS_QUERIES" in proc.stdout, \
            proc.stderr[-3000:]
    else:
        assert proc.returncode == 3, proc.stderr[-3000:]
    assert elapsed < SILENCE / 2, proc.stderr[-3000:]
    assert silent.statements() == 0
    assert not silent.after_silence()
