"""Every error docs/options.md quotes, raised by doing what its row describes and compared whole
with the page: the quoted text after the transfer's label and the kind `configuration error`,
or alone for the errors the page's opening names as carrying no label."""
import json
import re

import pytest

from _docs_helpers import code, prose, quoted_messages, sections
from test_bigquery_dest import PROJECT, dest as bq_dest
from test_bq_source import source as bq_source, table as bq_source_table

PAGE = sections("options.md")
QUOTED = [(h.strip("`"), code(r[0]), m) for h, rows in PAGE.items() for r in rows
          for m in quoted_messages(r[-1])]

NO_LABEL_SAYS = (
    "Eleven carry no label, their text being the message alone: those of `target`, of "
    "`seed_watermark` with `skip_to_max`, of `BigQuery`'s `write_method`, of `ClickHouse`'s "
    "`compression`, of `S3Archive`'s `bucket` and `compression`, and `mode`'s "
    "`\"invalid mode …\"`, which `sync` raises before the transfer starts, and those of the HTTP "
    "sources' `columns` and of `HttpApi`'s `format` and `next_cursor_path`, which the class "
    "raises when the object is built.")
LABEL_SAYS = ("Most follow the transfer's label and the error's kind: `<source> -> <dest_table>: "
              "configuration error: …`, the source being `source_table`, else `source_query`, "
              "else the source's kind")

TABLE = dict(source_table="public.e")
ENDLESS = "SELECT 1 AS id, 'infinity'::timestamp AS ts"
COLS = [("id", "INT64"), ("ts", "DATE")]


class World:
    """The sources and destinations the cases use, pointed at the test servers."""

    def __init__(self, bp, pg, pg_tls, clickhouse, reporting, bq, tmp_path):
        self.bp, self.pg_tls, self.reporting, self.bq = bp, pg_tls, reporting, bq
        self.pg = bp.Postgres(pg.dsn())
        self.pg_dsn = pg.dsn()
        self.ch_url = clickhouse.url
        self.clickhouse = clickhouse
        self.ch = bp.ClickHouse(clickhouse.url)
        self.bq_dest = bq_dest(bp, bq, "storage_write")
        bq_source_table(bq, "s", [{"name": "id", "type": "INT64"},
                                  {"name": "ts", "type": "TIMESTAMP"}], [])
        self.bq_source = bq_source(bp, bq)
        self.not_pem = tmp_path / "not.pem"
        self.not_pem.write_text("no certificate here\n")

    def pg_with(self, **files):
        """The PostgreSQL source with these test TLS files (None: a file without PEM)."""
        paths = {k: self.pg_tls.tls[v] if v else str(self.not_pem) for k, v in files.items()}
        return self.bp.Postgres(self.pg_dsn, **paths)

    def sync(self, source, target, **kw):
        self.bp.sync(source, target, "t", **kw)

    def http(self, **kw):
        return self.bp.HttpApi(self.reporting.url + "/records", COLS, records_path="data", **kw)

    def appsflyer(self, token="af-token", base_url=None):
        return self.bp.AppsFlyer(token, "app", "r", COLS, base_url=base_url or self.reporting.url,
                                 from_date="2024-01-01")

    def clevertap(self, account="ct-account", passcode="ct-pass", from_date="2024-01-01"):
        return self.bp.CleverTap(account, passcode, "e", COLS, base_url=self.reporting.url,
                                 from_date=from_date)


def no_project_credentials(bq):
    doc = json.loads(bq.credentials())
    doc.pop("project_id", None)
    return json.dumps(doc)


def pg_to(target, **kw):
    """The case of a PostgreSQL table copied into `target` (a World attribute) with `kw`."""
    return "public.e -> t", lambda w: w.sync(w.pg, getattr(w, target), **TABLE, **kw)


