"""MySQL -> ClickHouse, incrementally: each run copies the rows changed since the run before.

Run it as often as you like (from cron, say). The first run reads the whole table; later runs
read only the rows whose `updated_at` is past the watermark the last run stored in ClickHouse.
The first run creates the table as a ReplacingMergeTree sorted by `id`, so a row that changed
again is stored again and collapses to its latest version (read it with FINAL). Keyset chunks
of 50,000 rows are committed one by one: a run that fails resumes after the last one.
"""
import brindlepot as bp

source = bp.MySQL("mysql://etl:secret@db.internal:3306/shop", ca_cert_file="/etc/ssl/db-ca.pem")
target = bp.ClickHouse("https://ch.internal:8443", database="analytics", user="loader",
                       password="secret")

result = bp.sync(source, target, "customers", source_table="customers", mode="incremental",
                 watermark="updated_at", key=["id"], chunk_rows=50_000)
print(f"{result.rows_written} rows copied; watermark now {result.new_watermark}")
