#!/usr/bin/env bash
# Checks the test peers with the engines' official clients from the npm registry: the Trino peer with
# trino-client, the ClickHouse forwarding peer with @clickhouse/client. Run by hand (it downloads the
# clients); CI never runs it. Needs the qv_peer program: cmake --build build --target qv_peer
#   bash tests/peers/official-clients/check.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
peer=${1:-$root/build}/tests/connectors/qv_peer
[ -x "$peer" ] || { echo "no $peer: build the qv_peer target first" >&2; exit 1; }

work=$(mktemp -d /tmp/qv-official-clients.XXXXXX)
source "$root/scripts/test-servers.sh"
# Starts a peer in the background and waits for its port: start_peer <port file> <qv_peer arguments...>
PEER_PIDS=()
start_peer() {
    local file=$1
    shift
    "$peer" "$@" --port-file "$file" &
    PEER_PIDS+=("$!")
    for _ in $(seq 1 200); do [ -s "$file" ] && return 0; sleep 0.05; done
    echo "peer did not start: $*" >&2
    return 1
}
cleanup() {
    local pid
    for pid in "${PEER_PIDS[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
    test_servers_stop
    rm -rf "$work"
}
trap cleanup EXIT
test_servers_start

echo "== the clients, pinned"
cp "$here"/check_*.mjs "$work/"
(cd "$work" && npm init -y > /dev/null && npm install --no-audit --no-fund trino-client@0.2.9 @clickhouse/client@1.23.1 > npm.log)

echo "== data: two PostgreSQL databases for the Trino catalogs, one ClickHouse database"
for part in main other; do psql -q "$QV_TEST_PG_DSN" -c "CREATE DATABASE qv_official_$part"; done
psql -q "$QV_TEST_PG_DSN dbname=qv_official_main" <<'SQL'
CREATE SCHEMA sales;
CREATE TABLE sales.olap_definition (id text, definition text);
INSERT INTO sales.olap_definition VALUES ('sales', '--olap_cube sales');
CREATE TABLE sales.facts (city text, amount numeric(18,2), n bigint);
INSERT INTO sales.facts VALUES ('Berlin', 12.5, 1), (NULL, 0.1, 2), ('Köln', 1, 3), ('Paris', 2, 4), ('Rome', 3, 5);
SQL
psql -q "$QV_TEST_PG_DSN dbname=qv_official_other" -c "CREATE SCHEMA only_other"
ch() { curl -fsS -H "X-ClickHouse-User: $QV_TEST_CH_USER" -H "X-ClickHouse-Key: $QV_TEST_CH_PASSWORD" \
    "http://$QV_TEST_CH_HOST:$QV_TEST_CH_PORT/" --data-binary "$1"; }
ch "CREATE DATABASE qv_official"
ch "CREATE TABLE qv_official.olap_definition (id String, definition String) ENGINE = Memory"
ch "INSERT INTO qv_official.olap_definition VALUES ('sales', '--olap_cube sales'), ('it\\'s a \\\\ cube', 'odd one')"

echo "== Trino peer (HTTPS, Basic login) and trino-client"
start_peer "$work/trino.port" trino --catalog main="$QV_TEST_PG_DSN dbname=qv_official_main" \
    --catalog other="$QV_TEST_PG_DSN dbname=qv_official_other" --user ann --password pw --cert-dir "$work"
trino_port=$(cat "$work/trino.port")
(cd "$work" && node check_trino.mjs "$trino_port" "$work/peer-cert.pem")

echo "== ClickHouse forwarding peer and @clickhouse/client"
start_peer "$work/ch.port" clickhouse --upstream "$QV_TEST_CH_HOST:$QV_TEST_CH_PORT"
ch_port=$(cat "$work/ch.port")
(cd "$work" && node check_clickhouse.mjs "$ch_port" "$QV_TEST_CH_USER" "$QV_TEST_CH_PASSWORD" qv_official)
echo "== all official-client checks passed"