# The quoted message -> (the label it follows, None for none; what raises it).
CASES = {
    # sync
    "BigQuery(...) used as a sync() target requires dataset_id, …": (
        None, lambda w: w.sync(w.pg, w.bp.BigQuery(PROJECT, credentials_json=w.bq.credentials()),
                               **TABLE)),
    "either source_table or source_query must be set": (
        "postgres -> t", lambda w: w.sync(w.pg, w.ch)),
    "invalid BigQuery table reference '…'; expected 'dataset.table' or 'project.dataset.table'": (
        "s -> t", lambda w: w.sync(w.bq_source, w.ch, source_table="s")),
    "invalid mode …; expected 'full', 'incremental', or 'append'": (
        None, lambda w: w.sync(w.pg, w.ch, mode="upsert", **TABLE)),
    "append mode is currently supported only for HTTP API sources (CleverTap/AppsFlyer)":
        pg_to("ch", mode="append", watermark="ts"),
    "watermark column is required for incremental and append mode (it drives the resumable date "
    "window)": pg_to("ch", mode="incremental"),
    "watermark column '…' not found in source; available columns: …":
        pg_to("ch", mode="incremental", watermark="nope"),
    "the largest value of watermark column '…' is '…', which is not a finite value and cannot be "
    "stored as the watermark: …": (
        f"{ENDLESS} -> t", lambda w: w.sync(w.pg, w.ch, source_query=ENDLESS, mode="incremental",
                                            watermark="ts", key=["id"])),
    "watermark_source_expr is not supported for a BigQuery source …": (
        "src.s -> t", lambda w: w.sync(w.bq_source, w.ch, source_table="src.s",
                                       mode="incremental", watermark="ts",
                                       watermark_source_expr="ts")),
    "lookback_seconds only applies to incremental mode": pg_to("ch", lookback_seconds=5),
    "lookback_seconds requires key or order_by (…)":
        pg_to("ch", mode="incremental", watermark="ts", lookback_seconds=5),
    "lookback_seconds requires the watermark column '…' to be a date or timestamp type "
    "(resolved as …)":
        pg_to("ch", mode="incremental", watermark="id", key=["id"], lookback_seconds=5),
    "lookback_seconds is not supported for an API source": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024-01-01"), w.ch, mode="incremental",
                                      watermark="ts", key=["id"], lookback_seconds=5)),
    "seed_watermark only applies to incremental or append mode": pg_to("ch", seed_watermark="1"),
    "seed_watermark … is not a value of watermark column '…', which is of type … at the source: "
    "give it as a value of that type":
        pg_to("ch", mode="incremental", watermark="id", seed_watermark="three"),
    "the watermark … stored in '…' for '…' is not a value of watermark column '…', which is of "
    "type … at the source (…): give seed_watermark, a value of that type, to go on from it, or "
    "delete this transfer's rows from '…' to read from the start": (
        "public.e -> t", lambda w: [w.sync(w.pg, w.ch, mode="incremental", watermark=column,
                                           key=["id"], **TABLE) for column in ("ts", "id")]),
    "seed_watermark and skip_to_max are mutually exclusive": (
        None, lambda w: w.sync(w.pg, w.ch, mode="incremental", watermark="id",
                               seed_watermark="1", skip_to_max=True, **TABLE)),
    "advance_watermark=false only applies to incremental or append mode":
        pg_to("ch", advance_watermark=False),
    "key is required for incremental mode with this destination (…)":
        pg_to("bq_dest", mode="incremental", watermark="id"),
    "key '…' is not a column of the destination table '…' this run would create (its columns: "
    "…); key names the destination's columns, after include, exclude and rename":
        pg_to("ch", key=["idd"]),
    "order_by '…' is not a column of the destination table '…' this run would create (…); …":
        pg_to("bq_dest", order_by=["idd"]),
    "primary_key '…' is not a column of the destination table '…' this run would create (…); …":
        pg_to("ch", primary_key=["idd"]),
    "destination table … does not exist and create_if_missing=false":
        pg_to("ch", create_if_missing=False),
    "engine … needs a sorting key, but neither `key` nor `order_by` was set: …":
        pg_to("ch", engine="ReplacingMergeTree"),
    "BigQuery clustering supports at most 4 columns; order_by + key together supplied … (…) — "
    "trim to at most 4": pg_to("bq_dest", key=["id"], order_by=["v", "n", "d", "ts"]),
    "partition_by '…' does not match any destination column — …":
        pg_to("bq_dest", partition_by="toYYYYMM(d)"),
    "partition_by column '…' must be a DATE/DATETIME/TIMESTAMP column for a BigQuery "
    "destination": pg_to("bq_dest", partition_by="id"),
    "delete_stale_in_window only applies to incremental mode":
        pg_to("bq_dest", delete_stale_in_window=True),
    "delete_stale_in_window requires merge_prune_partition_by (the immutable window column to "
    "scope the DELETE); without it, WHEN NOT MATCHED BY SOURCE would delete the ENTIRE "
    "destination history outside the current batch":
        pg_to("bq_dest", mode="incremental", watermark="id", key=["id"],
              delete_stale_in_window=True),
    "batch_rows must be >= 1": pg_to("ch", batch_rows=0),
    "max_memory_bytes must be 0 (unbounded) or >= 65536": pg_to("ch", max_memory_bytes=65535),
    "max_memory_fraction must be between 0.0 (use max_memory_bytes as given) and 1.0":
        pg_to("ch", max_memory_fraction=1.5),
    "partition_source_expr='…' resolves to a non-integer column, …": (
        "SELECT * FROM public.e -> t",
        lambda w: w.sync(w.pg, w.ch, source_query="SELECT * FROM public.e", parallelism=2,
                         partition_column="v", partition_source_expr="v")),
    "partition_source_expr is not supported for a BigQuery source …": (
        "src.s -> t", lambda w: w.sync(w.bq_source, w.ch, source_table="src.s",
                                       partition_source_expr="id")),
    "read_max_rows_per_sec must be None (unlimited) or >= 1": pg_to("ch", read_max_rows_per_sec=0),
    "chunk_rows must be None (one-shot) or >= 1": pg_to("ch", chunk_rows=0),
    "chunk_rows (keyset resumable reads) only applies to incremental mode":
        pg_to("ch", chunk_rows=10),
    "chunk_rows requires a keyset ordering column: …":
        pg_to("ch", mode="incremental", watermark="id", chunk_rows=10),
    "chunk_rows (keyset resumable reads) is only supported for a ClickHouse destination in this "
    "version": pg_to("bq_dest", mode="incremental", watermark="id", key=["id"], chunk_rows=10),
    "column_transforms references column '…', which isn't in the transferred set (…)":
        pg_to("ch", column_transforms={"nope": "1"}),
    "column_transforms is not supported for a BigQuery source — express the transform in a "
    "source_query instead": (
        "src.s -> t", lambda w: w.sync(w.bq_source, w.ch, source_table="src.s",
                                       column_transforms={"id": "id + 1"})),
    "column_transforms is not supported for an API source (declare the columns instead)": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024-01-01"), w.ch,
                                      column_transforms={"id": "id + 1"})),
    "column_transform_types['…'] has no matching column_transforms['…'] entry …":
        pg_to("ch", column_transform_types={"id": "Int64"}),
    "column_transform_types['…'] = '…' is not a recognized decode type (…)":
        pg_to("ch", column_transforms={"id": "id + 1"}, column_transform_types={"id": "Int128"}),
    "invalid BigQuery type override '…' for column '…': …":
        pg_to("bq_dest", type_overrides={"v": "TEXT"}),
    "source columns '…' and '…' would both become destination column '…' (after rename): …":
        pg_to("ch", rename={"v": "id"}),
    "source columns '…' and '…' would become destination columns '…' and '…' (after rename), one "
    "name to BigQuery, …": pg_to("bq_dest", rename={"v": "ID"}),
    "source column '…' would become destination column '…' (after rename), the name of the column "
    "in which an incremental run into BigQuery stages each row's place in the read; …":
        pg_to("bq_dest", mode="incremental", watermark="id", key=["id"],
              rename={"v": "_bp_read_order"}),
    "… names … for column '…', which cannot hold every value of its source type …: …":
        pg_to("ch", type_overrides={"n": "Decimal(40, 2)"}),
    "numeric_as_decimal '…' is not a decimal type the values can be read as: …":
        pg_to("bq_dest", numeric_as_decimal="Decimal(38, 9"),
    "type_overrides makes column '…' …, but it is in …, whose columns are created NOT NULL: …":
        pg_to("ch", key=["id"], type_overrides={"id": "Nullable(Int32)"}),
    "… names … for column '…', whose time zone '…' is none the engine knows: …":
        pg_to("ch", type_overrides={"ts": "DateTime64(6, 'Mars/Olympus')"}),
    "include column '…' not found in source": pg_to("ch", include=["id", "typo"]),
    "column selection (include/exclude) left no columns to transfer": pg_to("ch", include=["typo"]),
    "source_query returns no columns: there is nothing to transfer": (
        "SELECT FROM public.e -> t",
        lambda w: w.sync(w.pg, w.ch, source_query="SELECT FROM public.e")),
    "data-quality validation (validate=) is not supported together with chunk_rows: …":
        pg_to("ch", mode="incremental", watermark="id", key=["id"], chunk_rows=10, validate=print),
    "data-quality validation is not supported for append mode (…)": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024-01-01"), w.ch, mode="append",
                                      watermark="ts", validate=print)),
    # Postgres
    "ca_cert_file '…' contained no PEM certificates": (
        "public.e -> t", lambda w: w.sync(w.pg_with(ca_cert_file=None), w.ch, **TABLE)),
    "client_cert_file and client_key_file must be provided together for mTLS": (
        "public.e -> t", lambda w: w.sync(w.pg_with(client_cert_file="client_cert"), w.ch,
                                          **TABLE)),
    "client_key_file '…' contained no private key": (
        "public.e -> t", lambda w: w.sync(w.pg_with(client_cert_file="client_cert",
                                                    client_key_file=None), w.ch, **TABLE)),
    "invalid client certificate/key for mTLS: …": (
        "public.e -> t", lambda w: w.sync(w.pg_with(client_cert_file="client_cert",
                                                    client_key_file="stray_key"), w.ch, **TABLE)),
    # MySQL
    "invalid MySQL DSN: …": (
        "e -> t", lambda w: w.sync(w.bp.MySQL("mysql://u:p@db:port/x"), w.ch, source_table="e")),
    # BigQuery
    "bigquery project_id could not be resolved from credentials; pass project_id explicitly": (
        "public.e -> t", lambda w: w.sync(w.pg, w.bp.BigQuery(
            credentials_json=no_project_credentials(w.bq), dataset_id="ds"), **TABLE)),
    "invalid write_method …; expected 'insert_all' or 'storage_write'": (
        None, lambda w: w.sync(w.pg, w.bp.BigQuery(PROJECT, credentials_json=w.bq.credentials(),
                                                   dataset_id="ds", write_method="load_job"),
                               **TABLE)),
    # HttpApi
    "each column must be (name, type) or (name, type, path), or use a {name: type} dict": (
        None, lambda w: w.bp.HttpApi(w.reporting.url, [("id",)])),
    "columns is empty; declare at least one column": (
        None, lambda w: w.bp.CleverTap("a", "p", "e", [])),
    "unsupported HTTP method '…' (expected GET or POST)": (
        "http -> t", lambda w: w.sync(w.http(method="PUT", from_date="2024-01-01"), w.ch)),
    "invalid HTTP header name '…'": (
        "http -> t", lambda w: w.sync(w.http(headers={"X Key": "v"}, from_date="2024-01-01"),
                                      w.ch)),
    "invalid format …; expected 'json' or 'csv'": (
        None, lambda w: w.http(format="xml")),
    "declared column maps to CSV header '…', which the HTTP endpoint's CSV doesn't have. …": (
        "http -> t", lambda w: (
            w.reporting.config(http={"csv": "id,other\n1,2\n"}),
            w.sync(w.bp.HttpApi(w.reporting.url + "/records.csv", COLS, format="csv",
                                from_date="2024-01-01"), w.ch))),
    "next_cursor_path and cursor_param must be set together for cursor pagination": (
        None, lambda w: w.http(next_cursor_path="next")),
    "API full-refresh needs a from_date (window start, …)": (
        "http -> t", lambda w: w.sync(w.http(), w.ch)),
    "first incremental/append API run needs a start date: set from_date, seed_watermark=, or "
    "skip_to_max=True": (
        "http -> t", lambda w: w.sync(w.http(), w.ch, mode="append", watermark="ts")),
    "from_date '…' is not a calendar date written …": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024/01/01"), w.ch)),
    "from_date '…' is after …: the window of an incremental or append run cannot end before it "
    "starts": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024-01-09", to_date="2024-01-08"), w.ch,
                                      mode="append", watermark="ts")),
    "to_date '…' is not a calendar date written …": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024-01-01", to_date="2024-1-8"), w.ch)),
    "seed_watermark '…' is not a calendar date written …": (
        "http -> t", lambda w: w.sync(w.http(from_date="2024-01-01"), w.ch, mode="append",
                                      watermark="ts", seed_watermark="20240103")),
    "the watermark '…' stored in '…' for this transfer is not a calendar date written …; pass "
    "seed_watermark=… to start from that day instead": (
        "http -> t", lambda w: (
            w.sync(w.http(from_date="2024-01-01", state_id="s"), w.ch, mode="append",
                   watermark="ts"),
            w.clickhouse.execute("INSERT INTO `default`.`_brindlepot_state` (source_table, "
                                 "dest_table, last_watermark, rows, chunk_cursor, "
                                 "chunk_upper) VALUES ('s', 't', '2024-01-08 00:00:00', 0, "
                                 "'', '')"),
            w.sync(w.http(from_date="2024-01-01", state_id="s"), w.ch, mode="append",
                   watermark="ts"))),
    # AppsFlyer
    "invalid AppsFlyer api_token (non-header characters)": (
        "appsflyer -> t", lambda w: w.sync(w.appsflyer(token="t\n"), w.ch)),
    "declared column maps to CSV header '…', which the AppsFlyer report doesn't have. …": (
        "appsflyer -> t", lambda w: (
            w.reporting.config(appsflyer={"reports": {"app/r": "id,other\r\n1,2\r\n"}}),
            w.sync(w.appsflyer(), w.ch))),
    "invalid AppsFlyer URL: …": (
        "appsflyer -> t", lambda w: w.sync(w.appsflyer(base_url="ftp://reports"), w.ch)),
    # CleverTap
    "invalid CleverTap account_id (non-header characters)": (
        "clevertap -> t", lambda w: w.sync(w.clevertap(account="a\n"), w.ch)),
    "invalid CleverTap passcode (non-header characters)": (
        "clevertap -> t", lambda w: w.sync(w.clevertap(passcode="p\n"), w.ch)),
    # ClickHouse
    "invalid compression …; expected 'none', 'gzip', or 'zstd'": (
        None, lambda w: w.sync(w.pg, w.bp.ClickHouse(w.ch_url, compression="lz4"), **TABLE)),
    # S3Archive
    "S3Archive(...) requires a non-empty bucket": (
        None, lambda w: w.sync(w.pg, w.bp.ClickHouse(w.ch_url, archive=w.bp.S3Archive("")),
                               **TABLE)),
    "invalid archive compression …; expected 'zstd', 'snappy', or 'uncompressed'": (
        None, lambda w: w.sync(w.pg, w.bp.ClickHouse(
            w.ch_url, archive=w.bp.S3Archive("b", compression="lzo")), **TABLE)),
}


