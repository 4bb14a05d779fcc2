// Starts s3rver on a free loopback port with the given buckets, in a fresh temporary directory.
//   node s3rver.mjs [bucket ...]
// Prints the port alone on the first stdout line; stops (and removes its directory) when stdin
// closes, so a test that dies never leaves it running. Credentials: S3RVER / S3RVER; s3rver checks
// the access key id only, not V4 signatures (sigcheck_s3.py does that).
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import S3rver from 's3rver'

const buckets = process.argv.slice(2)
const directory = mkdtempSync(join(tmpdir(), 'bp-s3rver-'))
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: buckets.map((name) => ({ name, configs: [] })),
})
const { port } = await server.run()
process.stdout.write(`${port}\n`)

const stop = async () => {
  try {
    await server.close()
  } finally {
    rmSync(directory, { recursive: true, force: true })
    process.exit(0)
  }
}
process.stdin.on('end', stop)
process.stdin.on('close', stop)
process.stdin.resume()
process.on('SIGTERM', stop)
