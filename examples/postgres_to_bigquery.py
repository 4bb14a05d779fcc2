"""PostgreSQL -> BigQuery: a full copy, then incremental runs that MERGE changed rows by key.

The full run writes into a staging table and swaps it in, in one transaction. Incremental runs
stage the rows changed since the stored watermark and MERGE them into the table by `id`, so a
changed row is updated, never stored twice. Decimals are read as Decimal(38, 9), exact to 9
decimals, into NUMERIC columns, and the table is partitioned by day on `created_at`.
"""
import brindlepot as bp

source = bp.Postgres("postgresql://etl@db.internal:5432/shop?sslmode=verify-full",
                     ca_cert_file="/etc/ssl/db-ca.pem")
target = bp.BigQuery("my-project", dataset_id="analytics",
                     credentials_file="/etc/keys/loader.json")

common = dict(source_table="public.orders", key=["id"], numeric_as_decimal="Decimal(38, 9)",
              partition_by="created_at")
full = bp.sync(source, target, "orders", mode="full", **common)
print(f"full: {full.rows_written} rows")

# Later, as often as needed: only the rows past the stored watermark. A full run stores none,
# so the first incremental run after it reads every row again; the MERGE updates them in place.
changed = bp.sync(source, target, "orders", mode="incremental", watermark="updated_at", **common)
print(f"incremental: {changed.rows_written} rows merged; watermark now {changed.new_watermark}")
