"""A paged JSON endpoint -> ClickHouse, one date window at a time.

The endpoint answers `{"data": [...], "next": "<cursor>"}` and takes the cursor back as
`?cursor=`. `{from}` and `{to}` in the URL become the window's dates: the first run reads from
`from_date` to today, each later one from the day the run before stored to today, so run it
daily. That day is read twice: append mode would store its records twice, so this runs in
incremental mode with a key, whose first run creates the table as a ReplacingMergeTree sorted by
`id`, in which the repeats collapse (read it with FINAL). The columns are declared with BigQuery
type names; a path reads a nested field.
"""
import brindlepot as bp

source = bp.HttpApi(
    "https://api.example.com/v1/orders?from={from}&to={to}",
    [("id", "INT64"), ("customer", "STRING", "customer.name"), ("amount", "NUMERIC"),
     ("created_at", "TIMESTAMP")],
    headers={"Authorization": "Bearer <token>"},
    records_path="data", next_cursor_path="next", cursor_param="cursor",
    from_date="2024-01-01")
target = bp.ClickHouse("https://ch.internal:8443", database="analytics", user="loader",
                       password="secret")

result = bp.sync(source, target, "api_orders", mode="incremental", watermark="created_at",
                 key=["id"])
print(f"{result.rows_written} records; the next run starts at {result.new_watermark}")
