// Reads a Parquet file with DuckDB (a strict, independent reader) and prints JSON: the column
// types DuckDB infers and every row with each value cast to DuckDB's text form (null as null).
//   node parquet_duckdb.mjs FILE
import { DuckDBInstance } from '@duckdb/node-api'

const path = process.argv[2].replaceAll("'", "''")
const instance = await DuckDBInstance.create(':memory:')
const conn = await instance.connect()
await conn.run("SET TimeZone = 'UTC'")
const described = await conn.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${path}')`)
const columns = described.getRowObjectsJson().map((r) => ({ name: r.column_name, type: r.column_type }))
const select = columns.map((c) => `CAST("${c.name.replaceAll('"', '""')}" AS VARCHAR)`).join(', ')
const read = await conn.runAndReadAll(`SELECT ${select} FROM read_parquet('${path}')`)
process.stdout.write(JSON.stringify({ columns, rows: read.getRowsJson() }) + '\n')
