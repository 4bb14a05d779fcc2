// A TLS-terminating proxy for the test suite: serves TLS with the given certificate and passes
// every connection's bytes on to a plain TCP port (a stand-in), so that a client's certificate
// verification can be tested against a server that itself speaks plain HTTP.
//
// CLI:
//   node tests/services/tls_proxy.mjs --target PORT --cert FILE --key FILE [--port N]
//                                     [--watch-stdin]
//   Listens on 127.0.0.1, port N (default 0 = a free port) and prints the port number alone on
//   the first line of stdout once listening. Stops on SIGTERM/SIGINT, and with --watch-stdin also
//   when its stdin closes.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { parseArgs } from 'node:util';

const { values: opts } = parseArgs({
    options: {
        port: { type: 'string', default: '0' },
        target: { type: 'string' },
        cert: { type: 'string' },
        key: { type: 'string' },
        'watch-stdin': { type: 'boolean', default: false },
    },
});
if (!opts.target || !opts.cert || !opts.key) throw new Error('--target, --cert and --key are required');

const server = tls.createServer(
    { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) },
    (client) => {
        const upstream = net.connect(Number(opts.target), '127.0.0.1');
        client.pipe(upstream).pipe(client);
        const close = () => {
            client.destroy();
            upstream.destroy();
        };
        client.on('error', close);
        upstream.on('error', close);
    },
);
// A refused handshake (the client did not trust us) is what some tests expect.
server.on('tlsClientError', () => {});

server.listen(Number(opts.port), '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
});
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts['watch-stdin']) {
    process.stdin.on('end', stop);
    process.stdin.resume();
}