def test_the_page_says_which_errors_carry_no_label():
    assert LABEL_SAYS in prose("options.md") and NO_LABEL_SAYS in prose("options.md")
    unlabelled = [m for m, (label, _) in CASES.items() if label is None]
    assert len(unlabelled) == 11  # "Eleven"


def test_every_quoted_error_has_a_case():
    assert sorted({m for _, _, m in QUOTED}) == sorted(CASES)


@pytest.fixture(scope="module")
def source_table(pg):
    pg.execute("DROP TABLE IF EXISTS public.e; CREATE TABLE public.e (id int, v text, n numeric, "
               "d date, ts timestamp); INSERT INTO public.e VALUES (1, 'a', 1.5, '2024-01-01', "
               "'2024-01-01')")


@pytest.mark.parametrize("section, option, message", QUOTED,
                         ids=[f"{s}.{o}:{m[:30]}" for s, o, m in QUOTED])
def test_quoted_error_is_raised_as_written(bp, pg, pg_tls, clickhouse, reporting, bq, tmp_path,
                                           source_table, section, option, message):
    label, cause = CASES[message]
    world = World(bp, pg, pg_tls, clickhouse, reporting, bq, tmp_path)
    with pytest.raises(RuntimeError) as err:
        cause(world)
    said = ".*".join(re.escape(p) for p in message.split("…"))
    if label is not None:
        said = re.escape(f"{label}: configuration error: ") + said
    assert re.fullmatch(said, str(err.value), re.S), f"{section}.{option}: {err.value}"
