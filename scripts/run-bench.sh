#!/usr/bin/env bash
# Runs the benchmarks built by `make bench` (in build-bench/bench, or the binaries given), with a PostgreSQL
# holding the demo cube for those that serve it; stops the server afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
    set -- build-bench/bench/*_bench
fi

export QV_TEST_TMP
QV_TEST_TMP=$(mktemp -d /tmp/quorvan-bench.XXXXXX)
chmod 755 "$QV_TEST_TMP"   # the postgres service user must traverse it
source scripts/servers/postgres.sh
trap 'postgres_stop || true; rm -rf "$QV_TEST_TMP"' EXIT
postgres_start
PGOPTIONS="-c client_min_messages=warning" PGPASSWORD="$QV_TEST_PG_PASSWORD" psql -X -q -v ON_ERROR_STOP=1 \
    -h "$QV_TEST_PG_HOST" -p "$QV_TEST_PG_PORT" -U "$QV_TEST_PG_USER" -d "$QV_TEST_PG_DB" \
    -f tests/fixtures/demo/demo.sql > "$QV_TEST_TMP/demo-load.log"

for bench in "$@"; do
    echo "=== $(basename "$bench")"
    "$bench"
done
