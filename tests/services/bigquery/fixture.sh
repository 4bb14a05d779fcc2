#!/usr/bin/env bash
# Starts or stops one BigQuery stand-in for a test session (ctest's fixture, benchmarks).
#   fixture.sh start DIR   starts it in the background; DIR/ports holds "HTTP_PORT GRPC_PORT"
#   fixture.sh stop DIR    stops it and removes DIR
set -euo pipefail
cmd=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)
case "$cmd" in
  start)
    if [ -s "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then kill "$(cat "$dir/pid")" || true; fi
    rm -rf "$dir" && mkdir -p "$dir"
    node "$here/server.mjs" --state-dir "$dir" >"$dir/ports" 2>"$dir/log" </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 300); do
      [ -s "$dir/ports" ] && exit 0
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/log" >&2; exit 1; }
      sleep 0.1
    done
    echo "bigquery stand-in did not start" >&2
    exit 1 ;;
  stop)
    if [ -s "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    rm -rf "$dir" ;;
  *) echo "usage: fixture.sh start|stop DIR" >&2; exit 2 ;;
esac
